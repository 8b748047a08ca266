// PLACEHOLDER: see ProtocolHandler.h.
#include "connection/ProtocolHandler.h"

#include "connection/Connection.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"

ProtocolHandler::ProtocolHandler(Connection* c, LocalApplication*, ClientDriver**) : connection(c) {}

ProtocolHandler::~ProtocolHandler() = default;

bool ProtocolHandler::start()
{
    connection->queueMsg(MessageHeader::allocate(MSG_CLIENT_READY, 0));
    return true;
}

void ProtocolHandler::stop() {}

void ProtocolHandler::rxPut(uint8_t* msg)
{
    MessageHeader::freeMessage(msg);
}
