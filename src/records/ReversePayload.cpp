/*
 * Writes and reads the reverse-client record as one XML line: the serial and host texts, then the
 * signed port, after eventId. Reading finds each attribute by name.
 */
#include "records/ReversePayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(ReversePayload, SerializablePayload);

wxString ReversePayload::serialize(int eventId) const
{
    RecordXmlWriter out("ReversePayload", eventId);
    out.putText("serverSerial", serverSerial);
    out.putText("clientHost", clientHost);
    out.putSigned("clientPort", clientPort);
    return out.finish();
}

bool ReversePayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    if (!in.parse(xml))
        return false;
    serverSerial = in.text("serverSerial");
    clientHost = in.text("clientHost");
    // i32 keeps the low 32 bits, so "4294967295" reads back as -1, while putSigned writes a
    // negative port with its minus sign.
    clientPort = in.i32("clientPort");
    return true;
}

void ReversePayload::storeIn(wxThreadEvent& event) const
{
    event.SetPayload(*this);
}
