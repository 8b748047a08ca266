/*
 * Maps framework log levels to syslog priorities and writes each bounded record either to syslog
 * or, on Android, to stdout with a local time stamp. clear has nothing to empty and reports
 * success.
 */
#include "app/PosixEventLog.h"

#include "app/Platform.h"
#include "app/Product.h"

#include <cstdio>
#include <ctime>
#include <syslog.h>

PosixEventLog::PosixEventLog()
{
    openSystemLog();
}

void PosixEventLog::openSystemLog()
{
    openlog(Product::kDisplayTitle, LOG_CONS | LOG_PID, 0);
}

int PosixEventLog::priorityOf(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return LOG_CRIT;
    case wxLOG_Error:
        return LOG_ERR;
    case wxLOG_Warning:
        return LOG_WARNING;
    case wxLOG_Message:
        return LOG_NOTICE;
    case wxLOG_Debug:
    case wxLOG_Trace:
        return LOG_DEBUG;
    // Any other level, Info included, is logged as LOG_INFO.
    default:
        return LOG_INFO;
    }
}

void PosixEventLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    const wxString bounded = recordText(msg);
    wxScopedCharBuffer utf8 = bounded.utf8_str();
    // A failed UTF-8 conversion gives null data, in which case an empty text is logged.
    const char* text = utf8.data() ? utf8.data() : "";
    if (!Platform::get().isAndroid) {
        // The text goes in as the argument of "%s", so percent signs in it are not read as format
        // directives.
        syslog(priorityOf(level), "%s", text);
        return;
    }
    char when[1000];
    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    // strftime returns 0 when the stamp does not fit, and the line then starts with an empty time.
    if (strftime(when, sizeof when, "%c", &tmNow) == 0)
        when[0] = '\0';
    fprintf(stdout, "%s: %s\n", when, text);
    fflush(stdout);
}

bool PosixEventLog::clear(wxString&)
{
    return true;
}
