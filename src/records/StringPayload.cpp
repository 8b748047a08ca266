/*
 * Writes and reads the one-text record as a single "string" attribute after eventId. The event id
 * alone says what the text means.
 */
#include "records/StringPayload.h"

#include "records/RecordXmlReader.h"
#include "records/RecordXmlWriter.h"

#include <wx/event.h>

wxIMPLEMENT_DYNAMIC_CLASS(StringPayload, SerializablePayload);

wxString StringPayload::serialize(int eventId) const
{
    RecordXmlWriter out("StringPayload", eventId);
    // Non-ASCII text is written as UTF-8; a text with a lone surrogate is written empty.
    out.putText("string", string);
    return out.finish();
}

bool StringPayload::deserialize(const wxString& xml)
{
    RecordXmlReader in;
    if (!in.parse(xml))
        return false;
    string = in.text("string");
    return true;
}

void StringPayload::storeIn(wxThreadEvent& event) const
{
    event.SetPayload(*this);
}
