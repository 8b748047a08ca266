// PosixEventLog: the system-log sink (the default). Each record goes to syslog with the
// priority of its level; on Android to standard output with a time stamp.
#pragma once

#include "app/CustomLog.h"

class PosixEventLog : public CustomLog {
public:
    PosixEventLog();

    bool clear(wxString& failure) override;
    static int priorityOf(wxLogLevel level);
    // Names this process in every system-log record, the sink's and the few written
    // directly (assertions, the stop signal): the display title and the pid.
    static void openSystemLog();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};
