// PLACEHOLDER (driver branch): the minimal ConnectionManager the USB device bridge codes
// against, with exactly the shared contract's signatures. The connection branch owns the
// real class; at merge the real one replaces this file.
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
    bool sendMsgToConnection(uint16_t connectionId, uint8_t* msg); // false: msg stays with caller
    wxString getConnectionIPAsString(uint16_t connectionId);
    wxMutex mutex;                                         // guards `connections`
    std::unordered_map<uint16_t, Connection*> connections; // read fields only while holding mutex
};
