// IgnoreDevicePayload: A device to ignore, by its USB ids and optionally its serial.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class IgnoreDevicePayload : public SerializablePayload {
public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false; // true: the device is identified by deviceSerial as well as by its ids

    wxDECLARE_DYNAMIC_CLASS(IgnoreDevicePayload);
};
