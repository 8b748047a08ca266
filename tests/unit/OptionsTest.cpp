/*
 * Tests LocalApplication's command-line handling through parse(), which builds a wxCmdLineParser
 * from a list of arguments. The application declares its options, the parser parses them, and
 * readOptions then copies the values into members or refuses them. The tests cover values and
 * defaults, long names, resolving a relative -r path against the working directory, refusing one
 * when that directory is gone, rejected lines and the usage text.
 */
#include "app/LocalApplication.h"
#include "app/Platform.h"
#include "app/UniqueFd.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <wx/cmdline.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

namespace {

struct Parsed {
    int rc;
    LocalApplication app;
};

// argv[0] is put in front of the list; Parse(false) shows no usage on error. A refusal by
// readOptions becomes -2, so it stays apart from the parser's own nonzero codes.
int parse(LocalApplication& app, std::vector<const char*> args)
{
    args.insert(args.begin(), "zkcl");
    // The parser wants char**; only the local vector's pointer array is cast.
    wxCmdLineParser parser(int(args.size()), const_cast<char**>(args.data()));
    app.declareOptions(parser);
    int rc = parser.Parse(false);
    if (rc == 0 && !app.readOptions(parser))
        rc = -2;
    return rc;
}

// Works in a directory that is gone for its lifetime: getcwd then fails with ENOENT.
class RemovedWorkingDirectory {
public:
    // The open descriptor lets fchdir return even though the directory is gone. mkdtemp fills in
    // the name in place, and removed is true only if make, enter and remove all succeed, stopping
    // at the first failure.
    RemovedWorkingDirectory() : previous(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        char name[] = "/tmp/zkcl-cwd-XXXXXX";
        removed = mkdtemp(name) && chdir(name) == 0 && rmdir(name) == 0;
    }
    ~RemovedWorkingDirectory()
    {
        // Restores only when the open succeeded; a failed return becomes a test failure.
        if (previous.get() >= 0 && fchdir(previous.get()) != 0)
            ADD_FAILURE() << "working directory not restored";
    }
    bool removed = false;

private:
    UniqueFd previous;
};

}  // namespace

TEST(Options, ValuesReachTheirMembers)
{
    LocalApplication app;
    ASSERT_EQ(parse(app, {"-q", "fr-fr", "-c", "my.ini", "-t", "LIST", "-r", "/tmp/out", "-a", "-p", "-e", "-n", "-m",
                          "-l", "/tmp/zk.log"}),
              0);
    // The -q value is upper-cased; -e clears autoFindOnStart.
    EXPECT_EQ(app.language, "FR-FR");
    EXPECT_EQ(app.configPath, "my.ini");
    EXPECT_EQ(app.controlCommand, "LIST");
    EXPECT_EQ(app.redirectPath, "/tmp/out");
    EXPECT_TRUE(app.adminMode);
    EXPECT_TRUE(app.preferIPv6);
    EXPECT_FALSE(app.autoFindOnStart);
    EXPECT_TRUE(app.daemonMode);
    EXPECT_TRUE(app.traceMsgs);
    EXPECT_EQ(app.logTarget, "/tmp/zk.log");
}

// A relative -r path names a file where the command was given, also for a daemon,
// which works from "/".
TEST(Options, RelativeRedirectPathIsTakenFromTheWorkingDirectory)
{
    // The directory is read before parsing. A relative path gets it and a slash in front, with
    // ".." kept as given; an absolute path is unchanged.
    const std::string cwd(wxGetCwd().utf8_str());
    const struct {
        std::vector<const char*> args;
        std::string path;
    } rows[] = {
        {{"-n", "-r", "reply"}, cwd + "/reply"},
        {{"-t", "VERSION", "-r", "out/../reply"}, cwd + "/out/../reply"},
        {{"-r", "/dev/stdout"}, "/dev/stdout"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        LocalApplication app;
        ASSERT_EQ(parse(app, r.args), 0);
        EXPECT_EQ(std::string(app.redirectPath.utf8_str()), r.path);
    }
}

// Without a working directory a relative -r path names no file: the start is refused,
// saying why, and nothing is written, neither the reply nor the refusal ("/reply" would
// be a file the user never named).
TEST(Options, RelativeRedirectPathWithoutAWorkingDirectoryIsRefused)
{
    Platform& p = Platform::get();
    // The refusal sets processExitCode to 1, so the old value is saved and put back afterwards.
    const int exitCode = p.processExitCode;
    LocalApplication app;
    int rc = 0;
    bool removed = false;
    const std::string err = captureStderr([&] {
        // The directory object lives only inside the captured lambda, so the old directory is
        // restored before the checks run.
        RemovedWorkingDirectory gone;
        removed = gone.removed;
        if (removed)
            rc = parse(app, {"-t", "VERSION", "-r", "reply"});
    });
    ASSERT_TRUE(removed);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(err, "The reply file reply is not written: the working directory it is relative to cannot be read, "
                   "error 2 (No such file or directory)\n");
    EXPECT_EQ(app.redirectPath, "");
    EXPECT_EQ(p.processExitCode, 1);
    p.processExitCode = exitCode;

    // The directory is removed again to show that an absolute path is accepted without it.
    RemovedWorkingDirectory gone;
    LocalApplication absolute;
    EXPECT_EQ(parse(absolute, {"-t", "VERSION", "-r", "/dev/stdout"}), 0) << "an absolute path needs none";
    EXPECT_EQ(absolute.redirectPath, "/dev/stdout");
}

TEST(Options, DefaultsWithoutOptions)
{
    LocalApplication app;
    ASSERT_EQ(parse(app, {}), 0);
    EXPECT_EQ(app.language, "");
    EXPECT_EQ(app.configPath, "");
    EXPECT_EQ(app.controlCommand, "");
    EXPECT_EQ(app.logTarget, "OSEventLog");
    EXPECT_FALSE(app.adminMode);
    EXPECT_FALSE(app.daemonMode);
    EXPECT_FALSE(app.traceMsgs);
}

TEST(Options, EmptyLogValueAndLongNames)
{
    LocalApplication app;
    // An empty -l value is kept as empty rather than giving the "OSEventLog" default.
    ASSERT_EQ(parse(app, {"-l", "", "--language=de-de", "--control", "USE,hub.3"}), 0);
    EXPECT_EQ(app.logTarget, "");
    EXPECT_EQ(app.language, "DE-DE");
    EXPECT_EQ(app.controlCommand, "USE,hub.3");
}

TEST(Options, WrongCommandLinesAreRefused)
{
    // These cover an unknown short option, -c with no value, a long form of m, which has none, and
    // an unknown long option; the capture keeps the parser's messages out of the test output.
    const std::vector<std::vector<const char*>> wrong = {{"-x"}, {"-c"}, {"--mtrace"}, {"--bogus"}};
    for (const auto& args : wrong) {
        LocalApplication app;
        LogCapture quiet;
        EXPECT_NE(parse(app, args), 0) << args[0];
    }
}

TEST(Options, UsageListsEveryOptionWithItsHelpText)
{
    LocalApplication app;
    wxCmdLineParser parser;
    app.declareOptions(parser);
    wxString usage = parser.GetUsageString();
    EXPECT_TRUE(usage.StartsWith("Harrowmere 5.5.3, USB-over-network client\n")) << usage;
    // Each option's help text must appear somewhere in the usage string.
    for (const char* text : {"Display this help", "configuration file to use",
                             "administrator mode", "Issue command to running client", "Prefer IPv6/IPv4 dual-stack",
                             "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]",
                             "Start with auto-find off",
                             "When used with argument t, redirect output to file instead of console",
                             "log file to write (\"OSEventLog\"=syslog)", "run as a daemon",
                             "trace every driver message in the log"})
        EXPECT_TRUE(usage.Contains(text)) << text << "\n" << usage;
    EXPECT_FALSE(usage.Contains("--m")) << "-m has no long name";
}
