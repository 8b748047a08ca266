/*
 * Splits a command-channel request into comma fields and keeps the text after its first and second
 * comma. It also scans a request's raw bytes for a line break that has more after it. parse builds
 * on split, and both only read their input.
 */
#include "control/CommandText.h"

#include "control/AddressForms.h"

wxArrayString CommandText::split(const wxString& text)
{
    wxArrayString fields;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // "A,,B" gives "A", "", "B". "A," gives only "A". "" gives one empty field, so
        // `fieldCount` is never 0 after parse.
        if (comma == wxString::npos) {
            // The tail after the last comma, unless the text ends with that comma.
            if (start < text.length() || fields.empty())
                fields.Add(text.Mid(start));
            break;
        }
        fields.Add(text.Mid(start, comma - start));
        start = comma + 1;
    }
    return fields;
}

CommandText CommandText::parse(const wxString& request)
{
    CommandText c;
    wxString working = AddressForms::trimmed(request);
    wxArrayString fields = split(working);
    c.fieldCount = static_cast<int>(fields.size());
    if (!fields.empty())
        c.name = AddressForms::trimmed(fields[0]).Upper();
    if (fields.size() > 1)
        c.field2 = fields[1];
    if (fields.size() > 2)
        c.field3 = fields[2];
    if (fields.size() > 3)
        c.field4 = fields[3];
    // Searched in the trimmed request, so later commas stay in the tails:
    // "CONFIG_WRITE_STRING,k,a,b" gives afterSecondComma "a,b".
    size_t first = working.find(',');
    if (first != wxString::npos) {
        c.afterFirstComma = working.Mid(first + 1);
        size_t second = working.find(',', first + 1);
        if (second != wxString::npos)
            c.afterSecondComma = working.Mid(second + 1);
    }
    return c;
}

bool CommandText::holdsLineBreak(const char* bytes, size_t size)
{
    // "LIST\r\n" and "LIST\n\n" pass because only CR and LF follow the break. "LIST\nHELP" fails
    // at the H.
    bool afterBreak = false;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n')
            afterBreak = true;
        else if (bytes[i] != '\r' && afterBreak)
            return true;
    }
    return false;
}
