// ReversePayload: A reverse client (host and port) to add to or remove from a server.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class ReversePayload : public SerializablePayload {
public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    wxString serverSerial;
    wxString clientHost;
    int32_t clientPort = 0;

    wxDECLARE_DYNAMIC_CLASS(ReversePayload);
};
