// PLACEHOLDER (driver branch): see ConnectionManager.h; replaced by the connection branch.
#include "connection/ConnectionManager.h"

#include "connection/Connection.h"

ConnectionManager::ConnectionManager(LocalApplication*, ClientDriver**) {}

bool ConnectionManager::sendMsgToConnection(uint16_t connectionId, uint8_t* msg)
{
    wxMutexLocker lock(mutex);
    auto it = connections.find(connectionId);
    if (it == connections.end())
        return false;
    it->second->queueMsg(msg);
    return true;
}

wxString ConnectionManager::getConnectionIPAsString(uint16_t)
{
    return wxString();
}
