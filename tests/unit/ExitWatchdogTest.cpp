#include "TestSupport.h"
#include "app/ExitWatchdog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {
volatile sig_atomic_t frameworkSaw = 0;
// What the framework's own handler does: note the signal for the main loop.
void frameworkHandler(int)
{
    frameworkSaw = 1;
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
