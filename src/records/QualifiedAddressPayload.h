// QualifiedAddressPayload: A device named by its address on its server and the connection
// that reaches that server: the payload of use, stop-use, auto-use and port requests.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/SerializablePayload.h"

#include <wx/string.h>

#include <cstdint>

class QualifiedAddressPayload : public SerializablePayload {
public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;
    void storeIn(wxThreadEvent& event) const override;

    uint32_t address = 0; // the device's address on its server
    uint16_t connectionId = 0; // the connection that reaches the server

    wxDECLARE_DYNAMIC_CLASS(QualifiedAddressPayload);
};
