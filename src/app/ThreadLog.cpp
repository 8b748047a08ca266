#include "app/ThreadLog.h"

#include <wx/app.h>
#include <wx/thread.h>
#include <wx/time.h>

#include <mutex>
#include <vector>

namespace {

struct Record {
    wxLogLevel level;
    wxString text;
    wxLogRecordInfo info;
};

std::mutex bufferMutex;
std::vector<Record> pending;  // guarded by bufferMutex
bool handingOver = false;     // main thread only

}  // namespace

bool ThreadLog::enabled(wxLogLevel level, const wxString& component)
{
    // wxLog::IsLevelEnabled asks IsEnabled, which on a worker reads (and so makes) the
    // framework's record of that thread; the component level is global state.
    if (wxThread::IsMain())
        return wxLog::IsLevelEnabled(level, component);
    return level <= wxLog::GetComponentLevel(component);
}

void ThreadLog::log(wxLogLevel level, const wxString& text, wxLogRecordInfo& info)
{
    info.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
    info.timestamp = info.timestampMS / 1000;
#endif
    if (wxThread::IsMain()) {
        wxLog::OnLog(level, text, info);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        pending.push_back(Record{level, text, info});
    }
    wxWakeUpIdle();
}

void ThreadLog::handOver()
{
    if (handingOver || !wxThread::IsMain())
        return;
    handingOver = true;
    // One batch a call, as the framework's flush took its buffer: records made while the
    // target writes follow at the next idle, and a flood cannot hold the main thread here.
    std::vector<Record> batch;
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        batch.swap(pending);
    }
    for (const Record& r : batch)
        wxLog::OnLog(r.level, r.text, r.info);
    handingOver = false;
}

size_t ThreadLog::buffered()
{
    std::lock_guard<std::mutex> lock(bufferMutex);
    return pending.size();
}
