// HostPortPayload: A manually listed server, by host and port.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class HostPortPayload : public SerializablePayload {
public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    wxString host;
    int32_t port = 0;

    wxDECLARE_DYNAMIC_CLASS(HostPortPayload);
};
