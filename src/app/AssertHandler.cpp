/*
 * Reports failed assertions: install makes handle the framework's assertion handler, which says
 * nothing while a Hold lives on the calling thread and otherwise passes the formatted
 * "assert:file,line,func,cond,msg" text through CustomLog::recordText and writes it to the system
 * log at error level and to standard error.
 */
#include "app/AssertHandler.h"

#include "app/CustomLog.h"

#include <wx/debug.h>

#include <cstdio>
#include <syslog.h>

namespace {

// The innermost Hold of this thread; each Hold keeps the one it covered, so nested Holds restore
// it in reverse order.
thread_local AssertHandler::Hold* heldHere = nullptr;

}  // namespace

AssertHandler::Hold::Hold() : outer(heldHere)
{
    heldHere = this;
}

AssertHandler::Hold::~Hold()
{
    heldHere = outer;
}

void AssertHandler::install()
{
    wxSetAssertHandler(&AssertHandler::handle);
}

wxString AssertHandler::format(const wxString& file, int line, const wxString& func, const wxString& cond,
                               const wxString& msg)
{
    return "assert:" + file + "," + wxString::Format("%i", line) + "," + func + "," + cond + "," + msg;
}

void AssertHandler::handle(const wxString& file, int line, const wxString& func, const wxString& cond,
                           const wxString& msg)
{
    if (heldHere)
        return;
    // The buffer points into the string's own conversion: the string must outlive it.
    const wxString formatted = CustomLog::recordText(format(file, line, func, cond, msg));
    const wxScopedCharBuffer text = formatted.utf8_str();
    const char* t = text.data() ? text.data() : "";
    syslog(LOG_ERR, "%s", t);
    fprintf(stderr, "%s\n", t);
    fflush(stderr);
}
