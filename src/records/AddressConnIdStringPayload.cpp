/*
 * Converts the device-and-text record to tagged XML text and back, and places it in a thread
 * event; serialize and deserialize use the same element names, so a record survives the round
 * trip.
 */
#include "records/AddressConnIdStringPayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(AddressConnIdStringPayload, SerializablePayload);

AddressConnIdStringPayload::AddressConnIdStringPayload(uint32_t address, uint16_t connectionId,
                                                       const wxString& string)
    : address(address), connectionId(connectionId), string(string)
{
}

wxString AddressConnIdStringPayload::serialize(int eventId) const
{
    RecordXmlWriter out("AddressConnIdStringPayload", eventId);
    out.putUnsigned("address", address);
    out.putUnsigned("connectionId", connectionId);
    out.putText("string", string);
    return out.finish();
}

bool AddressConnIdStringPayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    // Text that does not parse returns false before any assignment, so every field keeps its
    // earlier value.
    if (!in.parse(xml))
        return false;
    address = in.u32("address");
    connectionId = in.u16("connectionId");
    string = in.text("string");
    return true;
}

void AddressConnIdStringPayload::storeIn(wxThreadEvent& event) const
{
    // The event stores its own copy, so later changes to this record don't reach it.
    event.SetPayload(*this);
}
