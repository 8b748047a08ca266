#include "connection/ConnectionManager.h"

#include "connection/Connection.h"
#include "connection/Transport.h"

ConnectionManager::ConnectionManager(LocalApplication*, ClientDriver**) {}

bool ConnectionManager::sendMsgToConnection(uint16_t, uint8_t*)
{
    return false;
}

wxString ConnectionManager::getConnectionIPAsString(uint16_t connectionId)
{
    wxMutexLocker lock(mutex);
    auto it = connections.find(connectionId);
    if (it == connections.end() || !it->second->transport)
        return wxString();
    return it->second->transport->getPeerAddressString();
}
