// StringPayload: One text argument: a Waypost address, a client command, a server serial or
// the argument of STOP USING ALL, depending on the event id.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class StringPayload : public SerializablePayload {
public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    wxString string;

    wxDECLARE_DYNAMIC_CLASS(StringPayload);
};
