// PosixEventLog: the system-log sink (the default). Each record goes to syslog with the
// priority of its level; on Android to standard output with a time stamp.
#pragma once

#include "app/CustomLog.h"

class PosixEventLog : public CustomLog {
public:
    PosixEventLog();

    void clearLog(wxThreadEvent& ev) override;
    static int priorityOf(wxLogLevel level);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};
