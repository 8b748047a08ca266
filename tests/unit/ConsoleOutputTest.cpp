#include "app/LocalApplication.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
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

// A reply file that cannot be opened or written, for whatever reason: the reply on
// standard output, the reason on standard error, no log record. A FIFO without a reader
// is not waited for.
TEST(ConsoleOutput, UnwritableRedirectGoesToStandardOutputWithTheReason)
{
    TempDir d;
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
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

// Without -t the option names no reply file: what a start says stays on the console.
TEST(ConsoleOutput, RedirectWithoutControlCommandIsNotUsed)
{
    TempDir d;
    LocalApplication app;
    app.redirectPath = wxString::FromUTF8(d.file("reply"));
    const std::string err = captureStderr([&] { app.errorOutputter("already running"); });
    EXPECT_EQ(err, "already running\n");
    EXPECT_NE(access(d.file("reply").c_str(), F_OK), 0);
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
