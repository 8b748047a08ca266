// AssertHandler: turns every failed assertion of the framework or the program into a
// system-log record and a line on standard error; the program always goes on. Safe
// on any thread; a Hold concerns only the thread it lives on.
#pragma once

#include <wx/string.h>

class AssertHandler {
public:
    // While one lives on a thread, a failed assertion on that thread is not reported:
    // for code that has the framework read a text whose faults it finds and reports
    // itself, with the file and line (the INI reader asserts on a group given twice).
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Hold* outer;
    };

    static void install();
    static void handle(const wxString& file, int line, const wxString& func, const wxString& cond,
                       const wxString& msg);
    static wxString format(const wxString& file, int line, const wxString& func, const wxString& cond,
                           const wxString& msg);
};
