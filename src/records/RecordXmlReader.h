// RecordXmlReader: parses one line of a record's XML form and reads the root element's
// attributes with the record form's lenient conversions. The root element's name is not
// checked (callers pick the record class by it); a missing attribute reads as empty.
//
// One reader per call, used by one thread; no shared state.
#pragma once

#include <tinyxml2.h>
#include <wx/string.h>

#include <cstdint>

class RecordXmlReader {
public:
    RecordXmlReader();
    RecordXmlReader(const RecordXmlReader&) = delete;
    RecordXmlReader& operator=(const RecordXmlReader&) = delete;

    // False when the text is not XML or holds no element.
    bool parse(const wxString& xml);
    // The root element's name; empty before a successful parse.
    wxString elementName() const;

    wxString text(const char* name) const;
    uint32_t u32(const char* name) const;
    uint16_t u16(const char* name) const { return static_cast<uint16_t>(plainToInteger(text(name))); }
    uint8_t u8(const char* name) const { return static_cast<uint8_t>(plainToInteger(text(name))); }
    int32_t i32(const char* name) const { return static_cast<int32_t>(plainToInteger(text(name))); }
    // True exactly for "true" (case-sensitive).
    bool flag(const char* name) const { return text(name) == "true"; }

    // Unsigned decimal: white space, one sign, then digits (the rest is ignored); no digits
    // or more than 64 bits of value give 0; a minus sign negates modulo 2^64.
    static uint64_t unsignedToInteger(const wxString& value);
    // Plain integer: white space, one sign, then digits up to the first other character; no
    // digits give 0; no overflow check (modulo 2^64). Callers cut it to their width.
    static uint64_t plainToInteger(const wxString& value);

private:
    tinyxml2::XMLDocument m_doc;
    const tinyxml2::XMLElement* m_root = nullptr;
};
