#include "TestSupport.h"
#include "app/ExitWatchdog.h"
#include "app/WholeFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
volatile sig_atomic_t frameworkSaw = 0;
// What the framework's own handler does: note the signal for the main loop.
void frameworkHandler(int)
{
    frameworkSaw = 1;
}

// Waits up to 10 s for `child` to end; the child, or 0 when it had to be killed.
pid_t endedWithin10s(pid_t child, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return ended;
}
}  // namespace

TEST(ExitWatchdogDeathTest, EndsAnExitThatIsStuckAndSaysWhereItWas)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child runs this body again: it takes the parent's files.
    std::unique_ptr<TempDir> dir;
    if (!getenv("ZKCL_WATCHDOG_TEST_DIR")) {
        dir.reset(new TempDir);
        setenv("ZKCL_WATCHDOG_TEST_DIR", dir->path().c_str(), 1);
    }
    const std::string base = getenv("ZKCL_WATCHDOG_TEST_DIR");
    const std::string logFile = base + "/z.log", pidFile = base + "/z.pid";
    writeWholeFile(logFile, "");
    writeWholeFile(pidFile, "4242\n");
    EXPECT_EXIT(
        {
            ExitWatchdog::Target target;
            target.logFile = logFile;
            target.pidFile = pidFile;
            ExitWatchdog::arm(std::chrono::milliseconds(100), target);
            ExitWatchdog::reached("closing the server connections");
            for (;;)
                pause();  // a wait that never ends
        },
        ::testing::ExitedWithCode(0), "The exit did not end within 100 ms, still closing the server connections");
    unsetenv("ZKCL_WATCHDOG_TEST_DIR");
    EXPECT_NE(readWholeFile(logFile).find("WARN  :The exit did not end within 100 ms, still closing the server "
                                          "connections; ending the process now\n"),
              std::string::npos)
        << readWholeFile(logFile);
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
}

TEST(ExitWatchdogDeathTest, CountsFromTheSignalEvenWhenTheMainThreadNeverGetsToTheRequest)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            signal(SIGTERM, frameworkHandler);
            ExitWatchdog::noteOnSignal(SIGTERM);
            ExitWatchdog::prepare(std::chrono::milliseconds(100), ExitWatchdog::Target());
            raise(SIGTERM);
            if (!frameworkSaw)
                _exit(3);  // the framework's handler must still run
            for (;;)
                pause();  // a main thread busy elsewhere: it never arms the watchdog
        },
        ::testing::ExitedWithCode(0), "The exit did not end within 100 ms, still handling the exit request");
}

// A thread stuck in a system call while it holds the lock of standard error (a write to a
// pipe nobody reads holds it so) never holds the forced end: the process ends at the
// limit, its record on standard error all the same.
TEST(ExitWatchdogDeathTest, EndsWhateverAStuckThreadHolds)
{
    int record[2];
    ASSERT_EQ(pipe(record), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(record[1], 2);
        int never[2];
        if (pipe(never) != 0)
            _exit(3);
        std::thread([&never] {
            flockfile(stderr);
            char c;
            for (;;)
                read(never[0], &c, 1);  // stuck for good
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ExitWatchdog::arm(std::chrono::milliseconds(100), ExitWatchdog::Target());
        for (;;)
            pause();
    }
    close(record[1]);
    int status = 0;
    const pid_t ended = endedWithin10s(child, status);
    std::string text;
    WholeFile::readAll(record[0], text);
    close(record[0]);
    ASSERT_EQ(ended, child) << "the process still ran 10 s after its limit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(text.find("The exit did not end within 100 ms"), std::string::npos) << text;
}

// A forced end whose record can never be written (standard error a full pipe nobody
// reads) still removes the pid file: the process ends by the alarm, no pid file left.
TEST(ExitWatchdogDeathTest, RemovesThePidFileEvenWhenTheRecordHangs)
{
    TempDir dir;
    const std::string pidFile = dir.file("z.pid");
    writeWholeFile(pidFile, "4242\n");
    int full[2];
    ASSERT_EQ(pipe(full), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Fills the pipe, then makes the record's write wait for a reader that never reads.
        const int flags = fcntl(full[1], F_GETFL);
        fcntl(full[1], F_SETFL, flags | O_NONBLOCK);
        static const char block[4096] = {};
        while (write(full[1], block, sizeof block) > 0) {
        }
        fcntl(full[1], F_SETFL, flags);
        dup2(full[1], 2);
        ExitWatchdog::Target target;
        target.pidFile = pidFile;
        ExitWatchdog::arm(std::chrono::milliseconds(100), target);
        for (;;)
            pause();
    }
    close(full[1]);
    int status = 0;
    const pid_t ended = endedWithin10s(child, status);
    close(full[0]);
    ASSERT_EQ(ended, child) << "the process still ran 10 s after its limit";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << status;
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0) << "the pid file is left behind";
}
