/*
 * Writes and reads the rename record as one XML line, with the two texts after eventId. Reading
 * picks each text by name.
 */
#include "records/RenameServerPayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(RenameServerPayload, SerializablePayload);

wxString RenameServerPayload::serialize(int eventId) const
{
    RecordXmlWriter out("RenameServerPayload", eventId);
    out.putText("serverSerial", serverSerial);
    // putText writes a text with a lone surrogate as empty, so such a name comes back empty after
    // the round trip.
    out.putText("serverName", serverName);
    return out.finish();
}

bool RenameServerPayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    if (!in.parse(xml))
        return false;
    serverSerial = in.text("serverSerial");
    serverName = in.text("serverName");
    return true;
}

void RenameServerPayload::storeIn(wxThreadEvent& event) const
{
    event.SetPayload(*this);
}
