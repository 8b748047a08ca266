#include "app/ThreadLog.h"

#include <wx/app.h>
#include <wx/thread.h>
#include <wx/time.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

struct Record {
    wxLogLevel level;
    wxString text;
    wxLogRecordInfo info;
};

struct Buffer {
    std::mutex mutex;
    std::vector<Record> pending;  // guarded by mutex
    bool handingOver = false;     // main thread only
    std::atomic<int> sinks{0};    // live CustomLog sinks
};

// Never destroyed: a detached worker may still log while the process runs its exit.
Buffer& buffer()
{
    static Buffer* const b = new Buffer;
    return *b;
}

}  // namespace

bool ThreadLog::enabled(wxLogLevel level, const wxString& component)
{
    // wxLog::IsLevelEnabled asks IsEnabled, which on a worker reads (and so makes) the
    // framework's record of that thread, and only that record's flag: a wxLogNull on the
    // main thread never silenced workers. The component level is global state.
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
    Buffer& b = buffer();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.pending.push_back(Record{level, text, info});
    }
    // Only while a sink lives: the framework deletes its log target before the application
    // object at clean-up, and a detached worker logging then must not reach the latter.
    if (b.sinks.load(std::memory_order_acquire) > 0)
        wxWakeUpIdle();
}

void ThreadLog::handOver()
{
    Buffer& b = buffer();
    if (!wxThread::IsMain() || b.handingOver)
        return;
    b.handingOver = true;
    // One batch a call, as the framework's flush took its buffer: records made while the
    // target writes follow at the next idle, and a flood cannot hold the main thread here.
    std::vector<Record> batch;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        batch.swap(b.pending);
    }
    for (const Record& r : batch)
        wxLog::OnLog(r.level, r.text, r.info);
    b.handingOver = false;
}

void ThreadLog::sinkOpened()
{
    buffer().sinks.fetch_add(1, std::memory_order_acq_rel);
}

void ThreadLog::sinkClosed()
{
    buffer().sinks.fetch_sub(1, std::memory_order_acq_rel);
}

size_t ThreadLog::buffered()
{
    Buffer& b = buffer();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.pending.size();
}
