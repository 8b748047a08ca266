// AddressConnIdStringPayload: A device and one text argument: custom-event text, hook
// definition, nickname, device password, COM-port name or request text, depending on the
// event id.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class AddressConnIdStringPayload : public SerializablePayload {
public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(uint32_t address, uint16_t connectionId, const wxString& string);

    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;

    wxDECLARE_DYNAMIC_CLASS(AddressConnIdStringPayload);
};
