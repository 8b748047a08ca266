// GetTimeInUseAckPayload: A server's answer to a time-in-use request.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>

#include <cstdint>

class GetTimeInUseAckPayload : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint64_t timeInUse = 0; // as the server sent it

    wxDECLARE_DYNAMIC_CLASS(GetTimeInUseAckPayload);
};
