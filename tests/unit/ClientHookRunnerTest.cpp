// The client hook runner with real shells: jobs run off the calling thread in order, each
// continuation after its own hooks; a full queue refuses; stop ends a running hook (even
// one that ignores SIGTERM) with what it started, and drops what waits.
#include "deviceuse/ClientHookRunner.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Hook = ClientHookRunner::Hook;

// Waits (without a fixed sleep's assumption about speed) until `cond` holds or 30 s pass.
template <class Cond>
bool eventually(Cond cond)
{
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

struct RunnerFixture : ::testing::Test {
    TempDir dir;
    LogCapture log;
    ClientHookRunner runner;
    std::mutex mutex;
    std::vector<std::string> order;  // continuations, in the order they ran

    std::string gate() { return dir.file("go"); }
    // A hook that appends `name` to the trace file once the gate is open.
    Hook gated(const std::string& name)
    {
        return {"/Events/k", wxString::FromUTF8(("while [ ! -e " + gate() + " ]; do sleep 0.01; done; echo " + name +
                                                 " >> " + dir.file("trace"))
                                                    .c_str())};
    }
    Hook traced(const std::string& name)
    {
        return {"/Events/k", wxString::FromUTF8(("echo " + name + " >> " + dir.file("trace")).c_str())};
    }
    ClientHookRunner::Then note(const std::string& name)
    {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(name);
        };
    }
    std::vector<std::string> continuations()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
    std::string trace() { return readWholeFile(dir.file("trace")); }
    void openGate() { writeWholeFile(gate(), ""); }
};

// Gone, or a zombie that only waits for whoever reaps orphans here.
bool processGone(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

TEST_F(RunnerFixture, JobsRunOffTheCallerInOrderEachContinuationAfterItsHooks)
{
    // The first hook blocks until the test opens the gate: every submit returns meanwhile.
    ASSERT_TRUE(runner.submit({gated("a1"), traced("a2")}, note("a")));
    ASSERT_TRUE(runner.submit({}, note("b")));  // no hooks, but behind a: waits its turn
    ASSERT_TRUE(runner.submit({traced("c1")}, note("c")));
    ASSERT_TRUE(runner.submit({traced("d1")}, nullptr));
    EXPECT_TRUE(continuations().empty());
    EXPECT_FALSE(runner.idle());
    openGate();
    ASSERT_TRUE(runner.waitIdle(30s));
    EXPECT_EQ(trace(), "a1\na2\nc1\nd1\n");
    EXPECT_EQ(continuations(), (std::vector<std::string>{"a", "b", "c"}));
    // Idle and nothing to run: the continuation runs at once, on the caller's thread.
    ASSERT_TRUE(runner.submit({}, note("e")));
    EXPECT_EQ(continuations().back(), "e");
    EXPECT_TRUE(log.has(wxLOG_Message, "Executed /Events/k \"echo c1 >> " + dir.file("trace") + "\" returned 0"));
}

TEST_F(RunnerFixture, AFullQueueRefusesWithoutRunningAnything)
{
    ASSERT_TRUE(runner.submit({gated("first")}, note("first")));
    ASSERT_TRUE(eventually([&] { return !runner.idle(); }));
    // The running job has left the queue; the bound counts the jobs waiting behind it.
    ASSERT_TRUE(eventually([&] {
        return runner.submit({traced("fill")}, nullptr) == false;
    }));
    EXPECT_FALSE(runner.submit({}, note("refused")));
    EXPECT_FALSE(runner.submit({traced("refused")}, note("refused")));
    openGate();
    ASSERT_TRUE(runner.waitIdle(30s));
    const std::string t = trace();
    size_t fills = 0;
    for (size_t at = t.find("fill"); at != std::string::npos; at = t.find("fill", at + 1))
        ++fills;
    EXPECT_EQ(fills, ClientHookRunner::kMaxQueuedJobs);
    EXPECT_EQ(t.find("refused"), std::string::npos);
    EXPECT_EQ(continuations(), std::vector<std::string>{"first"});
}

TEST_F(RunnerFixture, StopEndsARunningHookThatIgnoresTermAndWhatItStarted)
{
    // The shell ignores SIGTERM and starts a child that would outlive it; both go.
    const std::string pids = dir.file("pids");
    const std::string hook = "trap '' TERM; sleep 1000 & echo $$ $! > " + pids + ".tmp; mv " + pids + ".tmp " + pids +
                             "; while :; do sleep 0.05; done";
    ASSERT_TRUE(runner.submit({{"/Events/k", wxString::FromUTF8(hook.c_str())}, traced("second")}, note("first")));
    ASSERT_TRUE(runner.submit({traced("queued")}, note("queued")));
    ASSERT_TRUE(eventually([&] { return !readWholeFile(pids).empty(); }));
    pid_t shell = 0, child = 0;
    ASSERT_EQ(sscanf(readWholeFile(pids).c_str(), "%d %d", &shell, &child), 2);

    runner.stop();
    EXPECT_TRUE(runner.idle());
    EXPECT_TRUE(processGone(shell));
    EXPECT_TRUE(eventually([&] { return processGone(child); }));  // reaped by init once killed
    EXPECT_EQ(trace(), "");  // neither the rest of the job nor the queued job ran
    EXPECT_TRUE(continuations().empty());
    EXPECT_FALSE(runner.submit({}, note("late")));
    runner.stop();  // again: nothing to do
}

TEST_F(RunnerFixture, StatusIsTheRawWaitStatus)
{
    EXPECT_EQ(runner.execute("/Events/k", "exit 3"), 3 << 8);
    EXPECT_EQ(runner.execute("/Events/k", ""), 0);
    EXPECT_TRUE(log.has(wxLOG_Message, "Executed /Events/k \"exit 3\" returned 768"));
}

// The signals the client ignores (a write to a pipe without a reader, or past the file size
// limit, fails instead of ending it) are back at their defaults in a hook's shell.
TEST_F(RunnerFixture, AHookGetsTheSignalsTheClientIgnoresBackAtTheirDefaults)
{
    for (const int sig : {SIGPIPE, SIGXFSZ}) {
        SCOPED_TRACE(sig);
        void (*before)(int) = signal(sig, SIG_IGN);
        EXPECT_EQ(runner.execute("/Events/k", wxString::Format("kill -%d $$; exit 0", sig)), sig);
        signal(sig, before);
    }
}
