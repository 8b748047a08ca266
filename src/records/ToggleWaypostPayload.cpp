/*
 * Writes and reads the Waypost toggle as one XML line, with serverSerial and then on after
 * eventId. putBool and flag agree on the exact texts "true" and "false".
 */
#include "records/ToggleWaypostPayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(ToggleWaypostPayload, SerializablePayload);

wxString ToggleWaypostPayload::serialize(int eventId) const
{
    RecordXmlWriter out("ToggleWaypostPayload", eventId);
    out.putText("serverSerial", serverSerial);
    out.putBool("on", on);
    return out.finish();
}

bool ToggleWaypostPayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    if (!in.parse(xml))
        return false;
    serverSerial = in.text("serverSerial");
    // Only the exact "true" sets on; "1", "TRUE" and a missing attribute all read as false.
    on = in.flag("on");
    return true;
}

void ToggleWaypostPayload::storeIn(wxThreadEvent& event) const
{
    event.SetPayload(*this);
}
