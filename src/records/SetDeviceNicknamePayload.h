// SetDeviceNicknamePayload: A new nickname for one device.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class SetDeviceNicknamePayload : public SerializablePayload {
public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;

    wxDECLARE_DYNAMIC_CLASS(SetDeviceNicknamePayload);
};
