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

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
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
// entry and is opened again for appending; a link's target keeps what it held. It once
// put a regular file in place of the machine's /dev/stderr link, and of a device node.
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
// reader; the records go to standard error, and the FIFO stays.
TEST(FileLog, ClearDoesNotWaitForAFifoReader)
{
    TempDir d;
    const std::string path = d.file("zk.log");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    UniqueFd reader(open(path.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.get(), 0);
    FileCustomLog sink(wxString::FromUTF8(path));
    ASSERT_EQ(sink.openError(), 0);
    reader.reset();
    BoxCatcher catcher;
    EventBus::post(EVT_CLEAR_LOG);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(sink.openError(), ENXIO);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The reason in words: it once said only "(6)".
    ASSERT_EQ(catcher.boxes.size(), 1u);
    EXPECT_EQ(catcher.boxes[0].message.utf8_string(),
              "The log file " + path + " cannot be opened (No such device or address)");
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
// its owner, and the file it leads to is untouched. Root's own link still leads to its
// target. It once appended every record to a root-only file.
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
// records go to standard error.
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
    fflush(stderr);
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    const wxString message(wxUniChar(0xE9), 300);  // long enough to live on the heap
    AssertHandler::handle("a.cpp", 7, "fn", "cond", message);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const wxScopedCharBuffer m = message.utf8_str();
    EXPECT_EQ(readWholeFile(path), "assert:a.cpp,7,fn,cond," + std::string(m.data(), m.length()) + "\n");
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
