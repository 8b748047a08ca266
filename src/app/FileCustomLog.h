// FileCustomLog: the file log sink. Lines are appended and flushed one by one; while
// the file cannot be opened every record goes to standard error instead. CLEAR LOG
// replaces a regular file with a new one and opens anything else at the path again.
// Every open walks the path as the configuration's is walked (WholeFile::openWalked):
// a link of a user other than root or this client's is not followed.
#pragma once

#include "app/CustomLog.h"

#include <wx/file.h>

#include <memory>

class FileCustomLog : public CustomLog {
public:
    explicit FileCustomLog(const wxString& path);

    void clearLog(wxThreadEvent& ev) override;

    // 0 while the file is open, else the error number of the open that failed.
    int openError() const { return lastOpenError; }
    // Why the last open failed, in words ("" while the file is open).
    const wxString& openFailure() const { return lastOpenFailure; }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    // `mayBlock` false: a FIFO without a reader fails the open instead of waiting for one.
    void openLogFile(bool mayBlock = true);

    wxString path;
    std::unique_ptr<wxFile> file;
    wxString lineEnd = "\n";
    int lastOpenError = 0;
    wxString lastOpenFailure;
};
