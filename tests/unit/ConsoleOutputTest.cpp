#include "app/ExitWatchdog.h"
#include "app/LocalApplication.h"
#include "app/UniqueFd.h"
#include "control/IPCClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>


TEST(ConsoleOutput, RedirectFileHoldsOnlyTheLastText)
{
    TempDir d;
    LocalApplication app;
    app.clientMode = true;
    app.redirectPath = wxString::FromUTF8(d.file("reply"));
    writeWholeFile(d.file("reply"), "old content that is longer\n");
    app.responseOutputter("first");
    app.responseOutputter(wxString::FromUTF8("zweite Ä"));
    EXPECT_EQ(readWholeFile(d.file("reply")), "zweite \xc3\x84\n");
}

// Shortens the wait for a reply FIFO's reader (as long as a request waits for its turn).
struct ReaderWait {
    explicit ReaderWait(int ms) : saved(IPCClient::turnWaitMs) { IPCClient::turnWaitMs = ms; }
    ~ReaderWait() { IPCClient::turnWaitMs = saved; }
    int saved;
};

// A reply file that cannot be opened or written, for whatever reason: the reply on
// standard output, the reason on standard error, no log record. A FIFO whose reader does
// not come within the wait counts as one that cannot be opened.
TEST(ConsoleOutput, UnwritableRedirectGoesToStandardOutputWithTheReason)
{
    TempDir d;
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    ReaderWait wait(300);
    const struct {
        std::string path, why;
    } rows[] = {
        {"/nonexistent-dir-zk/reply", "No such file or directory"},
        {d.path(), "Is a directory"},
        {d.file("fifo"), "No such device or address"},
        {"/dev/full", "No space left on device"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        LocalApplication app;
        app.clientMode = true;
        app.redirectPath = wxString::FromUTF8(r.path);
        LogCapture log;
        std::string out;
        const std::string err = captureStderr([&] { out = captureStream(1, [&] { app.responseOutputter("100% done"); }); });
        EXPECT_EQ(out, "100% done\n");
        EXPECT_EQ(err, "The reply file " + r.path + " is not written: " + r.why + "\n");
        EXPECT_TRUE(log.lines().empty());
    }
}

// A script that starts `-t ... -r FIFO` in the background and then reads: a reader that
// opens a moment later and reads slowly, or opens at once and pauses longer than the wait
// for a reader, gets the whole reply (larger than the pipe) once, nothing on the console.
TEST(ConsoleOutput, RedirectFifoReaderGetsTheWholeReplyOnce)
{
    ReaderWait wait(2000);
    const struct {
        const char* name;
        int openAfterMs, pauseMs, readGapUs;
    } rows[] = {
        {"late, slow reader", 300, 0, 200},
        {"reader pausing past the wait", 0, 2500, 0},
    };
    const std::string reply(300 * 1024, 'r');
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        const std::string fifo = d.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string got;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(r.openAfterMs));
            UniqueFd fd(open(fifo.c_str(), O_RDONLY));
            std::this_thread::sleep_for(std::chrono::milliseconds(r.pauseMs));
            char block[4096];
            for (ssize_t n; (n = read(fd.get(), block, sizeof block)) > 0;) {
                got.append(block, size_t(n));
                std::this_thread::sleep_for(std::chrono::microseconds(r.readGapUs));
            }
            done = true;
        });
        LocalApplication app;
        app.clientMode = true;
        app.redirectPath = wxString::FromUTF8(fifo);
        std::string out;
        const std::string err = captureStderr([&] { out = captureStream(1, [&] { app.responseOutputter(reply); }); });
        // A reader left without a writer is let go.
        while (!done) {
            UniqueFd release(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reader.join();
        EXPECT_TRUE(out.empty()) << out.size() << " bytes on standard output";
        EXPECT_EQ(err, "");
        EXPECT_TRUE(got == reply + "\n") << got.size() << " bytes";
    }
}

// Only a FIFO gets a reader later: a socket, named or behind /proc/self/fd (as
// /dev/stdout is), fails at once, however long the wait for a reader.
TEST(ConsoleOutput, RedirectSocketIsNotWaitedFor)
{
    TempDir d;
    UniqueFd named(socket(AF_UNIX, SOCK_STREAM, 0));
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string sock = d.file("sock");
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    sock.copy(addr.sun_path, sock.size());
    ASSERT_EQ(bind(named.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd one(pair[0]), other(pair[1]);
    ReaderWait wait(3000);
    for (const std::string& path : {sock, "/proc/self/fd/" + std::to_string(one.get())}) {
        SCOPED_TRACE(path);
        LocalApplication app;
        app.clientMode = true;
        app.redirectPath = wxString::FromUTF8(path);
        const auto t0 = std::chrono::steady_clock::now();
        std::string out;
        const std::string err = captureStderr([&] { out = captureStream(1, [&] { app.responseOutputter("5.5.3"); }); });
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        EXPECT_EQ(out, "5.5.3\n");
        EXPECT_EQ(err, "The reply file " + path + " is not written: No such device or address\n");
    }
}

// Once the main loop runs, a text for the -r file never holds the main thread: a FIFO
// without a reader, or whose reader does not read, fails at once and the text goes to
// the console with the reason.
TEST(ConsoleOutput, RedirectFifoIsNotWaitedForOnceStarted)
{
    TempDir d;
    const std::string fifo = d.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ReaderWait wait(30000);
    LocalApplication app;
    app.startedUp = true;
    app.redirectPath = wxString::FromUTF8(fifo);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(captureStderr([&] { app.errorOutputter("drivers"); }),
              "The reply file " + fifo + " is not written: No such device or address\ndrivers\n");
    UniqueFd idle(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    const std::string large(300 * 1024, 'x');
    const std::string err = captureStderr([&] { app.errorOutputter(large); });
    // What went in is not repeated on the console.
    EXPECT_TRUE(err == "The reply file " + fifo + " is not written: Resource temporarily unavailable\n")
        << err.size() << " bytes: " << err.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A stop signal during the start-up's wait ends it at once: for a reader to come (the
// text goes to the console with the reason), or for one that has the FIFO open to read
// (the reason only: the part already in the FIFO is not repeated).
TEST(ConsoleOutputDeathTest, StopSignalEndsTheWaitForAReader)
{
    const struct {
        bool idleReader;
        std::string text, expected;
    } rows[] = {
        {false, "Please run with sudo", "is not written: No such device or address\nPlease run with sudo\n"},
        {true, std::string(300 * 1024, 'x') + "end", "is not written: Resource temporarily unavailable\n$"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expected);
        TempDir d;
        const std::string fifo = d.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EXIT(
            {
                ReaderWait wait(30000);
                UniqueFd idle(r.idleReader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1);
                LocalApplication app;
                app.redirectPath = wxString::FromUTF8(fifo);
                // As a start sets them: the framework's handler only notes the signal.
                signal(SIGTERM, [](int) {});
                ExitWatchdog::noteOnSignal(SIGTERM);
                std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    kill(getpid(), SIGTERM);
                }).detach();
                const auto t0 = std::chrono::steady_clock::now();
                app.errorOutputter(r.text);
                _exit(std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), r.expected);
    }
}

// Without -t every console text of a start goes to the -r file, as the reply of -t does.
TEST(ConsoleOutput, RedirectWithoutControlCommandTakesTheStartsTexts)
{
    TempDir d;
    LocalApplication app;
    app.redirectPath = wxString::FromUTF8(d.file("reply"));
    const std::string err = captureStderr([&] { app.errorOutputter("already running"); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(readWholeFile(d.file("reply")), "already running\n");
}

// A root client never writes a reply through a link another user put at the reply path
// or on the way to it: the reply goes to standard output, standard error says why, and
// the file the link leads to is untouched (a root-only file is neither truncated nor
// written). Root's own link is followed.
TEST(ConsoleOutput, RedirectThroughAnotherUsersLinkIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root";
    TempDir d;
    const std::string victim = d.file("victim"), nob = d.file("nob");
    writeWholeFile(victim, "root only\n");
    ASSERT_EQ(mkdir(nob.c_str(), 0755), 0);
    ASSERT_EQ(chown(nob.c_str(), 65534, 65534), 0);
    const struct {
        const char* what;
        std::string link, to;
        uid_t owner;
        std::string path;  // the reply path given
    } rows[] = {
        {"another user's link", nob + "/out", victim, 65534, nob + "/out"},
        {"another user's link as a directory", nob + "/d", d.path(), 65534, nob + "/d/victim"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(symlink(r.to.c_str(), r.link.c_str()), 0);
        ASSERT_EQ(lchown(r.link.c_str(), r.owner, r.owner), 0);
        LocalApplication app;
        app.clientMode = true;
        app.redirectPath = wxString::FromUTF8(r.path);
        std::string out;
        const std::string err = captureStderr([&] { out = captureStream(1, [&] { app.responseOutputter("5.5.3"); }); });
        EXPECT_EQ(out, "5.5.3\n");
        EXPECT_EQ(err, "The reply file " + r.path + " is not written: " + r.link +
                           " is a symbolic link of user 65534; only links of root or of this client's user (0) are "
                           "followed\n");
        EXPECT_EQ(readWholeFile(victim), "root only\n");
    }
    ASSERT_EQ(symlink(victim.c_str(), d.file("mine").c_str()), 0);
    LocalApplication app;
    app.clientMode = true;
    app.redirectPath = wxString::FromUTF8(d.file("mine"));
    app.responseOutputter("5.5.3");
    EXPECT_EQ(readWholeFile(victim), "5.5.3\n") << "root's own link";
}

TEST(ConsoleOutput, DaemonModeWritesStandardErrorWithOneNewline)
{
    LocalApplication app;
    app.daemonMode = true;
    EXPECT_EQ(captureStderr([&] { app.responseOutputter("ends\n"); }), "ends\n");
    EXPECT_EQ(captureStderr([&] { app.responseOutputter("plain"); }), "plain\n");
    EXPECT_EQ(captureStderr([&] { app.responseOutputter(""); }), "\n");
}

TEST(ConsoleOutput, QuestionsAreLoggedAndAnsweredYes)
{
    LocalApplication app;
    LogCapture log;
    EXPECT_EQ(app.askQuestion("Quit at 100%s?"), wxYES);
    auto records = log.lines();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Quit at 100%s? -> defaulting to YES");
}
