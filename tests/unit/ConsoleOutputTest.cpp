#include "app/LocalApplication.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Runs `fn` with standard error sent to a file and returns what it wrote.
template <class Fn>
std::string captureStderr(Fn fn)
{
    TempDir d;
    fflush(stderr);
    int saved = dup(2);
    int fd = open(d.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return readWholeFile(d.file("err"));
}
}  // namespace

TEST(ConsoleOutput, RedirectFileHoldsOnlyTheLastText)
{
    TempDir d;
    LocalApplication app;
    app.redirectPath = wxString::FromUTF8(d.file("reply"));
    writeWholeFile(d.file("reply"), "old content that is longer\n");
    app.responseOutputter("first");
    app.responseOutputter(wxString::FromUTF8("zweite Ä"));
    EXPECT_EQ(readWholeFile(d.file("reply")), "zweite \xc3\x84\n");
}

TEST(ConsoleOutput, UnopenableRedirectBecomesALogRecord)
{
    LocalApplication app;
    app.redirectPath = "/nonexistent-dir-zk/reply";
    LogCapture log;
    app.responseOutputter("100% done");
    auto records = log.lines();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "100% done");
    EXPECT_EQ(records[0].level, wxLOG_Message);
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
