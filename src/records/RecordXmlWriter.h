// RecordXmlWriter: writes one record as a single empty XML element (no declaration, one
// line feed after it). Attributes appear in the order they are put; values are escaped with
// the five predefined entities, and texts are written as UTF-8.
//
// One writer per call, used by one thread; no shared state.
#pragma once

#include <tinyxml2.h>
#include <wx/string.h>

class RecordXmlWriter {
public:
    // Opens the element `element` and puts the attribute "eventId" first.
    RecordXmlWriter(const char* element, int eventId);
    RecordXmlWriter(const RecordXmlWriter&) = delete;
    RecordXmlWriter& operator=(const RecordXmlWriter&) = delete;

    void putUnsigned(const char* name, unsigned value);
    void putSigned(const char* name, int value);
    void putBool(const char* name, bool value);
    // A text that has no UTF-8 form is written as the empty value.
    void putText(const char* name, const wxString& value);

    // Closes the element and returns the whole line, decoded from UTF-8.
    wxString finish();

private:
    tinyxml2::XMLPrinter m_printer;
};
