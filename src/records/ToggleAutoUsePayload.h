// ToggleAutoUsePayload: An auto-use toggle for a server, device, port or device on a port.
// Note that idProduct comes before idVendor in this record only.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class ToggleAutoUsePayload : public SerializablePayload {
public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0; // the device's state when the toggle was asked for; 0 for a whole server

    wxDECLARE_DYNAMIC_CLASS(ToggleAutoUsePayload);
};
