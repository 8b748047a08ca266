#include "driver/ClientDriver.h"

#include "connection/MessageHeader.h"

ClientDriver* ClientDriver::createAndStart(LocalApplication*)
{
    return nullptr;
}

void ClientDriver::driverTxPut(uint8_t* msg, uint16_t)
{
    MessageHeader::freeMessage(msg);
}

size_t ClientDriver::devicesInUseCount()
{
    return 0;
}
