// PLACEHOLDER (driver branch): the minimal Connection the USB device bridge codes against,
// with exactly the shared contract's signatures. The connection branch owns the real class;
// at merge the real one replaces this file.
#pragma once

#include "connection/TransportOwner.h"

#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <cstdint>

class Transport;
class LocalApplication;
class ClientDriver;

class Connection : public wxObject, public TransportOwner {
public:
    Connection(Transport* transport, uint16_t id, const wxString& foundName, LocalApplication* app,
               ClientDriver** driverRef);
    void queueMsg(uint8_t* msg); // placeholder: frees the message

    wxString serverName, serverSerial, interfaceName, hostname, host;
    int port = 0;
    bool secure = false;
    uint8_t serverMajor = 0, serverMinor = 0, serverRevision = 0;
    bool serverSupportsUasp = false;
    std::array<uint8_t, 16> uuid{};
    Transport* transport = nullptr;
};
