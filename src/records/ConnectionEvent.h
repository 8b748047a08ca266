// ConnectionEvent: One server connection as its Connection reports it at every state change.
// The field names are also the attributes of <connection> in the XML client state.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <cstdint>

class ConnectionEvent : public wxObject {
public:
    // Values of `state`. StateHelloHandled keeps the StateConnected bit, so a connection
    // whose hello is handled still counts as connected. StateNotStarted is never posted.
    enum : int32_t {
        StateNotStarted = -2,
        StateConnected = 1,
        StateHelloHandled = 3,
        StateConnecting = 4,
        StateClosed = 8,
    };

    // Connecting or up: the connection belongs in the server table.
    bool isOpen() const { return (state & (StateConnecting | StateConnected)) != 0; }

    wxString serverName; // from the server hello; replaced by a later config change
    wxString interfaceName; // the server's network interface name
    wxString hostname; // the server's host name
    wxString host; // the host text the connection was made with
    wxString serverSerial; // before the hello: the name the lookup service found
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false; // the server offers remote administration
    int32_t port = 0; // the TCP port connected to
    bool error = false; // a connect failed or a message was too big to send
    bool secure = false; // TLS
    uint16_t connectionId = 0;
    int32_t state = 0; // one of the State values above
    int64_t connectedTime = 0; // local-time seconds since 1970; 0 before the start
    std::array<uint8_t, 16> uuid{}; // the identity the server gave this connection; zero before the hello
    std::array<uint8_t, 16> transportId{}; // all zero
    bool waypostAvailable = false;
    bool waypostEnabled = false;
    std::array<uint8_t, 16> waypostId{};
    std::array<uint8_t, 4> waypostPin{}; // as the server reported it
    uint8_t waypostAuthorized = 0;

    wxDECLARE_DYNAMIC_CLASS(ConnectionEvent);
};
