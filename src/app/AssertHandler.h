// AssertHandler: turns every failed assertion of the framework or the program into a
// system-log record and a line on standard error; the program always goes on. Safe
// on any thread.
#pragma once

#include <wx/string.h>

class AssertHandler {
public:
    static void install();
    static void handle(const wxString& file, int line, const wxString& func, const wxString& cond,
                       const wxString& msg);
    static wxString format(const wxString& file, int line, const wxString& func, const wxString& cond,
                           const wxString& msg);
};
