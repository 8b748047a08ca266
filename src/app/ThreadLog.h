// ThreadLog: the log front every record of this client goes through (the zkLog* macros
// below, in place of the framework's wxLog* macros). The framework keeps a record of
// its own for each thread that asks it anything about logging (the level check of
// wxLogError included) and frees it only when its own thread class ends; threads here are
// std::threads, so every thread that logged would keep it for good. The front keeps
// worker threads off that state: on the main thread a record goes to the framework as
// its macros send it; on any other thread the level is checked against the framework's
// global and component levels (no per-thread state), the text is formatted there, and
// the record waits in the front's buffer until the main thread hands it to the active log
// target, in the order the records were made: when the main loop idles and at
// wxLog::FlushActive (CustomLog::Flush calls handOver), where the framework hands its
// own buffered records over. Records the framework itself makes on a worker (none of this
// client's code logs through it there) wait in its own buffer and go out just before.
//
// The buffer has no bound, as the framework's had none: it holds what workers logged
// since the main thread last idled (peer records are throttled per address, PeerLog),
// and a bound would drop records the sinks must see.
//
// Threads: `log` and `enabled` from any thread; handOver on the main thread only. The
// buffer is guarded by the front's own mutex, never held while a target writes.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

namespace ThreadLog {

// True when a record of `level` from `component` would be logged on this thread: on the
// main thread the framework's own check, elsewhere the global and component levels only.
bool enabled(wxLogLevel level, const wxString& component);

// Logs `text` at `level`; `info` carries the place and component, its time is set here.
void log(wxLogLevel level, const wxString& text, wxLogRecordInfo& info);

// Main thread: hands the buffered records of worker threads to the active log target, in
// the order they were made. A call made while one runs (a target that flushes) does nothing.
void handOver();

// A log sink begins or ends (CustomLog): a worker's record wakes the main loop only while
// one lives.
void sinkOpened();
void sinkClosed();

// Records buffered and not handed over yet (tests).
size_t buffered();

// The framework's wxLogger for this front: a place and a level, and Log/LogAtLevel with a
// format and its arguments (formatted by wxString::Format, as the framework formats them).
class Logger {
public:
    Logger(wxLogLevel level, const char* file, int line, const char* func, const char* component)
        : level(level), info(file, line, func, component)
    {
    }

    template <typename... Args>
    void Log(const wxFormatString& format, Args... args)
    {
        ThreadLog::log(level, wxString::Format(format, args...), info);
    }

    // wxLogGeneric: the level comes with the call, so it is checked here.
    template <typename... Args>
    void LogAtLevel(wxLogLevel atLevel, const wxFormatString& format, Args... args)
    {
        if (ThreadLog::enabled(atLevel, wxString::FromAscii(info.component)))
            ThreadLog::log(atLevel, wxString::Format(format, args...), info);
    }

private:
    const wxLogLevel level;
    wxLogRecordInfo info;
};

}  // namespace ThreadLog

#define ZK_MAKE_LOGGER(level) ThreadLog::Logger(wxLOG_##level, __FILE__, __LINE__, __WXFUNCTION__, wxLOG_COMPONENT)
#define ZK_LOG_IF_ENABLED(level)                                                        \
    wxDO_IF(ThreadLog::enabled(wxLOG_##level, wxString::FromAscii(wxLOG_COMPONENT))) \
    ZK_MAKE_LOGGER(level).Log

#define zkLogError ZK_LOG_IF_ENABLED(Error)
#define zkLogWarning ZK_LOG_IF_ENABLED(Warning)
#define zkLogMessage ZK_LOG_IF_ENABLED(Message)
#define zkLogInfo ZK_LOG_IF_ENABLED(Info)
#define zkLogGeneric ZK_MAKE_LOGGER(Max).LogAtLevel
