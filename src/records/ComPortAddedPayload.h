// ComPortAddedPayload: A serial-port name that appeared for a used device.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class ComPortAddedPayload : public wxObject {
public:
    wxString comPortName;
    uint16_t deviceKey = 0; // compared with the driver's 16-bit tag of each device in use

    wxDECLARE_DYNAMIC_CLASS(ComPortAddedPayload);
};
