// ConnectionManager: placeholder with the agreed interface until the connection manager lands.
#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <cstdint>
#include <unordered_map>

class Connection;
class LocalApplication;
class ClientDriver;

class ConnectionManager : public wxObject {
public:
    ConnectionManager(LocalApplication* app, ClientDriver** driverRef);
    bool sendMsgToConnection(uint16_t connectionId, uint8_t* msg);
    wxString getConnectionIPAsString(uint16_t connectionId);
    wxMutex mutex;
    std::unordered_map<uint16_t, Connection*> connections;
};
