/*
 * Converts an ignored-device record to XML text and back, writing and reading the same five
 * elements, and stores it in a thread event.
 */
#include "records/IgnoreDevicePayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(IgnoreDevicePayload, SerializablePayload);

wxString IgnoreDevicePayload::serialize(int eventId) const
{
    RecordXmlWriter out("IgnoreDevicePayload", eventId);
    out.putUnsigned("idVendor", idVendor);
    out.putUnsigned("idProduct", idProduct);
    out.putUnsigned("connectionId", connectionId);
    out.putText("deviceSerial", deviceSerial);
    out.putBool("qualifyBySerial", qualifyBySerial);
    return out.finish();
}

bool IgnoreDevicePayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    // On a parse failure the method returns false before assigning, so every field keeps its
    // earlier value.
    if (!in.parse(xml))
        return false;
    idVendor = in.u16("idVendor");
    idProduct = in.u16("idProduct");
    connectionId = in.u16("connectionId");
    deviceSerial = in.text("deviceSerial");
    qualifyBySerial = in.flag("qualifyBySerial");
    return true;
}

void IgnoreDevicePayload::storeIn(wxThreadEvent& event) const
{
    // The event receives a copy; later changes to this record don't reach it.
    event.SetPayload(*this);
}
