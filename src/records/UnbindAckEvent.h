// UnbindAckEvent: A server's answer to a stop-use request.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>

#include <cstdint>

class UnbindAckEvent : public wxObject {
public:
    // The server ended this client's use because another party took the device.
    static constexpr int32_t kResultTakenByOther = 2;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0; // the server's stop-use status

    wxDECLARE_DYNAMIC_CLASS(UnbindAckEvent);
};
