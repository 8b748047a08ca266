/*
 * Writes and reads the auto-use record as one XML line: the three server texts, then the numbers
 * with idProduct ahead of idVendor. Reading finds attributes by name, so that order matters only
 * to whoever reads the raw line.
 */
#include "records/ToggleAutoUsePayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(ToggleAutoUsePayload, SerializablePayload);

wxString ToggleAutoUsePayload::serialize(int eventId) const
{
    RecordXmlWriter out("ToggleAutoUsePayload", eventId);
    out.putText("serverSerial", serverSerial);
    out.putText("serverName", serverName);
    out.putText("serverInterfaceName", serverInterfaceName);
    out.putUnsigned("idProduct", idProduct);
    out.putUnsigned("idVendor", idVendor);
    // Written with %u, so the full 32-bit range of address appears unchanged.
    out.putUnsigned("address", address);
    out.putUnsigned("connectionId", connectionId);
    out.putUnsigned("state", state);
    return out.finish();
}

bool ToggleAutoUsePayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    if (!in.parse(xml))
        return false;
    serverSerial = in.text("serverSerial");
    serverName = in.text("serverName");
    serverInterfaceName = in.text("serverInterfaceName");
    idProduct = in.u16("idProduct");
    idVendor = in.u16("idVendor");
    // Only address goes through the overflow-checked reader; a value past 64 bits reads as 0.
    address = in.u32("address");
    connectionId = in.u16("connectionId");
    // u8 keeps the low 8 bits, so "257" reads as 1.
    state = in.u8("state");
    return true;
}

void ToggleAutoUsePayload::storeIn(wxThreadEvent& event) const
{
    event.SetPayload(*this);
}
