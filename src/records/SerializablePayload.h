// SerializablePayload: base of the records that have an XML form, one element named after
// the class with the attribute "eventId" first and one attribute per field. The EVT command
// builds records from such lines; serialize writes the same form for the other side of the
// command channel.
//
// A value base with no fields and no lock; the operations touch only the record itself.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

class wxThreadEvent;

class SerializablePayload : public wxObject {
public:
    // The record as one line of XML under `eventId`, ending with a line feed.
    virtual wxString serialize(int eventId) const;
    // Fills the fields from one line of XML. False, with the record unchanged, only when the
    // text is not XML or holds no element; missing or malformed attributes are not errors.
    virtual bool deserialize(const wxString& xml);
    // Stores a copy of the record, as its own class, as the event's payload (receivers check
    // the exact class, which only the record itself knows once it is held as this base).
    virtual void storeIn(wxThreadEvent& event) const;

    // A new default record of the class whose element name is `name` (exact, case-sensitive),
    // owned by the caller; null for any other name. Knows all ten classes, Waypost included:
    // a caller that accepts fewer must check the name itself.
    static SerializablePayload* createByName(const wxString& name);

    wxDECLARE_DYNAMIC_CLASS(SerializablePayload);
};
