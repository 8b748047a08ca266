#include "app/AssertHandler.h"
#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/FileCustomLog.h"
#include "app/LocalApplication.h"
#include "app/MemoryCustomLog.h"
#include "app/PosixEventLog.h"
#include "app/UniqueFd.h"
#include "app/Utf8Text.h"
#include "records/MessageBoxEvent.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

// Makes `sink` the active target for the scope, so records reach it through wxLog.
struct ActiveSink {
    wxLog* previous;
    explicit ActiveSink(wxLog* sink) : previous(wxLog::SetActiveTarget(sink)) { wxLog::SetLogLevel(wxLOG_Max); }
    ~ActiveSink() { wxLog::SetActiveTarget(previous); }
};

struct BoxCatcher {
    std::vector<MessageBoxEvent> boxes;
    int cleared = 0;
    void onBox(wxThreadEvent& ev)
    {
        MessageBoxEvent box;
        if (EventBus::payload(ev, box))
            boxes.push_back(box);
    }
    void onCleared(wxThreadEvent&) { ++cleared; }
    BoxCatcher()
    {
        wxTheApp->Bind(wxEVT_THREAD, &BoxCatcher::onBox, this, EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        wxTheApp->Bind(wxEVT_THREAD, &BoxCatcher::onCleared, this, EVT_LOG_CLEARED);
    }
    ~BoxCatcher()
    {
        wxTheApp->Unbind(wxEVT_THREAD, &BoxCatcher::onBox, this, EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        wxTheApp->Unbind(wxEVT_THREAD, &BoxCatcher::onCleared, this, EVT_LOG_CLEARED);
    }
};

// Standard error goes to `fd` for the scope.
struct StderrTo {
    int saved;
    explicit StderrTo(int fd) : saved(dup(STDERR_FILENO))
    {
        fflush(stderr);
        dup2(fd, STDERR_FILENO);
    }
    ~StderrTo()
    {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
};

// What a pipe or FIFO holds now (up to 64 KiB).
std::string readAvailable(int fd)
{
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

}  // namespace

TEST(FileLog, LinesCarryDateTimeAndTheLevelTag)
{
    TempDir d;
    FileCustomLog sink(wxString::FromUTF8(d.file("zk.log")));
    {
        ActiveSink active(&sink);
        wxLogError("e %s", "1");
        wxLogWarning("w");
        wxLogMessage("m");
        wxLogInfo("i");
        wxLogMessage("%s", wxString::FromUTF8("na\xc3\xafve 100%d"));
    }
    std::string text = readWholeFile(d.file("zk.log"));
    const char* stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    std::regex expected(std::string("^") + stamp + "INFO  :Log Started\n" + stamp + "ERROR :e 1\n" + stamp +
                        "WARN  :w\n" + stamp + "INFO  :m\n" + stamp + "INFO  :i\n" + stamp +
                        "INFO  :na\xc3\xafve 100%d\n$");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(FileLog, ClearLeavesOnlyANewStartLine)
{
    TempDir d;
    FileCustomLog sink(wxString::FromUTF8(d.file("zk.log")));
    {
        ActiveSink active(&sink);
        wxLogMessage("before");
    }
    EventBus::post(EVT_CLEAR_LOG);
    wxTheApp->ProcessPendingEvents();
    std::string text = readWholeFile(d.file("zk.log"));
    EXPECT_TRUE(std::regex_match(text, std::regex("^[-0-9]+ [:0-9]+ INFO  :Log Started\n$"))) << text;
}

// A rotation that copies the log and truncates it in place: the next record goes to the
// new end, both in a log this sink created and in the one CLEAR LOG opens again. Without
// O_APPEND it would land at the old offset, behind a run of NUL bytes.
TEST(FileLog, CopyTruncateRotationLeavesNoHole)
{
    for (const bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "after CLEAR LOG" : "a log the sink created");
        TempDir d;
        const std::string path = d.file("zk.log");
        FileCustomLog sink(wxString::FromUTF8(path));
        ActiveSink active(&sink);
        wxLogMessage("before the clear");
        if (cleared) {
            EventBus::post(EVT_CLEAR_LOG);
            wxTheApp->ProcessPendingEvents();
        }
        wxLogMessage("before the rotation");
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        wxLogMessage("after the rotation");
        const std::string text = readWholeFile(path);
        EXPECT_EQ(text.find('\0'), std::string::npos) << text.size() << " bytes";
        EXPECT_TRUE(std::regex_match(text, std::regex("^[-0-9]+ [:0-9]+ INFO  :after the rotation\n$"))) << text;
    }
}

// CLEAR LOG removes only a regular file. Anything else at the log path stays the same
// entry and is opened again for appending; a link's target keeps what it held. Neither the
// machine's /dev/stderr link nor a device node is replaced by a regular file.
TEST(FileLog, ClearKeepsWhatIsNotARegularFile)
{
    struct Scene {
        TempDir dir;
        std::string path = dir.file("zk.log");
        UniqueFd reader;  // a FIFO's reading end, or the socket
    };
    const std::string started = "[-0-9]+ [:0-9]+ INFO  :Log Started\n";
    const auto nothing = [](Scene&) { return std::string(); };
    const struct {
        const char* what;
        // Makes the entry at the log path; false when this machine does not allow it.
        std::function<bool(Scene&)> make;
        // What the sink wrote through the entry, read after the clear, and the pattern
        // it must match (empty: nothing there to read).
        std::function<std::string(Scene&)> written;
        std::string reached;
        int openError;
    } cases[] = {
        {"a link to a regular file",
         [](Scene& s) {
             writeWholeFile(s.dir.file("target.log"), "kept\n");
             return symlink("target.log", s.path.c_str()) == 0;
         },
         [](Scene& s) { return readWholeFile(s.dir.file("target.log")); }, "kept\n" + started + started, 0},
        {"a device node", [](Scene& s) { return mknod(s.path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         nothing, "", 0},
        {"a link to a device node",
         [](Scene& s) {
             return mknod(s.dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                    symlink(s.dir.file("null").c_str(), s.path.c_str()) == 0;
         },
         nothing, "", 0},
        {"a FIFO with a reader",
         [](Scene& s) {
             s.reader.reset(mkfifo(s.path.c_str(), 0600) == 0 ? open(s.path.c_str(), O_RDONLY | O_NONBLOCK) : -1);
             return s.reader.get() >= 0;
         },
         [](Scene& s) {
             char buf[4096];
             const ssize_t n = read(s.reader.get(), buf, sizeof buf);
             return std::string(buf, n > 0 ? size_t(n) : 0);
         },
         started + started, 0},
        {"a socket",
         [](Scene& s) {
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             snprintf(a.sun_path, sizeof a.sun_path, "%s", s.path.c_str());
             s.reader.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             return bind(s.reader.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         },
         nothing, "", ENXIO},
    };
    std::vector<std::string> notMade;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        if (!c.make(s)) {
            notMade.push_back(std::string(c.what) + " (" + strerror(errno) + ")");
            continue;
        }
        struct stat before {};
        ASSERT_EQ(lstat(s.path.c_str(), &before), 0);
        FileCustomLog sink(wxString::FromUTF8(s.path));
        EventBus::post(EVT_CLEAR_LOG);
        wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(sink.openError(), c.openError);
        struct stat after {};
        ASSERT_EQ(lstat(s.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        const std::string text = c.written(s);
        if (!c.reached.empty()) {
            EXPECT_TRUE(std::regex_match(text, std::regex(c.reached))) << text;
        }
    }
    if (!notMade.empty())
        GTEST_SKIP() << "could not make " << notMade.front();
}

// A FIFO whose reader has gone: the clear does not wait on the main thread for a new
// reader and says why it failed; the FIFO stays, and the records reach the next reader.
TEST(FileLog, ClearDoesNotWaitForAFifoReader)
{
    void (*pipeBefore)(int) = signal(SIGPIPE, SIG_IGN);
    TempDir d;
    const std::string path = d.file("zk.log");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    UniqueFd reader(open(path.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.get(), 0);
    FileCustomLog sink(wxString::FromUTF8(path));
    ASSERT_EQ(sink.openError(), 0);
    reader.reset();
    BoxCatcher catcher;
    wxString failure;
    EXPECT_FALSE(sink.clear(failure));
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(sink.openError(), ENXIO);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The reason in words, not only its number ("(6)").
    const std::string why = "The log file " + path + " cannot be opened (No such device or address)";
    EXPECT_EQ(failure.utf8_string(), why);
    ASSERT_EQ(catcher.boxes.size(), 1u);
    EXPECT_EQ(catcher.boxes[0].message.utf8_string(), why);
    reader.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK));
    {
        ActiveSink active(&sink);
        wxLogMessage("to the next reader");
    }
    char buf[4096];
    const ssize_t n = read(reader.get(), buf, sizeof buf);
    const std::string text(buf, n > 0 ? size_t(n) : 0);
    EXPECT_TRUE(std::regex_search(text, std::regex("INFO  :to the next reader\n$"))) << text;
    signal(SIGPIPE, pipeBefore);
}

// A CLEAR LOG whose new log cannot be opened says which file and why (the command answers
// it), and the records go on where they went: to the moved log, or to standard error when
// no name leads to the open log any more; a later record never lands on standard error
// while the moved log can still be read.
TEST(FileLog, ClearThatCannotOpenTheLogSaysWhyAndKeepsTheRecords)
{
    const struct {
        const char* what;
        // Moves or removes the log; returns the file that then receives the records
        // ("" for standard error).
        std::function<std::string(const std::string& dir, const std::string& log)> change;
        const char* reason;
    } rows[] = {
        {"the log moved and a directory in its place",
         [](const std::string&, const std::string& log) {
             EXPECT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
             EXPECT_EQ(mkdir(log.c_str(), 0700), 0);
             return log + ".1";
         },
         "Is a directory"},
        {"the log's directory removed",
         [](const std::string& dir, const std::string& log) {
             EXPECT_EQ(unlink(log.c_str()), 0);
             EXPECT_EQ(rmdir(dir.c_str()), 0);
             return std::string();
         },
         "No such file or directory"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d;
        const std::string dir = d.file("logs"), log = dir + "/zk.log";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd errors(p[0]), errorsIn(p[1]);
        std::string receiver;
        {
            StderrTo redirected(errorsIn.get());
            FileCustomLog sink(wxString::FromUTF8(log));
            ActiveSink active(&sink);
            wxLogMessage("before");
            receiver = r.change(dir, log);
            wxString failure;
            EXPECT_FALSE(sink.clear(failure));
            wxTheApp->ProcessPendingEvents();  // its message box
            EXPECT_EQ(failure.utf8_string(), "The log file " + log + " cannot be opened (" + r.reason + ")");
            wxLogMessage("after the clear");
        }
        const std::string text = receiver.empty() ? readAvailable(errors.get()) : readWholeFile(receiver);
        EXPECT_TRUE(std::regex_search(text, std::regex("INFO  :after the clear\n$"))) << text;
        if (!receiver.empty()) {
            EXPECT_TRUE(std::regex_search(text, std::regex("INFO  :before\n"))) << text;
        }
    }
}

namespace {

// A log whose writes come to fail, and what is needed to write to it again.
struct FailingLog {
    TempDir dir;
    std::string path;
    UniqueFd reader;    // the reading end of a FIFO or pipe
    UniqueFd toStderr;  // standard error for the test, when the row gives one
    rlimit limit{};     // the file size limit before the row's
    bool limited = false;
    // As the client does: a write to a pipe without a reader fails with EPIPE.
    void (*pipeBefore)(int) = signal(SIGPIPE, SIG_IGN);
    ~FailingLog()
    {
        signal(SIGPIPE, pipeBefore);
        if (limited) {
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_DFL);
        }
    }
};

std::string lossNote(const std::string& path, const char* reason)
{
    return "The log file " + path + " cannot be written (" + reason +
           "): records are lost until it can be written again\n";
}

}  // namespace

// A log write that fails is never logged into the same log (that record would fail in
// turn, without end): the records are dropped and counted, standard error says once
// why (unless standard error is the failing log), and the first line written again says
// how many were lost. A line cut short by the failure is ended first, so each line keeps
// its form.
TEST(FileLog, AFailedWriteIsCountedToldOnceAndWrittenAgain)
{
    const std::string stamp = "[-0-9]{10} [:0-9]{8} ";
    const std::function<void(FailingLog&)> none;
    const struct {
        const char* what;
        // Makes the log (sets `path`); false when this machine does not allow it.
        std::function<bool(FailingLog&)> make;
        // After the start line: the writes fail from here on.
        std::function<void(FailingLog&)> fail;
        size_t lost;  // after three records
        std::function<std::string(FailingLog&)> note;
        // Makes the writes work again (none: they never do), then what the log holds.
        std::function<void(FailingLog&)> mend;
        std::function<std::string(FailingLog&)> written;
        std::string reached;
    } rows[] = {
        {"/dev/full",
         [](FailingLog& f) {
             f.path = "/dev/full";
             return access(f.path.c_str(), W_OK) == 0;
         },
         none, 4, [](FailingLog& f) { return lossNote(f.path, "No space left on device"); }, none, nullptr, ""},
        {"a file at its size limit (a full file system)",
         [](FailingLog& f) {
             f.path = f.dir.file("zk.log");
             f.limited = signal(SIGXFSZ, SIG_IGN) != SIG_ERR && getrlimit(RLIMIT_FSIZE, &f.limit) == 0;
             return f.limited;
         },
         [](FailingLog& f) {
             // Room for 10 bytes of the next line.
             struct stat st {};
             ASSERT_EQ(stat(f.path.c_str(), &st), 0);
             rlimit small = f.limit;
             small.rlim_cur = rlim_t(st.st_size) + 10;
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         3, [](FailingLog& f) { return lossNote(f.path, "File too large"); },
         [](FailingLog& f) { ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &f.limit), 0); },
         [](FailingLog& f) { return readWholeFile(f.path); },
         stamp + "INFO  :Log Started\n[-0-9]{10}\n" + stamp +
             "WARN  :3 records were not written to the log \\(File too large\\)\n" + stamp + "INFO  :again\n"},
        {"a FIFO whose reader left, until a reader comes",
         [](FailingLog& f) {
             f.path = f.dir.file("zk.log");
             f.reader.reset(mkfifo(f.path.c_str(), 0600) == 0 ? open(f.path.c_str(), O_RDONLY | O_NONBLOCK) : -1);
             return f.reader.get() >= 0;
         },
         [](FailingLog& f) {
             readAvailable(f.reader.get());  // the start line; it would wait for the next reader
             f.reader.reset();
         },
         3, [](FailingLog& f) { return lossNote(f.path, "Broken pipe"); },
         [](FailingLog& f) { f.reader.reset(open(f.path.c_str(), O_RDONLY | O_NONBLOCK)); },
         [](FailingLog& f) { return readAvailable(f.reader.get()); },
         stamp + "WARN  :3 records were not written to the log \\(Broken pipe\\)\n" + stamp + "INFO  :again\n"},
        {"standard error as the log, its reader gone (told to the system log)",
         [](FailingLog& f) {
             int p[2];
             if (pipe2(p, O_CLOEXEC) != 0)
                 return false;
             f.reader.reset(p[0]);
             f.toStderr.reset(p[1]);
             f.path = "/proc/self/fd/2";
             return true;
         },
         [](FailingLog& f) { f.reader.reset(); }, 3, [](FailingLog&) { return std::string(); }, none, nullptr,
         ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        FailingLog f;
        ASSERT_TRUE(r.make(f)) << strerror(errno);
        // Standard error is a pipe: a file would meet the size limit too.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd notes(p[0]), notesFd(p[1]);
        {
            StderrTo redirected(f.toStderr.get() >= 0 ? f.toStderr.get() : notesFd.get());
            FileCustomLog sink(wxString::FromUTF8(f.path));
            ASSERT_EQ(sink.openError(), 0) << sink.openFailure();
            ActiveSink active(&sink);
            if (r.fail)
                r.fail(f);
            for (int i = 0; i < 3; ++i)
                wxLogMessage("record %d", i);
            EXPECT_EQ(sink.lostRecords(), r.lost);
            if (r.mend) {
                r.mend(f);
                wxLogMessage("again");
                EXPECT_EQ(sink.lostRecords(), 0u);
                const std::string text = r.written(f);
                EXPECT_TRUE(std::regex_match(text, std::regex(r.reached))) << text;
            }
        }
        EXPECT_EQ(readAvailable(notes.get()), r.note(f));
    }
}

// The count of lost records is the number of records the failures cut, and a count line
// that got out whole starts the count again: a record cut after its count line got out is
// counted alone, and a start line that got out whole, whose count line was cut, is not
// counted at all. The file then never says that more records were lost than were.
TEST(FileLog, ACountLineThatGotOutIsNotCountedAgain)
{
    FailingLog f;
    f.path = f.dir.file("zk.log");
    f.limited = signal(SIGXFSZ, SIG_IGN) != SIG_ERR && getrlimit(RLIMIT_FSIZE, &f.limit) == 0;
    if (!f.limited)
        GTEST_SKIP() << "no file size limit here";
    const auto lineSize = [](wxLogLevel level, const wxString& text) {
        return FileCustomLog::formatLine(level, text).utf8_string().size() + 1;
    };
    // Files may grow to `size` bytes.
    const auto limitTo = [&f](size_t size) {
        rlimit small = f.limit;
        small.rlim_cur = rlim_t(size);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    };
    // The log may grow by `more` bytes.
    const auto roomFor = [&f, &limitTo](size_t more) {
        struct stat st {};
        ASSERT_EQ(stat(f.path.c_str(), &st), 0);
        limitTo(size_t(st.st_size) + more);
    };
    const std::string stamp = "[-0-9]{10} [:0-9]{8} ";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd notes(p[0]), notesFd(p[1]);
    StderrTo redirected(notesFd.get());
    FileCustomLog sink(wxString::FromUTF8(f.path));
    ASSERT_EQ(sink.openError(), 0) << sink.openFailure();
    ActiveSink active(&sink);
    roomFor(10);
    for (int i = 0; i < 3; ++i)
        wxLogMessage("record %d", i);
    ASSERT_EQ(sink.lostRecords(), 3u);

    // The line end, the count line and 5 bytes of the record get out.
    roomFor(1 + lineSize(wxLOG_Warning, FileCustomLog::lostText(3, EFBIG)) + 5);
    wxLogMessage("cut after its count line");
    EXPECT_EQ(sink.lostRecords(), 1u);
    const std::string before = readWholeFile(f.path);
    EXPECT_TRUE(std::regex_match(before, std::regex(stamp + "INFO  :Log Started\n[^\n]{10}\n" + stamp +
                                                    "WARN  :3 records were not written to the log \\(File too "
                                                    "large\\)\n[^\n]{5}")))
        << before;

    // The new file of a CLEAR LOG: its start line and 10 bytes of the count line get out.
    limitTo(lineSize(wxLOG_Info, "Log Started") + 10);
    wxString failure;
    EXPECT_TRUE(sink.clear(failure)) << failure;
    EXPECT_EQ(sink.lostRecords(), 1u);

    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &f.limit), 0);
    wxLogMessage("again");
    EXPECT_EQ(sink.lostRecords(), 0u);
    const std::string after = readWholeFile(f.path);
    EXPECT_TRUE(std::regex_match(after, std::regex(stamp + "INFO  :Log Started\n[^\n]{10}\n" + stamp +
                                                   "WARN  :1 record was not written to the log \\(File too "
                                                   "large\\)\n" +
                                                   stamp + "INFO  :again\n")))
        << after;
}

// With no log file open (its directory was removed and CLEAR LOG could not open a new
// one) and standard error leading nowhere, as a daemon's does, the records go to the
// system log; while standard error can be read they go there.
TEST(FileLog, WithoutAFileRecordsGoWhereTheyCanBeRead)
{
    for (const bool nowhere : {true, false}) {
        SCOPED_TRACE(nowhere ? "standard error is /dev/null" : "standard error is a pipe");
        TempDir d;
        const std::string dir = d.file("logs"), log = dir + "/zk.log";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd errors(p[0]), errorsIn(p[1]), null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        StderrTo redirected(nowhere ? null.get() : errorsIn.get());
        FileCustomLog sink(wxString::FromUTF8(log));
        ActiveSink active(&sink);
        EXPECT_FALSE(sink.toSystemLog());
        ASSERT_EQ(unlink(log.c_str()), 0);
        ASSERT_EQ(rmdir(dir.c_str()), 0);
        wxString failure;
        EXPECT_FALSE(sink.clear(failure));
        wxTheApp->ProcessPendingEvents();  // its message box
        EXPECT_EQ(sink.toSystemLog(), nowhere);
        wxLogMessage("after the clear");
        EXPECT_EQ(readAvailable(errors.get()).find("after the clear") != std::string::npos, !nowhere);
    }
}

namespace {

void linkOf(uid_t owner, const std::string& to, const std::string& at)
{
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
}

std::string refusedLink(const std::string& link)
{
    return link + " is a symbolic link of user 65534; only links of root or of this client's user (0) are followed";
}

}  // namespace

// A root client never writes its log through a link another user put at the log path or
// on the way to it, at the start or at a CLEAR LOG: the open fails naming the link and
// its owner, and the file it leads to is untouched (no record reaches a root-only file
// through it). Root's own link still leads to its target.
TEST(FileLog, AnotherUsersLinkIsNeverWrittenThrough)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root";
    TempDir d;
    const std::string vdir = d.file("vdir"), victim = d.file("vdir/victim"), nob = d.file("nob");
    ASSERT_EQ(mkdir(vdir.c_str(), 0700), 0);
    writeWholeFile(victim, "root only\n");
    ASSERT_EQ(mkdir(nob.c_str(), 0755), 0);
    ASSERT_EQ(chown(nob.c_str(), 65534, 65534), 0);
    linkOf(65534, victim, nob + "/zk.log");
    linkOf(65534, vdir, nob + "/d");
    linkOf(0, nob + "/zk.log", d.file("root.log"));
    const struct {
        const char* what;
        std::string path;
        std::string refused;  // the link named; "" when the open goes through
    } rows[] = {
        {"another user's link", nob + "/zk.log", nob + "/zk.log"},
        {"another user's link as a directory", nob + "/d/victim", nob + "/d"},
        {"root's link to another user's link", d.file("root.log"), nob + "/zk.log"},
        {"root's link", d.file("mine.log"), ""},
    };
    linkOf(0, d.file("own.log"), d.file("mine.log"));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        BoxCatcher catcher;
        FileCustomLog sink(wxString::FromUTF8(r.path));
        wxTheApp->ProcessPendingEvents();
        {
            ActiveSink active(&sink);
            wxLogMessage("a record");
        }
        EXPECT_EQ(readWholeFile(victim), "root only\n");
        if (r.refused.empty()) {
            EXPECT_EQ(sink.openError(), 0);
            EXPECT_NE(readWholeFile(d.file("own.log")).find("INFO  :a record\n"), std::string::npos);
            continue;
        }
        EXPECT_EQ(sink.openError(), EPERM);
        EXPECT_EQ(sink.openFailure().utf8_string(), refusedLink(r.refused));
        ASSERT_EQ(catcher.boxes.size(), 1u);
        EXPECT_EQ(catcher.boxes[0].message.utf8_string(),
                  "The log file " + r.path + " cannot be opened (" + refusedLink(r.refused) + ")");
    }
}

// The log a root client made is swapped by the owner of its directory for a link to a
// root-only file: CLEAR LOG removes nothing and opens nothing through that link; the
// records go on in the moved log.
TEST(FileLog, ClearDoesNotFollowALinkPutInPlaceOfTheLog)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root";
    TempDir d;
    const std::string victim = d.file("victim"), nob = d.file("nob"), path = d.file("nob/zk.log");
    writeWholeFile(victim, "root only\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(nob.c_str(), 0755), 0);
    ASSERT_EQ(chown(nob.c_str(), 65534, 65534), 0);
    FileCustomLog sink(wxString::FromUTF8(path));
    ASSERT_EQ(sink.openError(), 0);
    ASSERT_EQ(rename(path.c_str(), (nob + "/old.log").c_str()), 0);
    linkOf(65534, victim, path);
    BoxCatcher catcher;
    EventBus::post(EVT_CLEAR_LOG);
    wxTheApp->ProcessPendingEvents();
    {
        ActiveSink active(&sink);
        wxLogMessage("after the clear");
    }
    EXPECT_EQ(readWholeFile(victim), "root only\n");
    EXPECT_NE(readWholeFile(nob + "/old.log").find("INFO  :after the clear\n"), std::string::npos);
    EXPECT_EQ(sink.openFailure().utf8_string(), refusedLink(path));
    ASSERT_EQ(catcher.boxes.size(), 1u);
    EXPECT_EQ(catcher.boxes[0].message.utf8_string(),
              "The log file " + path + " cannot be opened (" + refusedLink(path) + ")");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
}

// A link of the process file system names an open file, not a path: `-l /dev/stderr`
// with standard error a pipe reaches that pipe (the walk alone would look for a file
// named "pipe:[...]").
TEST(FileLog, ProcessFileLinkReachesItsOpenFile)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd reader(p[0]), writer(p[1]);
    FileCustomLog sink(wxString::Format("/proc/self/fd/%d", writer.get()));
    ASSERT_EQ(sink.openError(), 0) << sink.openFailure();
    {
        ActiveSink active(&sink);
        wxLogMessage("through the pipe");
    }
    char buf[4096];
    const ssize_t n = read(reader.get(), buf, sizeof buf);
    const std::string text(buf, n > 0 ? size_t(n) : 0);
    EXPECT_TRUE(std::regex_match(text, std::regex("[-0-9]+ [:0-9]+ INFO  :Log Started\n[-0-9]+ [:0-9]+ INFO  "
                                                  ":through the pipe\n")))
        << text;
}

TEST(FileLog, UnopenableFileGivesOneMessageBoxThenStandardError)
{
    BoxCatcher catcher;
    FileCustomLog sink("/nonexistent-dir-zk/zk.log");
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(catcher.boxes.size(), 1u);
    EXPECT_EQ(catcher.boxes[0].style, 516);
    EXPECT_TRUE(catcher.boxes[0].message.StartsWith("The log file /nonexistent-dir-zk/zk.log cannot be opened ("))
        << catcher.boxes[0].message;
}

TEST(MemoryLog, KeepsTheLatestRecordsAndClearsOnce)
{
    BoxCatcher catcher;
    MemoryCustomLog sink;
    {
        ActiveSink active(&sink);
        for (size_t i = 0; i < MemoryCustomLog::kMaxItems + 25; ++i)
            wxLogMessage("record %zu", i);
    }
    EXPECT_EQ(sink.itemCount(), MemoryCustomLog::kMaxItems);
    EventBus::post(EVT_CLEAR_LOG);
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(sink.itemCount(), 0u);
    EXPECT_EQ(catcher.cleared, 1);
}

TEST(SystemLog, PriorityFollowsTheLevel)
{
    const struct {
        wxLogLevel level;
        int priority;
    } cases[] = {
        {wxLOG_Error, LOG_ERR},   {wxLOG_Warning, LOG_WARNING}, {wxLOG_Message, LOG_NOTICE},
        {wxLOG_Info, LOG_INFO},   {wxLOG_FatalError, LOG_CRIT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PosixEventLog::priorityOf(c.level), c.priority) << c.level;
}

// A record from outside is written whole up to the cap, never larger, and a code point
// no UTF-8 encoder accepts is written as U+FFFD instead of failing the conversion.
TEST(FileLog, RecordsAreCutAndAlwaysConvertible)
{
    TempDir d;
    FileCustomLog sink(wxString::FromUTF8(d.file("zk.log")));
    {
        ActiveSink active(&sink);
        wxLogMessage("%s", wxString('z', 1 << 20));
        wxString bad = "x";
        bad += wxUniChar(0x110000);
        bad += "y";
        wxLogMessage("%s", bad);
    }
    std::string text = readWholeFile(d.file("zk.log"));
    const size_t first = text.find('\n') + 1;
    const std::string big = text.substr(first, text.find('\n', first) - first);
    EXPECT_EQ(big.substr(big.find("INFO  :") + 7),
              std::string(CustomLog::kRecordMaxBytes, 'z') + Utf8Text::kCutMark);
    EXPECT_NE(text.find("INFO  :x\xEF\xBF\xBDy\n"), std::string::npos) << text.substr(text.size() - 60);
}

// A long (heap-held) message is written whole, from a buffer that lives as long as the
// write (ASan catches a conversion's temporary freed before it is printed).
TEST(AssertHandler, KeepsItsTextAliveWhileWritingIt)
{
    TempDir d;
    const std::string path = d.file("stderr.txt");
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_GE(fd.get(), 0);
    const wxString message(wxUniChar(0xE9), 300);  // long enough to live on the heap
    {
        StderrTo redirected(fd.get());
        AssertHandler::handle("a.cpp", 7, "fn", "cond", message);
    }
    const wxScopedCharBuffer m = message.utf8_str();
    EXPECT_EQ(readWholeFile(path), "assert:a.cpp,7,fn,cond," + std::string(m.data(), m.length()) + "\n");
}

// A hold silences the assertions of its own thread only, and only while it lives.
TEST(AssertHandler, HoldSilencesOnlyItsThread)
{
    const std::string err = captureStderr([] {
        {
            AssertHandler::Hold held;
            AssertHandler::handle("a.cpp", 1, "fn", "held", "");
            std::thread other([] { AssertHandler::handle("b.cpp", 2, "fn", "other thread", ""); });
            other.join();
        }
        AssertHandler::handle("c.cpp", 3, "fn", "after", "");
    });
    EXPECT_EQ(err, "assert:b.cpp,2,fn,other thread,\nassert:c.cpp,3,fn,after,\n");
}

TEST(AssertHandlerText, FormatsFieldsAndKeepsPercentSigns)
{
    EXPECT_EQ(AssertHandler::format("a.cpp", 12, "fn", "x > 0", "bad %d value"), "assert:a.cpp,12,fn,x > 0,bad %d value");
}

TEST(VhciPath, ControllerDirectoryByKernelRelease)
{
    const struct {
        const char* release;
        const char* path;
    } cases[] = {
        {"4.12.14-generic", "/sys/devices/platform/vhci_hcd"},
        {"4.13.0", "/sys/devices/platform/vhci_hcd.0"},
        {"4.9.0-8-amd64", "/sys/devices/platform/vhci_hcd"},
        {"3.19.0", "/sys/devices/platform/vhci_hcd"},
        {"6.1.0-28-amd64", "/sys/devices/platform/vhci_hcd.0"},
        {"5.0", "/sys/devices/platform/vhci_hcd.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalApplication::vhciDevicePath(c.release), c.path) << c.release;
}
