/*
 * Writes and reads the address record as one XML line, with eventId, address and connectionId in
 * that order. Reading finds attributes by name, so their order does not matter there, and eventId
 * is not read back.
 */
#include "records/QualifiedAddressPayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(QualifiedAddressPayload, SerializablePayload);

wxString QualifiedAddressPayload::serialize(int eventId) const
{
    RecordXmlWriter out("QualifiedAddressPayload", eventId);
    out.putUnsigned("address", address);
    out.putUnsigned("connectionId", connectionId);
    return out.finish();
}

bool QualifiedAddressPayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    if (!in.parse(xml))
        return false;
    address = in.u32("address");
    // u16 keeps only the low 16 bits, so "65537" reads as 1.
    connectionId = in.u16("connectionId");
    return true;
}

void QualifiedAddressPayload::storeIn(wxThreadEvent& event) const
{
    // SetPayload copies the record as this class, which receivers check exactly.
    event.SetPayload(*this);
}
