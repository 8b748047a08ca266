// ServerConfigChangedEvent: New server settings for one connection, applied by its
// Connection.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <cstdint>

class ServerConfigChangedEvent : public wxObject {
public:
    uint16_t connectionId = 0;
    wxString serverName; // empty when the message's name starts with a NUL
    wxString text2; // carried, used by no receiver
    bool waypostAvailable = false; // false when the message is too short to carry it
    bool waypostEnabled = false; // false when the message is too short to carry it
    std::array<uint8_t, 16> waypostId{}; // zero when not carried
    std::array<uint8_t, 4> waypostPin{}; // zero when not carried
    uint8_t waypostAuthorized = 0; // 0 when not carried

    wxDECLARE_DYNAMIC_CLASS(ServerConfigChangedEvent);
};
