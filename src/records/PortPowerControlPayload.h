// PortPowerControlPayload: Switches the port of a device off or on.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>

#include <cstdint>

class PortPowerControlPayload : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t powerOn = 0; // 0 off, 1 on

    wxDECLARE_DYNAMIC_CLASS(PortPowerControlPayload);
};
