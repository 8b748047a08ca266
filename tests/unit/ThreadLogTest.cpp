#include "app/AssertHandler.h"
#include "app/MemoryCustomLog.h"
#include "app/ThreadLog.h"
#include "app/ThreadStart.h"
#include "LogCapture.h"

#include <gtest/gtest.h>
#include <wx/thread.h>
#include <wx/time.h>

#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the program holds on the heap right now.
size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Runs `routine` on a thread started through ThreadStart and waits for its end.
void onWorker(std::function<void()> routine)
{
    std::thread t;
    ASSERT_TRUE(ThreadStart::start(t, std::move(routine)));
    t.join();
}

// The log level for a test's scope.
struct LevelFor {
    const wxLogLevel saved = wxLog::GetLogLevel();
    explicit LevelFor(wxLogLevel level) { wxLog::SetLogLevel(level); }
    ~LevelFor() { wxLog::SetLogLevel(saved); }
};

// A target that keeps each record with its place, as a product sink receives it.
class RecordTarget : public wxLog {
public:
    struct Record {
        wxLogLevel level;
        std::string text;
        std::string file;
        int line;
        std::string func;
        wxLongLong_t timestampMS;
        wxThreadIdType threadId;
    };
    std::vector<Record> records;
    wxLog* previous;

    RecordTarget()
    {
        ThreadLog::handOver();
        wxLog::FlushActive();
        previous = wxLog::SetActiveTarget(this);
    }
    ~RecordTarget() override { wxLog::SetActiveTarget(previous); }
    void Flush() override
    {
        ThreadLog::handOver();
        wxLog::Flush();
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        records.push_back({level, std::string(msg.utf8_str()), info.filename ? info.filename : "", info.line,
                           info.func ? info.func : "", info.timestampMS, info.threadId});
    }
};

// Drops every record: the heap test counts the threads' state, not the records.
class Discard : public RecordTarget {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

}  // namespace

// The framework keeps about 1.66 KB for every thread that asks it about logging, until its
// own thread class ends; a std::thread never does. Threads that log through the front
// leave nothing behind.
TEST(ThreadLog, WorkerThreadsThatLogLeaveNoStateBehind)
{
    LevelFor level(wxLOG_Max);
    Discard target;
    auto logOnWorkers = [](int count) {
        for (int i = 0; i < count; ++i)
            onWorker([i] {
                zkLogMessage("worker %d", i);
                zkLogWarning("%s", "outside text");
                zkLogGeneric(wxLOG_Info, "generic %d", i);
            });
        wxLog::FlushActive();
    };
    logOnWorkers(50);  // the buffer and the allocator's caches warm up
    const size_t before = heapInUse();
    const int threads = 400;
    logOnWorkers(threads);
    const size_t after = heapInUse();
    const double perThread = after > before ? double(after - before) / threads : 0.0;
    EXPECT_LT(perThread, 200.0) << "heap " << before << " -> " << after << " bytes after " << threads
                                << " threads that logged";
    EXPECT_EQ(ThreadLog::buffered(), 0u);
}

// A failed assertion on a worker goes to the assertion handler, which logs through plain
// system calls: nothing of the framework's per-thread state is made for it either.
TEST(ThreadLog, WorkerAssertionsLeaveNoStateBehind)
{
    wxAssertHandler_t previous = wxSetAssertHandler(&AssertHandler::handle);
    auto assertOnWorkers = [](int count) {
        for (int i = 0; i < count; ++i)
            onWorker([] {
                AssertHandler::Hold quiet;  // the handler's own lines are not what is measured
                wxFAIL_MSG("worker assertion");
            });
    };
    assertOnWorkers(50);
    const size_t before = heapInUse();
    const int threads = 400;
    assertOnWorkers(threads);
    const size_t after = heapInUse();
    wxSetAssertHandler(previous);
    const double perThread = after > before ? double(after - before) / threads : 0.0;
    EXPECT_LT(perThread, 200.0) << "heap " << before << " -> " << after << " bytes after " << threads
                                << " threads that asserted";
}

// Worker records wait until the main thread flushes, then reach the target in the order
// they were made (across threads too), with their place and time; main-thread records
// go out at once.
TEST(ThreadLog, WorkerRecordsReachTheTargetInOrderAtFlush)
{
    LevelFor level(wxLOG_Max);
    RecordTarget target;
    const wxLongLong_t start = wxGetUTCTimeMillis().GetValue();
    wxThreadIdType firstId = 0;
    onWorker([&firstId] {
        firstId = wxThread::GetCurrentId();
        for (int i = 0; i < 50; ++i)
            zkLogMessage("first %d", i);
    });
    onWorker([] {
        zkLogWarning("%s", "100% from outside %s");
        zkLogError("second");
    });
    EXPECT_TRUE(target.records.empty()) << "worker records reached the target before a flush";
    EXPECT_EQ(ThreadLog::buffered(), 52u);
    zkLogMessage("main %d", 1);
    ASSERT_EQ(target.records.size(), 1u);
    EXPECT_EQ(target.records[0].text, "main 1");

    wxLog::FlushActive();
    ASSERT_EQ(target.records.size(), 53u);
    for (int i = 0; i < 50; ++i) {
        const RecordTarget::Record& r = target.records[1 + i];
        EXPECT_EQ(r.text, "first " + std::to_string(i));
        EXPECT_EQ(r.level, wxLOG_Message);
        EXPECT_EQ(r.threadId, firstId);
    }
    EXPECT_EQ(target.records[51].text, "100% from outside %s");
    EXPECT_EQ(target.records[51].level, wxLOG_Warning);
    EXPECT_EQ(target.records[52].text, "second");
    EXPECT_EQ(target.records[52].level, wxLOG_Error);
    for (const RecordTarget::Record& r : target.records) {
        EXPECT_NE(r.file.find("ThreadLogTest.cpp"), std::string::npos) << r.file;
        EXPECT_GT(r.line, 0);
        EXPECT_FALSE(r.func.empty());
        EXPECT_GE(r.timestampMS, start);
        EXPECT_LE(r.timestampMS, wxGetUTCTimeMillis().GetValue());
    }
    EXPECT_EQ(ThreadLog::buffered(), 0u);
}

// The product's sinks take the front's records at FlushActive (CustomLog::Flush), and the
// tests' capture does the same.
TEST(ThreadLog, SinksTakeWorkerRecordsAtFlushActive)
{
    LevelFor level(wxLOG_Max);
    {
        MemoryCustomLog sink;
        wxLog* previous = wxLog::SetActiveTarget(&sink);
        onWorker([] {
            for (int i = 0; i < 3; ++i)
                zkLogMessage("sink %d", i);
        });
        wxLog::FlushActive();
        EXPECT_EQ(sink.itemCount(), 3u);
        wxLog::SetActiveTarget(previous);
    }
    LogCapture capture;
    onWorker([] { zkLogInfo("captured"); });
    EXPECT_TRUE(capture.has(wxLOG_Info, "captured"));
}

// A worker's records are filtered by the global level as the framework's macros filter
// them, wxLogGeneric's level included.
TEST(ThreadLog, LevelFilteringOnWorker)
{
    struct Row {
        wxLogLevel global;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {wxLOG_Max, {"error", "warning", "message", "info", "generic warning", "generic info"}},
        {wxLOG_Message, {"error", "warning", "message", "generic warning"}},
        {wxLOG_Warning, {"error", "warning", "generic warning"}},
        {wxLOG_Error, {"error"}},
    };
    for (const Row& row : rows) {
        LevelFor level(row.global);
        RecordTarget target;
        onWorker([] {
            zkLogError("error");
            zkLogWarning("warning");
            zkLogMessage("message");
            zkLogInfo("info");
            zkLogGeneric(wxLOG_Warning, "generic %s", "warning");
            zkLogGeneric(wxLOG_Info, "generic %s", "info");
        });
        wxLog::FlushActive();
        std::vector<std::string> got;
        for (const RecordTarget::Record& r : target.records)
            got.push_back(r.text);
        EXPECT_EQ(got, row.expected) << "global level " << row.global;
    }
}
