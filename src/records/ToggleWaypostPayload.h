// ToggleWaypostPayload: Switches a server's Waypost registration on or off. The XML form
// writes serverSerial before on, against the declaration order.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class ToggleWaypostPayload : public SerializablePayload {
public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    bool on = false; // true: switch the registration on
    wxString serverSerial;

    wxDECLARE_DYNAMIC_CLASS(ToggleWaypostPayload);
};
