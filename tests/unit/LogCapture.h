// LogCapture: a wxLog target that records every log line (level and text) for the life
// of a test, then restores the previous target. Records made on worker threads reach it
// after wxLog::FlushActive() on the main thread (the log front's buffer in Flush, as the
// product's sinks take them).
#pragma once

#include "app/ThreadLog.h"

#include <wx/log.h>

#include <mutex>
#include <string>
#include <vector>

class LogCapture : public wxLog {
public:
    struct Line {
        wxLogLevel level;
        std::string text;
    };

    LogCapture()
    {
        // Records an earlier test's threads left buffered go to the target before this one,
        // whatever target that is.
        ThreadLog::handOver();
        wxLog::FlushActive();
        previous = wxLog::SetActiveTarget(this);
    }
    ~LogCapture() override { wxLog::SetActiveTarget(previous); }

    std::vector<Line> lines()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    // True when a line of `level` with exactly `text` was logged.
    bool has(wxLogLevel level, const std::string& text)
    {
        for (const Line& l : lines())
            if (l.level == level && l.text == text)
                return true;
        return false;
    }
    // True when some line holds `text`.
    bool contains(const std::string& text)
    {
        for (const Line& l : lines())
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // How many lines hold `text`.
    size_t countContaining(const std::string& text)
    {
        size_t n = 0;
        for (const Line& l : lines())
            n += l.text.find(text) != std::string::npos;
        return n;
    }
    size_t count()
    {
        return lines().size();
    }

    void Flush() override
    {
        ThreadLog::handOver();
        wxLog::Flush();
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back({level, std::string(msg.utf8_str())});
    }

private:
    wxLog* previous = nullptr;
    std::mutex mutex;
    std::vector<Line> captured;
};
