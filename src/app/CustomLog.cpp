/*
 * Shared behaviour of the log sinks. Construction and destruction register the sink with ThreadLog
 * and bind or unbind the clear-log event on the application. Flush hands worker records over
 * before the framework flushes its own. The static helpers build one file line from a timestamp, a
 * seven-character level tag, and the cleaned, length-limited text.
 */
#include "app/CustomLog.h"

#include "app/EventIds.h"
#include "app/ThreadLog.h"
#include "app/Utf8Text.h"

#include <wx/app.h>
#include <wx/datetime.h>

CustomLog::CustomLog()
{
    ThreadLog::sinkOpened();
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        app->Bind(wxEVT_THREAD, &CustomLog::clearLog, this, EVT_CLEAR_LOG);
}

CustomLog::~CustomLog()
{
    ThreadLog::sinkClosed();
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        app->Unbind(wxEVT_THREAD, &CustomLog::clearLog, this, EVT_CLEAR_LOG);
}

void CustomLog::clearLog(wxThreadEvent&)
{
    wxString failure;
    clear(failure);
}

void CustomLog::Flush()
{
    ThreadLog::handOver();
    wxLog::Flush();
}

wxString CustomLog::timestamp()
{
    return wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S");
}

const char* CustomLog::levelTag(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return "FATAL :";
    case wxLOG_Error:
        return "ERROR :";
    case wxLOG_Warning:
        return "WARN  :";
    default:
        // Every other level, including debug and trace, gets the info tag.
        return "INFO  :";
    }
}

wxString CustomLog::formatLine(wxLogLevel level, const wxString& text)
{
    return timestamp() + " " + levelTag(level) + recordText(text);
}

wxString CustomLog::recordText(const wxString& msg)
{
    // Cleaning happens before cutting, so the byte limit applies to the text actually written.
    return Utf8Text::cut(Utf8Text::clean(msg), kRecordMaxBytes);
}
