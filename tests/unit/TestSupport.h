// Helpers shared by unit tests: a log target that records what was logged, a
// temporary directory, and an assertion-handler capture.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <string>
#include <vector>

// Records every log record (level, text) while in scope; restores the previous target.
class CapturedLog : public wxLog {
public:
    CapturedLog() { previous = wxLog::SetActiveTarget(this); wxLog::SetLogLevel(wxLOG_Max); }
    ~CapturedLog() override { wxLog::SetActiveTarget(previous); }
    struct Record {
        wxLogLevel level;
        wxString text;
    };
    std::vector<Record> records;
    bool contains(const wxString& text) const
    {
        for (const Record& r : records)
            if (r.text.Contains(text))
                return true;
        return false;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        records.push_back({level, msg});
    }

private:
    wxLog* previous = nullptr;
};

// A fresh directory under /tmp, removed with its content at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// Counts failed assertions (and keeps the last message) while in scope.
class AssertCapture {
public:
    AssertCapture();
    ~AssertCapture();
    static int count;
    static wxString lastMessage;

private:
    wxAssertHandler_t previous;
};

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& content);
