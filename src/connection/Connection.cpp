// PLACEHOLDER (driver branch): see Connection.h; replaced by the connection branch.
#include "connection/Connection.h"

#include "connection/MessageHeader.h"

Connection::Connection(Transport* t, uint16_t id, const wxString& foundName, LocalApplication*, ClientDriver**)
    : serverSerial(foundName), transport(t)
{
    connectionId = id;
}

void Connection::queueMsg(uint8_t* msg)
{
    MessageHeader::freeMessage(msg);
}
