// CommandText: one command-channel request split into its command name and arguments.
// A pure value; `parse` touches no shared state.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstddef>

class CommandText {
public:
    // Trims the request, splits it at every comma (an empty field between commas counts,
    // a comma at the very end adds none) and upper-cases the trimmed first field.
    static CommandText parse(const wxString& request);

    wxString name;             // the trimmed, upper-cased first field
    wxString field2, field3, field4;  // as written, "" when missing
    wxString afterFirstComma;  // the trimmed request after its first comma
    wxString afterSecondComma; // ... after its second comma
    int fieldCount = 0;

    // Splits at every comma with the rule above.
    static wxArrayString split(const wxString& text);

    // True when a line break in the request's bytes is followed by more than line breaks.
    // The FIFO carries one line per request, so such a request could only arrive in part:
    // it is refused whole, with lineBreakRefusal, before anything of it runs.
    static bool holdsLineBreak(const char* bytes, size_t size);
    static constexpr const char* lineBreakRefusal =
        "ERROR: the command holds a line break, and the channel takes one command per line";
};
