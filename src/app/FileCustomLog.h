// FileCustomLog: the file log sink. Lines are appended one by one (a regular file is
// synced after each); while no file is open every record goes to standard error
// instead, or to the system log when standard error leads nowhere (/dev/null, as a
// daemon's does). A line that cannot be written is dropped and counted, never logged (the
// record would come back here): the sink says once, where it can still be read
// (standard error unless that is where the records fail, else the system log), that
// records are lost and why, and the first line that is written again, to the next
// record or at a CLEAR LOG, says how many were lost. Nothing is kept for later, so
// memory stays the same however long the log fails.
// CLEAR LOG replaces a regular file with a new one and opens anything else at the path
// again; when that open fails, the records go on where they went (the moved file), or
// as if no file were open when no name leads to that file any more.
// Every open walks the path as the configuration's is walked (WholeFile::openWalked):
// a link of a user other than root or this client's is not followed.
// Threads: the main thread only (the framework's DoLogRecord, clear); no lock.
#pragma once

#include "app/CustomLog.h"
#include "app/UniqueFd.h"

#include <cstddef>
#include <string>

class FileCustomLog : public CustomLog {
public:
    explicit FileCustomLog(const wxString& path);

    // `failure`: "The log file F cannot be opened (REASON)" when the new log cannot be
    // opened; the records then go on as above.
    bool clear(wxString& failure) override;

    // 0 when the last open succeeded, else its error number.
    int openError() const { return lastOpenError; }
    // Why the last open failed, in words ("" when it succeeded).
    const wxString& openFailure() const { return lastOpenFailure; }
    // "The log file F cannot be opened (REASON)" after an open that failed.
    wxString openMessage() const;
    // Records dropped since the records began to fail; 0 while they are written.
    size_t lostRecords() const { return lost; }
    // True while the records go to the system log: no file is open and standard error
    // leads nowhere.
    bool toSystemLog() const;

    // The record written once the log works again after `count` records were lost for `err`.
    static wxString lostText(size_t count, int err);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    // Opens the path into `fd`: 0, or the error number (with the reason and one message box).
    // `mayBlock` false: a FIFO without a reader fails the open instead of waiting for one.
    int openLogFile(UniqueFd& fd, bool mayBlock);
    // Makes `fd` the log and writes its start line.
    void begin(UniqueFd& fd);
    // Writes the file line `line` where the records go, with the count of those lost
    // before (after the line when it is a start line).
    void writeRecord(const wxString& line, bool startLine = false);
    // Says once that records written to `fd` are lost, for `err`.
    void tellLoss(int fd, int err) const;

    wxString path;
    UniqueFd file;
    bool syncEach = false;  // the log is a regular file
    std::string lineEnd = "\n";
    int lastOpenError = 0;
    wxString lastOpenFailure;
    size_t lost = 0;
    int lostError = 0;     // why the first of them was lost
    bool lineCut = false;  // a failed write left part of a line where the records go
};
