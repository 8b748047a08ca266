// BindAckEvent: A server's answer to a use request.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>

#include <cstdint>

class BindAckEvent : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0; // a BindFailurePolicy::Result: Bound, or the failure

    wxDECLARE_DYNAMIC_CLASS(BindAckEvent);
};
