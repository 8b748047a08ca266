// CustomLog: base of the three log sinks (file, memory, system log). The framework
// calls DoLogRecord on the main thread only: records made on worker threads wait in the
// log front's buffer (ThreadLog), which Flush hands over (when the main loop idles, and at
// wxLog::FlushActive, just after the framework's own buffer of worker records). The command
// CLEAR LOG calls clear on the main thread; EVT_CLEAR_LOG, bound on the application
// object for the sink's lifetime, reaches it through clearLog. A sink never logs through
// the framework while it writes a record: a failure there would come back to it.
#pragma once

#include <wx/event.h>
#include <wx/log.h>
#include <wx/object.h>
#include <wx/thread.h>

class CustomLog : public wxLog, public wxObject {
public:
    CustomLog();
    ~CustomLog() override;

    // Clears the log (main thread): true, or false with `failure` saying why the log
    // could not be begun again.
    virtual bool clear(wxString& failure) = 0;
    // Handler of EVT_CLEAR_LOG (main thread): clear, its failure reported by the sink.
    void clearLog(wxThreadEvent& ev);

    // "%Y-%m-%d %H:%M:%S" of now, local time.
    static wxString timestamp();
    // The seven-character tag of a level in file lines.
    static const char* levelTag(wxLogLevel level);
    // A whole file line, without line end; the text as recordText makes it.
    static wxString formatLine(wxLogLevel level, const wxString& text);

    // Longest text, in UTF-8 bytes, of one record in any sink.
    static constexpr size_t kRecordMaxBytes = 8192;
    // The text a sink writes for `msg`: convertible to UTF-8 (Utf8Text::clean) and cut to
    // kRecordMaxBytes, so a record from outside can neither assert nor flood the log.
    static wxString recordText(const wxString& msg);

    // Main thread: the worker records of the log front, then the framework's own.
    void Flush() override;

protected:
    wxMutex logMutex;
};
