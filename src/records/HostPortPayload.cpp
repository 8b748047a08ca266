/*
 * Converts a host-and-port record to XML text and back, using matching element names, and stores
 * it in a thread event.
 */
#include "records/HostPortPayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(HostPortPayload, SerializablePayload);

wxString HostPortPayload::serialize(int eventId) const
{
    RecordXmlWriter out("HostPortPayload", eventId);
    out.putText("host", host);
    out.putSigned("port", port);
    return out.finish();
}

bool HostPortPayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    // Unparseable text returns false and leaves host and port as they were.
    if (!in.parse(xml))
        return false;
    host = in.text("host");
    port = in.i32("port");
    return true;
}

void HostPortPayload::storeIn(wxThreadEvent& event) const
{
    event.SetPayload(*this);
}
