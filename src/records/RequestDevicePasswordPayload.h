// RequestDevicePasswordPayload: A device needs a password.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>

#include <cstdint>

class RequestDevicePasswordPayload : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool passwordWasWrong = false; // true: a password was given and refused; false: none was given

    wxDECLARE_DYNAMIC_CLASS(RequestDevicePasswordPayload);
};
