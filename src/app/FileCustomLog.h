// FileCustomLog: the file log sink. Lines are appended and flushed one by one; while
// the file cannot be opened every record goes to standard error instead.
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

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    void openLogFile();

    wxString path;
    std::unique_ptr<wxFile> file;
    wxString lineEnd = "\n";
    int lastOpenError = 0;
};
