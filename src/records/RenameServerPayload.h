// RenameServerPayload: A new name for the server with the given serial.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class RenameServerPayload : public SerializablePayload {
public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    wxString serverSerial;
    wxString serverName; // the new name

    wxDECLARE_DYNAMIC_CLASS(RenameServerPayload);
};
