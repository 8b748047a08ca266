#include "app/AssertHandler.h"
#include "app/ConfigStore.h"
#include "app/ConfigValueCheck.h"
#include "app/LocalApplication.h"
#include "app/UniqueFd.h"
#include "app/WholeFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <wx/stdpaths.h>
#include <wx/filename.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// A LocalApplication whose store is a file in a temporary HOME.
struct ConfigFixture : ::testing::Test {
    TempDir home;
    std::string oldHome;
    LocalApplication app;
    LogCapture log;

    void SetUp() override
    {
        const char* h = getenv("HOME");
        oldHome = h ? h : "";
        setenv("HOME", home.path().c_str(), 1);
    }
    void TearDown() override { setenv("HOME", oldHome.c_str(), 1); }

    void openFile(const std::string& content)
    {
        writeWholeFile(home.file("z.ini"), content);
        app.configPath = wxString::FromUTF8(home.file("z.ini"));
        app.initializeAndLoadConfig();
    }
};

// What `fn` writes to standard error with the program's assertion handler in place:
// each failed assertion is a line there starting with "assert:".
std::string withAssertionsReported(const std::function<void()>& fn)
{
    const wxAssertHandler_t previous = wxSetAssertHandler(AssertHandler::handle);
    const std::string text = captureStderr(fn);
    wxSetAssertHandler(previous);
    return text;
}

}  // namespace

TEST_F(ConfigFixture, NumbersAndBooleansFromText)
{
    openFile("[General]\nA=abc\nB=2\nC=yes\nD= 17 \nE=0\nF=-5\n");
    long out = 0;
    struct Case {
        const char* key;
        int asInt;      // getConfigInt with default 99
        bool exists;    // readConfigLong's result
        bool asBool;    // getConfigBool with default false
    } cases[] = {
        {"/General/A", 99, false, false},
        {"/General/B", 2, true, true},
        {"/General/C", 99, false, false},
        {"/General/D", 17, true, true},
        {"/General/E", 0, true, false},
        {"/General/F", -5, true, true},
        {"/General/Missing", 99, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(app.getConfigInt(c.key, 99), c.asInt);
        EXPECT_EQ(app.readConfigLong(c.key, out, 99), c.exists);
        EXPECT_EQ(out, c.asInt);
        EXPECT_EQ(app.getConfigBool(c.key, false), c.asBool);
    }
    EXPECT_TRUE(app.getConfigBool("/General/C", true)) << "an unreadable boolean gives the default";
}

TEST_F(ConfigFixture, StringAndBoolWritesFlushAtOnce)
{
    openFile("");
    EXPECT_TRUE(app.writeConfigString("/Settings/ManualHubs", "h1:17602,h2:1"));
    EXPECT_TRUE(app.writeConfigBool("/General/AutoFind", false));
    EXPECT_TRUE(app.writeConfigBool("/General/KeepAutoUse", true));
    std::string file = readWholeFile(home.file("z.ini"));
    EXPECT_NE(file.find("ManualHubs=h1:17602,h2:1"), std::string::npos) << file;
    EXPECT_NE(file.find("AutoFind=0"), std::string::npos) << file;
    EXPECT_NE(file.find("KeepAutoUse=1"), std::string::npos) << file;
}

TEST_F(ConfigFixture, IntegerWriteFlushesOnlyWhenAsked)
{
    openFile("[Transport]\nPingInterval=3\n");
    EXPECT_TRUE(app.writeConfigLong("/Transport/PingInterval", 9, false));
    EXPECT_EQ(app.getConfigLong("/Transport/PingInterval", 0), 9) << "visible at once";
    EXPECT_NE(readWholeFile(home.file("z.ini")).find("PingInterval=3"), std::string::npos)
        << "file unchanged without flush";
    EXPECT_TRUE(app.writeConfigLong("/Transport/PingTimeout", 11, true));
    std::string file = readWholeFile(home.file("z.ini"));
    EXPECT_NE(file.find("PingInterval=9"), std::string::npos) << file;
    EXPECT_NE(file.find("PingTimeout=11"), std::string::npos) << file;
}

TEST_F(ConfigFixture, TextReadsExpandEnvironmentAndDefaultsAreNotWritten)
{
    openFile("[General]\nSSLCAFile=$HOME/ca.pem\nOther=${NO_SUCH_VARIABLE_ZK}/x\n");
    EXPECT_EQ(app.getConfigString("/General/SSLCAFile", ""), wxString::FromUTF8(home.path() + "/ca.pem"));
    EXPECT_EQ(app.getConfigString("/General/Other", ""), "${NO_SUCH_VARIABLE_ZK}/x");
    wxString out = "unchanged";
    EXPECT_FALSE(app.readConfigString("/General/Language", out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(app.readConfigStringDefault("/General/Language", out, "EN-US"));
    EXPECT_EQ(out, "EN-US");
    EXPECT_EQ(app.getConfigString("/General/Language", "EN-US"), "EN-US");
    app.writeConfigBool("/General/AutoFind", false);
    EXPECT_EQ(readWholeFile(home.file("z.ini")).find("Language"), std::string::npos);
}

TEST_F(ConfigFixture, NonAsciiTextSurvivesTheFile)
{
    openFile("");
    wxString name = wxString::FromUTF8("Büro-Hub \xe6\x9d\xb1");
    EXPECT_TRUE(app.writeConfigString("/General/Name", name));
    LocalApplication second;
    second.configPath = wxString::FromUTF8(home.file("z.ini"));
    second.initializeAndLoadConfig();
    EXPECT_EQ(second.getConfigString("/General/Name", ""), name);
}

TEST_F(ConfigFixture, RelativeConfigPathIsMadeAbsolute)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(home.path().c_str()), 0);
    app.configPath = "sub/../rel.ini";
    app.initializeAndLoadConfig();
    EXPECT_EQ(app.configPath, wxString::FromUTF8(home.path() + "/rel.ini"));
    EXPECT_TRUE(log.contains(("Using config at " + app.configPath).utf8_string()));
    app.writeConfigBool("/General/AutoFind", false);
    EXPECT_NE(readWholeFile(home.file("rel.ini")).find("AutoFind=0"), std::string::npos);
    ASSERT_EQ(chdir(cwd), 0);
}

// Both ways without -c in one test: a zkcl.ini beside the executable would change the
// outcome of the other.
TEST_F(ConfigFixture, WithoutPathUsesPerUserFileOrTheFileBesideTheExecutable)
{
    app.initializeAndLoadConfig();
    EXPECT_EQ(app.configPath, wxString::FromUTF8(home.path() + "/.zkcl"));
    app.writeConfigBool("/General/AutoFind", false);
    EXPECT_NE(readWholeFile(home.file(".zkcl")).find("AutoFind=0"), std::string::npos);

    wxFileName beside(wxStandardPaths::Get().GetExecutablePath());
    beside.SetFullName("zkcl.ini");
    std::string globalPath = beside.GetFullPath().utf8_string();
    writeWholeFile(globalPath, "[General]\nLanguage=DE-DE\n");
    LocalApplication second;
    second.configPath.clear();
    second.initializeAndLoadConfig();
    unlink(globalPath.c_str());
    EXPECT_EQ(second.configPath, beside.GetFullPath());
    EXPECT_EQ(second.getConfigString("/General/Language", "EN-US"), "DE-DE");
    EXPECT_TRUE(second.writeConfigString("/General/Language", "IT-IT"));
    std::string local = home.file("." + wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetName().utf8_string());
    EXPECT_NE(readWholeFile(local).find("Language=IT-IT"), std::string::npos) << local;
}

// Lines the INI reader would drop (and a later flush would then lose) refuse the text; the
// first such line is named.
TEST(ConfigStoreParse, FirstLineTheReaderWouldDrop)
{
    struct Row {
        const char* name;
        const char* text;
        int badLine;  // 0: every line is read
    };
    const Row rows[] = {
        {"empty", "", 0},
        {"comments and blanks", "; a\n# b\n\n[General]\n  AutoFind = 0\nX=\n", 0},
        {"value with '=' and '$HOME'", "[Events]\nonClientAfterBind.%s=echo a=b $HOME\n", 0},
        {"no '='", "[General]\nAutoFind=0\nManualHubs 10.0.0.1:1\nY=1\n", 3},
        {"group not closed", "[General]\nA=1\n[Settings\nB=2\n", 3},
        {"key twice", "[General]\nA=1\nB=2\nA=3\n", 4},
        {"first of two bad lines", "[G]\nbad one\nbad two\n", 2},
        {"bad last line without newline", "[G]\nA=1\nlast", 3},
    };
    for (const Row& r : rows) {
        int line = -1;
        wxString complaint;
        const bool ok = ConfigStore::parses(wxString::FromUTF8(r.text), line, complaint);
        EXPECT_EQ(ok, r.badLine == 0) << r.name;
        if (r.badLine != 0) {
            EXPECT_EQ(line, r.badLine) << r.name;
            EXPECT_FALSE(complaint.empty()) << r.name;
        }
    }
}

// A refusal names each line as an editor shows it (from 1, empty and comment lines
// counted) and quotes that line; the INI reader itself counts only lines with text.
TEST(ConfigStoreParse, RefusalNamesTheLinesAnEditorShows)
{
    struct Row {
        const char* name;
        const char* text;
        const char* refusal;
    };
    const Row rows[] = {
        {"empty lines before", "[General]\n\n\nA=1\nnoequals\n",
         "cannot be parsed, line 5: \"noequals\" ('=' expected.)"},
        {"comment and empty line before a key twice", "[General]\n;c\n\nA=1\nB=2\nA=3\n",
         "cannot be parsed, line 6: \"A=3\" (key 'A' was first found at line 4.)"},
        {"key twice on the first lines", "A=1\nA=2\n", "cannot be parsed, line 2: \"A=2\" (key 'A' was first found at line 1.)"},
        {"key twice in the second group", "# top\n[A]\nX=1\n\n[B]\nX=2\n; again\n\n  X = 3\n",
         "cannot be parsed, line 9: \"X = 3\" (key 'X' was first found at line 6.)"},
        {"blank lines of spaces and CRLF", "[G]\r\n\r\n   \r\n# c\r\nbad\r\n", "cannot be parsed, line 5: \"bad\" ('=' expected.)"},
        {"group not closed after empty lines", "[G]\n\nA=1\n\n\n[H\nB=2\n",
         "cannot be parsed, line 6: \"[H\" (a group name without its closing ']')"},
        {"entry without a key", "[G]\nA=1\n\n  = 1\n", "cannot be parsed, line 4: \"= 1\" (an entry without a key before its '=')"},
        {"entry without a key after a line without '='", "[G]\nbad\n=1\n",
         "cannot be parsed, line 2: \"bad\" ('=' expected.)"},
        {"line without '=' after an entry without a key", "[G]\n=1\nbad\n",
         "cannot be parsed, line 2: \"=1\" (an entry without a key before its '=')"},
        {"key of escapes only", "[G]\n\\ =1\n", "cannot be parsed, line 2: \"\\ =1\" (an entry without a key before its '=')"},
        {"bytes that are not UTF-8", "[G]\nA=1\n\nB=\xff\xfe!\n", "is not UTF-8 text, line 4: \"B=\xEF\xBF\xBD\xEF\xBF\xBD!\""},
        {"a byte-order mark in the middle of a line", "[G]\nA=\xEF\xBB\xBF\n=2\n",
         "cannot be parsed, line 3: \"=2\" (an entry without a key before its '=')"},
    };
    const std::string reported = withAssertionsReported([&] {
        for (const Row& r : rows)
            EXPECT_EQ(ConfigStore::refusal(r.text).utf8_string(), r.refusal) << r.name;
    });
    EXPECT_EQ(reported, "") << "no assertion text";
}

// Texts editors save that the reader reads as they mean: a byte-order mark first (read as
// nothing), a group given twice (its entries read as one group), Windows line ends.
TEST(ConfigStoreParse, FilesAsEditorsSaveThemAreRead)
{
    struct Row {
        const char* name;
        const char* bytes;
        const char* text;  // what the store reads
    } rows[] = {
        {"byte-order mark", "\xEF\xBB\xBF[General]\nA=1\n", "[General]\nA=1\n"},
        {"byte-order mark and CRLF", "\xEF\xBB\xBF[General]\r\nA=1\r\n", "[General]\r\nA=1\r\n"},
        {"byte-order mark alone", "\xEF\xBB\xBF", ""},
        {"group given twice", "[General]\nA=1\n[Settings]\nX=1\n[General]\nB=2\n",
         "[General]\nA=1\n[Settings]\nX=1\n[General]\nB=2\n"},
        {"group given twice in other case and spelling", "[A/B]\nx=1\n[a/./b]\ny=2\n", "[A/B]\nx=1\n[a/./b]\ny=2\n"},
    };
    const std::string reported = withAssertionsReported([&] {
        for (const Row& r : rows) {
            wxString text;
            EXPECT_EQ(ConfigStore::refusal(r.bytes, &text), "") << r.name;
            EXPECT_EQ(text.utf8_string(), r.text) << r.name;
        }
    });
    EXPECT_EQ(reported, "") << "no assertion text";
}

// A group given twice: the reader asserts on it, the store says instead which line gives
// it again, reads the entries of both as one group and writes a new one below the last.
TEST(ConfigStoreTexts, GroupGivenTwiceIsOneGroupWithAWarning)
{
    TempDir d;
    const std::string path = d.file("c.ini");
    const std::string text = "[General]\nA=1\n\n[Settings]\nX=1\n[General]\nB=2\n[Settings/Sub]\nY=1\n[SETTINGS/Sub]\nZ=2\n";
    writeWholeFile(path, text);
    std::unique_ptr<ConfigStore> store;
    const std::string reported = withAssertionsReported([&] {
        EXPECT_EQ(ConfigStore::refusal(text), "");
        store.reset(new ConfigStore(wxString::FromUTF8(path), wxString::FromUTF8(text), "", ""));
        EXPECT_TRUE(store->Write("/General/C", "3"));
        EXPECT_TRUE(store->Write("/Settings/Sub/W", "4"));
        EXPECT_TRUE(store->Write("/General/D", "a\tb")) << "a write tried on a copy of the text";
        EXPECT_TRUE(store->DeleteEntry("/General/D"));
        EXPECT_TRUE(store->Flush());
        EXPECT_EQ(ConfigStore::refusal(readWholeFile(path)), "") << "the next start reads it";
    });
    EXPECT_EQ(reported, "") << "no assertion text";
    EXPECT_EQ(store->Read("/General/A", ""), "1");
    EXPECT_EQ(store->Read("/General/B", ""), "2");
    EXPECT_EQ(store->Read("/Settings/X", ""), "1");
    EXPECT_EQ(store->Read("/Settings/Sub/Z", ""), "2");
    const std::vector<wxString> want = {
        wxString::FromUTF8("Configuration file " + path +
                           ", line 6: group [General] was first found at line 1; the entries under both are read "
                           "as one group"),
        wxString::FromUTF8("Configuration file " + path +
                           ", line 10: group [SETTINGS/Sub] was first found at line 8; the entries under both are "
                           "read as one group")};
    EXPECT_EQ(store->warnings(), want);
    EXPECT_EQ(readWholeFile(path),
              "[General]\nA=1\n\n[Settings]\nX=1\n[General]\nB=2\nC=3\n[Settings/Sub]\nY=1\n[SETTINGS/Sub]\nZ=2\nW=4\n");
}

// The start says so too, naming the file and the line, and goes on.
TEST_F(ConfigFixture, StartWarnsAboutAGroupGivenTwice)
{
    const std::string err = withAssertionsReported([&] { openFile("[General]\nLanguage=DE-DE\n[General]\nAutoFind=0\n"); });
    EXPECT_EQ(err.find("assert:"), std::string::npos) << err;
    ASSERT_NE(app.config, nullptr);
    EXPECT_TRUE(log.contains("Configuration file " + home.file("z.ini") +
                             ", line 3: group [General] was first found at line 1"));
    EXPECT_EQ(app.getConfigString("/General/Language", ""), "DE-DE");
    EXPECT_FALSE(app.getConfigBool("/General/AutoFind", true));
}

TEST_F(ConfigFixture, UnparsableFileIsRefusedAndNeverWritten)
{
    const std::string text = "[General]\nLanguage=DE-DE\nthis is no setting\n";
    writeWholeFile(home.file("z.ini"), text);
    app.configPath = wxString::FromUTF8(home.file("z.ini"));
    wxString failure;
    EXPECT_FALSE(app.initializeAndLoadConfig(&failure));
    EXPECT_EQ(failure, wxString::FromUTF8("Configuration file " + home.file("z.ini") +
                                          " cannot be parsed, line 3: \"this is no setting\" ('=' expected.)"));
    EXPECT_EQ(app.config, nullptr);
    EXPECT_EQ(readWholeFile(home.file("z.ini")), text);
}

TEST_F(ConfigFixture, FlushKeepsTheModeAndLeavesNoTemporaryFile)
{
    openFile("[General]\nA=1\n");
    ASSERT_EQ(chmod(home.file("z.ini").c_str(), 0600), 0);
    EXPECT_TRUE(app.writeConfigString("/General/B", "2"));
    struct stat st;
    ASSERT_EQ(stat(home.file("z.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(readWholeFile(home.file("z.ini")).find("B=2"), std::string::npos);
    EXPECT_FALSE(log.contains("Created configuration file"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"z.ini"});
}

namespace {

struct FileId {
    ino_t inode = 0;
    time_t mtime = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

FileId idOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtime, st.st_uid, st.st_gid, mode_t(st.st_mode & 07777)};
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The write at every start, and the flush at every exit, leave a file alone that already
// says what the store holds: same inode, same time stamp, byte for byte.
TEST_F(ConfigFixture, UnchangedContentWritesNothing)
{
    const std::string text = "; the administrator's note\n[General]\nAutoFind = 0\nLanguage=DE-DE";
    writeWholeFile(home.file("z.ini"), text);
    struct timespec old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, home.file("z.ini").c_str(), old, 0), 0);
    const FileId before = idOf(home.file("z.ini"));
    app.configPath = wxString::FromUTF8(home.file("z.ini"));
    ASSERT_TRUE(app.initializeAndLoadConfig());

    EXPECT_TRUE(app.writeConfigBool("/General/AutoFind", false));
    EXPECT_TRUE(app.writeConfigString("/General/Language", "DE-DE"));
    EXPECT_TRUE(app.withConfig([](wxConfigBase* c) { return c->Flush(); }));
    const FileId after = idOf(home.file("z.ini"));
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mtime, 1);
    EXPECT_EQ(readWholeFile(home.file("z.ini")), text);

    EXPECT_TRUE(app.writeConfigString("/General/Language", "FR-FR"));
    EXPECT_NE(readWholeFile(home.file("z.ini")).find("Language=FR-FR"), std::string::npos);
    EXPECT_NE(idOf(home.file("z.ini")).mtime, 1);
}

TEST_F(ConfigFixture, RewriteKeepsOwnerGroupAndMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs root";
    openFile("[General]\nA=1\n");
    ASSERT_EQ(chown(home.file("z.ini").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(home.file("z.ini").c_str(), 0640), 0);
    EXPECT_TRUE(app.writeConfigString("/General/B", "2"));
    const FileId after = idOf(home.file("z.ini"));
    EXPECT_EQ(after.uid, 65534u);
    EXPECT_EQ(after.gid, 65534u);
    EXPECT_EQ(after.mode, 0640u);
    EXPECT_NE(readWholeFile(home.file("z.ini")).find("B=2"), std::string::npos);
    EXPECT_EQ(namesIn(home.path()), std::vector<std::string>{"z.ini"});
}

// A configuration that is a link (relative here, through a second link) stays a link;
// its target gets the change, with its mode.
TEST_F(ConfigFixture, WritesThroughALinkToItsTarget)
{
    ASSERT_EQ(mkdir(home.file("etc").c_str(), 0755), 0);
    writeWholeFile(home.file("etc/real.ini"), "[General]\nA=1\n");
    ASSERT_EQ(chmod(home.file("etc/real.ini").c_str(), 0600), 0);
    ASSERT_EQ(symlink("etc/real.ini", home.file("middle.ini").c_str()), 0);
    ASSERT_EQ(symlink(home.file("middle.ini").c_str(), home.file("z.ini").c_str()), 0);
    app.configPath = wxString::FromUTF8(home.file("z.ini"));
    ASSERT_TRUE(app.initializeAndLoadConfig());
    EXPECT_EQ(app.getConfigString("/General/A", ""), "1");

    EXPECT_TRUE(app.writeConfigString("/General/B", "2"));
    struct stat st;
    ASSERT_EQ(lstat(home.file("z.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(home.file("middle.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(readWholeFile(home.file("etc/real.ini")).find("B=2"), std::string::npos);
    EXPECT_EQ(idOf(home.file("etc/real.ini")).mode, 0600u);
    EXPECT_EQ(namesIn(home.file("etc")), std::vector<std::string>{"real.ini"});
}

// A link whose target is not there yet: the target is created, the link kept.
TEST_F(ConfigFixture, DanglingLinkCreatesItsTarget)
{
    ASSERT_EQ(symlink("real.ini", home.file("z.ini").c_str()), 0);
    app.configPath = wxString::FromUTF8(home.file("z.ini"));
    ASSERT_TRUE(app.initializeAndLoadConfig());
    EXPECT_TRUE(app.writeConfigBool("/General/AutoFind", false));
    struct stat st;
    ASSERT_EQ(lstat(home.file("z.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(readWholeFile(home.file("real.ini")).find("AutoFind=0"), std::string::npos);
}

// A file that cannot be written makes the write fail with the reason, naming the file;
// the value stays in force for this run, and the next write tries again.
TEST_F(ConfigFixture, FailedWriteIsReportedWithTheFile)
{
    ASSERT_EQ(mkdir(home.file("gone").c_str(), 0755), 0);
    const std::string path = home.file("gone/z.ini");
    writeWholeFile(path, "[General]\nA=1\n");
    app.configPath = wxString::FromUTF8(path);
    ASSERT_TRUE(app.initializeAndLoadConfig());
    std::filesystem::remove_all(home.file("gone"));

    wxString failure;
    EXPECT_FALSE(app.writeConfigString("/General/A", "2", &failure));
    EXPECT_EQ(failure, wxString::FromUTF8("Cannot write configuration file " + path +
                                          ", error 2 (No such file or directory)"));
    EXPECT_TRUE(log.contains("Cannot write configuration file " + path));
    EXPECT_EQ(app.getConfigString("/General/A", ""), "2");
    failure.clear();
    EXPECT_FALSE(app.writeConfigBool("/General/B", true, &failure));
    EXPECT_FALSE(failure.empty());
    EXPECT_FALSE(app.writeConfigLong("/General/C", 3, true, &failure));
    EXPECT_TRUE(app.writeConfigLong("/General/C", 4, false, &failure)) << "nothing written, nothing failed";
    EXPECT_FALSE(app.configWritable(failure));
    EXPECT_TRUE(failure.StartsWith(wxString::FromUTF8("Cannot write configuration file " + path)));

    ASSERT_EQ(mkdir(home.file("gone").c_str(), 0755), 0);
    EXPECT_TRUE(app.configWritable(failure));
    EXPECT_TRUE(app.writeConfigString("/General/D", "4", &failure));
    const std::string file = readWholeFile(path);
    EXPECT_NE(file.find("A=2"), std::string::npos) << file;
    EXPECT_NE(file.find("C=4"), std::string::npos) << file;
}

// Only a regular file of a configuration's size is read; anything else is refused at
// once with a text naming the file, and nothing is read from a device or waited for.
TEST(ConfigStoreCheck, RefusesWhatIsNoConfigurationFile)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo.ini").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.ini").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("conf.d").c_str(), 0755), 0);
    writeWholeFile(dir.file("big.ini"), "[G]\n" + std::string(ConfigStore::kMaxBytes, 'x') + "=1\n");
    std::string lines = "[G]\n";
    for (size_t i = 0; i < ConfigStore::kMaxLines; ++i)
        lines += "k" + std::to_string(i) + "=\n";
    writeWholeFile(dir.file("long.ini"), lines);
    std::string fine = "[G]\n";
    for (size_t i = 0; i + 2 < ConfigStore::kMaxLines; ++i)
        fine += "k" + std::to_string(i) + "=\n";
    writeWholeFile(dir.file("fine.ini"), fine);

    struct Row {
        const char* name;
        const char* problem;  // "" when the file is used
    } rows[] = {
        {"fifo.ini", " is not a regular file"},
        {"zero.ini", " is not a regular file"},
        {"conf.d", " is a directory"},
        {"big.ini", " is larger than 4 MiB, too large for a configuration"},
        {"long.ini", " has more than 20000 lines, too many for a configuration"},
        {"fine.ini", ""},
    };
    for (const Row& r : rows) {
        const wxString path = wxString::FromUTF8(dir.file(r.name));
        wxString failure, text;
        const bool ok = ConfigStore::checkFile(path, false, failure, &text);
        EXPECT_EQ(ok, *r.problem == '\0') << r.name << ": " << failure;
        if (*r.problem)
            EXPECT_EQ(failure, "Configuration file " + path + r.problem) << r.name;
        else
            EXPECT_EQ(text.length(), fine.size()) << r.name;
    }
}

// Values the client cannot use for keys it reads, as the README's old example wrote them
// (a comment after the value) and as typed wrong.
TEST(ConfigValueCheck, ValuesTheClientCannotUse)
{
    struct Row {
        const char* key;
        const char* value;
        bool usable;
    } rows[] = {
        {"/Settings/ManualHubs", "192.0.2.10:17600,hub2.example:17601", true},
        {"/Settings/ManualHubs", "", true},
        {"/Settings/ManualHubs", "[fe80::1]:17602,,mywaypostaddress-1234567", true},
        {"/Settings/ManualHubs", "192.0.2.10:17600,hub2.example:17601      ; servers to connect to", false},
        {"/Settings/ManualHubs", "hub2.example", false},
        {"/Settings/ManualHubs", "hub2.example:99999", false},
        {"/settings/MANUALHUBS", "hub:x", false},
        {"/Transport/PingInterval", "3", true},
        {"/Transport/PingInterval", " 17 ", true},
        {"/Transport/PingInterval", "-5", true},
        {"/Transport/PingInterval", "3                  ; seconds between pings", false},
        {"/Transport/PingTimeout", "10s", false},
        {"/Transport/PingTimeout", "", false},
        {"/General/AutoFind", "0", true},
        {"/General/KeepAutoUse", "yes", false},
        {"/AutoShare/hub2.22136.4660", "1                           ; use", false},
        {"/AutoShare/All", "1", true},
        {"/General/SSLPort", "17601,17603", true},
        {"/General/SSLPort", "17601                   ; manual servers", false},
        {"/General/SSLCAFile", "/etc/zkcl/ca.pem", true},
        {"/General/SSLCAFile", "/etc/zkcl/ca.pem      ; CA certificates", false},
        {"/General/SSLCAFile", "/etc/zkcl/ca;v2.pem", true},
        {"/Events/onClientAfterBind", "echo a ; echo b", true},
        {"/General/NotAKeyWeRead", "1 ; x", true},
        {"/General/ReverseWaitingLimit", "1", true},
        {"/General/ReverseWaitingLimit", " 200 ", true},
        {"/General/ReverseWaitingLimit", "5x", false},
        {"/General/ReverseWaitingLimit", "0", false},
        {"/General/ReverseWaitingPerAddress", "abc", false},
        {"/General/ReverseWaitingPerAddress", "-2", false},
        {"/general/reversewaitingperaddress", "", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ConfigValueCheck::problemOf(r.key, r.value).empty(), r.usable) << r.key << "=" << r.value;
}

// A count setting that cannot be used gives its default, never 0 (which would refuse
// every reverse connection).
TEST(ConfigValueCheck, CountsOfOneOrMore)
{
    const struct {
        const char* value;
        long long got;
    } rows[] = {{"1", 1}, {"8", 8}, {" 12 ", 12}, {"0", 64}, {"-1", 64}, {"abc", 64}, {"5x", 64}, {"", 64}};
    for (const auto& r : rows)
        EXPECT_EQ(ConfigValueCheck::countOr(r.value, 64), r.got) << r.value;
    EXPECT_EQ(ConfigValueCheck::problemOf("/General/ReverseWaitingPerAddress", "abc"),
              "is not a whole number of 1 or more (8 is used)");
}

TEST(ConfigValueCheck, FindsKeyAndLine)
{
    const wxString text = "; servers\n[Settings]\nManualHubs=127.0.0.1:27631      ; servers to connect to\n"
                          "[Transport]\n  PingInterval = 3 ; seconds\nPingTimeout=10\r\n";
    const std::vector<ConfigValueCheck::Finding> found = ConfigValueCheck::check(text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].line, 3);
    EXPECT_EQ(found[0].key, "/Settings/ManualHubs");
    EXPECT_EQ(found[0].lineText, "ManualHubs=127.0.0.1:27631      ; servers to connect to");
    EXPECT_TRUE(found[0].problem.Contains("comments go on lines of their own")) << found[0].problem;
    EXPECT_EQ(found[1].line, 5);
    EXPECT_EQ(found[1].key, "/Transport/PingInterval");
    EXPECT_EQ(found[1].lineText, "PingInterval = 3 ; seconds");
}

// The start warns about such values, with the file, line and key, and goes on.
TEST_F(ConfigFixture, StartWarnsAboutValuesItCannotUse)
{
    openFile("[Transport]\nPingInterval=3 ; seconds between pings\n");
    ASSERT_NE(app.config, nullptr);
    EXPECT_TRUE(log.contains("Configuration file " + home.file("z.ini") +
                             ", line 2: the value of /Transport/PingInterval is not a whole number"));
    EXPECT_EQ(app.getConfigInt("/Transport/PingInterval", 99), 99);
}

namespace {

// A file of exactly `lines` lines: groups of ten, which the INI reader reads quickly.
std::string fileOfLines(size_t lines)
{
    std::string text;
    for (size_t i = 0; i < lines; ++i)
        text += i % 10 == 0 ? "[G" + std::to_string(i) + "]\n" : "k" + std::to_string(i) + "=1\n";
    return text;
}

}  // namespace

// A write that would take the file past the limits that a start enforces is refused, with
// the reason, and leaves the store and the file as they were: the next start still reads
// the file. Once the client wrote such files and then could not start again.
TEST_F(ConfigFixture, WritePastTheStartLimitsIsRefusedAndStoresNothing)
{
    const std::string path = home.file("z.ini");
    openFile(fileOfLines(ConfigStore::kMaxLines - 2) + "[General]\n");
    ASSERT_NE(app.config, nullptr);
    const std::string full = fileOfLines(ConfigStore::kMaxLines - 2) + "[General]\nA=1\n";

    EXPECT_TRUE(app.writeConfigString("/General/A", "1")) << "the last line the start reads";
    EXPECT_EQ(readWholeFile(path), full);

    const wxString past = wxString::FromUTF8(" configuration file " + path +
                                             " has more than 20000 lines, too many for a configuration");
    const struct {
        const char* name;
        std::function<bool(wxString*)> write;
        const char* key;
    } rows[] = {
        {"a new key", [&](wxString* f) { return app.writeConfigString("/General/B", "2", f); }, "/General/B"},
        {"a new key in a new group", [&](wxString* f) { return app.writeConfigBool("/Fresh/K", true, f); },
         "/Fresh/K"},
        {"new nested groups", [&](wxString* f) { return app.writeConfigString("/General/X/Y/K", "v", f); },
         "/General/X/Y/K"},
        {"a number without flush", [&](wxString* f) { return app.writeConfigLong("/Transport/PingTimeout", 12, false, f); },
         "/Transport/PingTimeout"},
        {"a key that climbs out of its group", [&](wxString* f) { return app.writeConfigString("/General/../Other/K", "v", f); },
         "/General/../Other/K"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        wxString failure;
        EXPECT_FALSE(r.write(&failure));
        EXPECT_EQ(failure, wxString("Cannot store ") + r.key + ": with it" + past);
        EXPECT_TRUE(log.contains(std::string("Cannot store ") + r.key + ": with it"));
        EXPECT_EQ(app.getConfigString(r.key, "absent"), "absent");
        EXPECT_TRUE(app.withConfig([](wxConfigBase* c) { return c->Flush(); }));
        EXPECT_EQ(readWholeFile(path), full) << "the store as it was";
    }

    // A value of a key the file holds, a new one of the same length: still within.
    EXPECT_TRUE(app.writeConfigString("/General/A", "2"));
    wxString failure;
    EXPECT_FALSE(app.writeConfigString("/General/A", wxString('x', ConfigStore::kMaxBytes), &failure));
    EXPECT_TRUE(failure.EndsWith("is larger than 4 MiB, too large for a configuration")) << failure;
    EXPECT_EQ(app.getConfigString("/General/A", ""), "2") << "the old value stays";

    LocalApplication second;
    second.configPath = wxString::FromUTF8(path);
    EXPECT_TRUE(second.initializeAndLoadConfig(&failure)) << failure;
    EXPECT_EQ(second.getConfigString("/General/A", ""), "2");
}

namespace {

// Makes a symbolic link at `at` to `to`, owned by `owner`.
void linkOf(uid_t owner, const std::string& to, const std::string& at)
{
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
}

}  // namespace

// A link another user planted where the configuration was is not followed: the write
// answers an error naming the link and its owner, logged, and the file it points to is
// untouched. A link of root or this user still leads to its target.
TEST_F(ConfigFixture, AnotherUsersLinkIsNeverFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root";
    ASSERT_EQ(mkdir(home.file("rootonly").c_str(), 0700), 0);
    const std::string secret = home.file("rootonly/shadow");
    writeWholeFile(secret, "root:secret:1:\n");
    const std::string path = home.file("z.ini");
    openFile("[General]\nA=1\n");
    ASSERT_NE(app.config, nullptr);

    struct Row {
        const char* name;
        std::vector<std::pair<uid_t, std::string>> chain;  // links from the path on: owner, name
        std::string refused;                                // "" when the write goes through
    };
    const Row rows[] = {
        {"another user's link", {{65534, path}}, path},
        {"root's link to another user's link", {{0, path}, {65534, home.file("middle")}}, home.file("middle")},
        {"root's link", {{0, path}}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        unlink(path.c_str());
        unlink(home.file("middle").c_str());
        for (size_t i = 0; i < r.chain.size(); ++i)
            linkOf(r.chain[i].first, i + 1 < r.chain.size() ? r.chain[i + 1].second : secret, r.chain[i].second);

        wxString failure;
        const bool written = app.writeConfigString("/General/B", r.name, &failure);
        EXPECT_EQ(written, r.refused.empty()) << failure;
        if (!r.refused.empty()) {
            const std::string want = "Cannot write configuration file " + path + ": " + r.refused +
                                     " is a symbolic link of user 65534; only links of root or of this client's "
                                     "user (0) are followed";
            EXPECT_EQ(failure.utf8_string(), want);
            EXPECT_TRUE(log.has(wxLOG_Error, want));
            EXPECT_EQ(readWholeFile(secret), "root:secret:1:\n");
            EXPECT_FALSE(app.configWritable(failure));
            EXPECT_EQ(failure.utf8_string(), want);

            LocalApplication second;
            second.configPath = wxString::FromUTF8(path);
            EXPECT_FALSE(second.initializeAndLoadConfig(&failure)) << "read at a start neither";
            EXPECT_EQ(failure.utf8_string(), "Configuration file " + path + " cannot be read: " + r.refused +
                                                 " is a symbolic link of user 65534; only links of root or of this "
                                                 "client's user (0) are followed");
        } else {
            EXPECT_NE(readWholeFile(secret).find("B=root's link"), std::string::npos) << readWholeFile(secret);
        }
    }
}

// The start warns about a directory another user can change: that user could put a link
// or another file in place of the configuration.
TEST_F(ConfigFixture, StartWarnsAboutADirectoryOthersCanWrite)
{
    for (const mode_t mode : {mode_t(0755), mode_t(0777)}) {
        SCOPED_TRACE(mode);
        const std::string dir = home.file("conf" + std::to_string(mode));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        writeWholeFile(dir + "/z.ini", "[General]\nA=1\n");
        LocalApplication a;
        a.configPath = wxString::FromUTF8(dir + "/z.ini");
        ASSERT_TRUE(a.initializeAndLoadConfig());
        const std::string want = "Configuration directory " + dir + " can be written by every user (owner " +
                                 std::to_string(geteuid()) + ", group " + std::to_string(getegid()) +
                                 ", mode 0777): another user can replace configuration file " + dir + "/z.ini";
        EXPECT_EQ(log.has(wxLOG_Warning, want), mode == 0777);
    }
}

// A link of another user in a directory part of the path is refused as one at its end
// is: at the start, at every write and at the delete of the exit. Another user's directory
// (here with a link it holds to a root-only one) leads no write there.
TEST_F(ConfigFixture, AnotherUsersLinkInADirectoryPartIsNeverFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root";
    const std::string victim = home.file("victim");
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    writeWholeFile(victim + "/z.ini", "[General]\nA=1\n");
    const std::string nob = home.file("nob");
    ASSERT_EQ(mkdir(nob.c_str(), 0755), 0);
    ASSERT_EQ(chown(nob.c_str(), 65534, 65534), 0);
    linkOf(65534, victim, nob + "/d");
    linkOf(0, nob + "/d/z.ini", home.file("rootlink.ini"));
    linkOf(0, "nob/d", home.file("rootdir"));

    const struct {
        const char* name;
        std::string path;
    } rows[] = {
        {"another user's link as a directory", nob + "/d/z.ini"},
        {"root's link to a path through it", home.file("rootlink.ini")},
        {"root's directory link to it", home.file("rootdir/z.ini")},
    };
    const std::string refused = "Configuration file %s cannot be read: " + nob +
                                "/d is a symbolic link of user 65534; only links of root or of this client's user "
                                "(0) are followed";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        LocalApplication a;
        a.configPath = wxString::FromUTF8(r.path);
        wxString failure;
        EXPECT_FALSE(a.initializeAndLoadConfig(&failure));
        EXPECT_EQ(failure, wxString::Format(wxString::FromUTF8(refused), a.configPath));
    }

    // A root directory at the start, swapped for the link while the client runs.
    ASSERT_EQ(mkdir((nob + "/sub").c_str(), 0755), 0);
    writeWholeFile(nob + "/sub/z.ini", "[General]\nA=1\n");
    app.configPath = wxString::FromUTF8(nob + "/sub/z.ini");
    ASSERT_TRUE(app.initializeAndLoadConfig());
    ASSERT_EQ(rename((nob + "/sub").c_str(), (nob + "/old").c_str()), 0);
    linkOf(65534, victim, nob + "/sub");
    wxString failure;
    EXPECT_FALSE(app.writeConfigString("/General/B", "2", &failure));
    EXPECT_EQ(failure.utf8_string(), "Cannot write configuration file " + nob + "/sub/z.ini: " + nob +
                                         "/sub is a symbolic link of user 65534; only links of root or of this "
                                         "client's user (0) are followed");
    EXPECT_FALSE(app.configWritable(failure));
    app.withConfig([](wxConfigBase* c) { return c->DeleteAll(); });
    EXPECT_EQ(readWholeFile(victim + "/z.ini"), "[General]\nA=1\n");
    EXPECT_EQ(namesIn(victim), std::vector<std::string>{"z.ini"});
    EXPECT_EQ(readWholeFile(nob + "/old/z.ini"), "[General]\nA=1\n");
}

// The start warns about every directory on the way from "/", through links too, where
// another user could put something in place of the way on. A sticky directory like /tmp
// does not warn while root or this user owns the entry taken from it.
TEST_F(ConfigFixture, StartWarnsAboutEveryDirectoryOnTheWay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a directory of another user needs root";
    const std::string nob = home.file("nob");
    ASSERT_EQ(mkdir(nob.c_str(), 0755), 0);
    ASSERT_EQ(chown(nob.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir((nob + "/rootdir").c_str(), 0755), 0);
    writeWholeFile(nob + "/rootdir/z.ini", "");
    const std::string sticky = home.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    writeWholeFile(sticky + "/root.ini", "");
    writeWholeFile(sticky + "/other.ini", "");
    ASSERT_EQ(chown((sticky + "/other.ini").c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir((sticky + "/dir").c_str(), 0755), 0);
    writeWholeFile(sticky + "/dir/z.ini", "");
    ASSERT_EQ(symlink((nob + "/rootdir").c_str(), home.file("via").c_str()), 0);

    const std::string nobWarning = "Configuration directory " + nob +
                                   " can be written by its owner, user 65534 (owner 65534, group 65534, mode 0755): "
                                   "another user can replace configuration file ";
    const std::string stickyWarning = "Configuration directory " + sticky +
                                      " can be written by every user (owner 0, group 0, mode 1777): another user can "
                                      "replace configuration file ";
    const struct {
        const char* name;
        std::string path;
        std::string warning;  // "" for none
    } rows[] = {
        {"a root directory inside another user's", nob + "/rootdir/z.ini", nobWarning},
        {"the same through a root link", home.file("via/z.ini"), nobWarning},
        {"root's file in a sticky directory", sticky + "/root.ini", ""},
        {"root's directory in a sticky directory", sticky + "/dir/z.ini", ""},
        {"another user's file in a sticky directory", sticky + "/other.ini", stickyWarning},
        {"a new file in a sticky directory", sticky + "/new.ini", stickyWarning},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<wxString> warnings = ConfigStore::openDirectoryWarnings(wxString::FromUTF8(r.path));
        if (r.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].utf8_string(), r.warning + r.path);
        }
    }
}

namespace {

// `lines` lines: "[Settings]", "K1=v", then groups of ten.
std::string settingsOfLines(size_t lines)
{
    std::string text = "[Settings]\nK1=v\n";
    for (size_t i = 2; i < lines; ++i)
        text += i % 10 == 2 ? "[G" + std::to_string(i) + "]\n" : "k" + std::to_string(i) + "=1\n";
    return text;
}

}  // namespace

// A refused write leaves the store exactly as it was, so the exit's flush writes the file
// only when a write went through, and never past what a start reads. A group the refused
// write or a read made leaves no bare "[General]" behind: the exit never writes a file of
// 20,001 lines that the next start would refuse, nor rewrites a file whose writes were
// all refused.
TEST_F(ConfigFixture, RefusedWritesLeaveNothingForTheExit)
{
    const std::string path = home.file("z.ini");
    for (const size_t lines : {ConfigStore::kMaxLines, ConfigStore::kMaxLines - 1}) {
        SCOPED_TRACE(lines);
        const std::string text = settingsOfLines(lines);
        writeWholeFile(path, text);
        struct timespec old[2] = {{1, 0}, {1, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        const FileId before = idOf(path);
        LocalApplication a;
        a.configPath = wxString::FromUTF8(path);
        ASSERT_TRUE(a.initializeAndLoadConfig());
        // As a start does: a read, then the write of AutoFind (a group and a key).
        EXPECT_EQ(a.getConfigString("/General/Language", "EN-US"), "EN-US");
        EXPECT_FALSE(a.writeConfigBool("/General/AutoFind", false));
        EXPECT_FALSE(a.withConfig([](wxConfigBase* c) { return c->HasGroup("/General"); }));
        EXPECT_FALSE(a.writeConfigLong("/Transport/PingTimeout", 12, false));
        EXPECT_TRUE(a.withConfig([](wxConfigBase* c) { return c->Flush(); })) << "the exit's flush";
        const FileId after = idOf(path);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(after.mtime, 1);

        wxString failure;
        EXPECT_TRUE(a.writeConfigString("/Settings/K1", "w", &failure)) << "a key the file holds: " << failure;
        EXPECT_TRUE(a.withConfig([](wxConfigBase* c) { return c->Flush(); }));
        std::string want = text;
        want.replace(want.find("K1=v"), 4, "K1=w");
        EXPECT_EQ(readWholeFile(path), want);
        LocalApplication next;
        next.configPath = wxString::FromUTF8(path);
        EXPECT_TRUE(next.initializeAndLoadConfig(&failure)) << failure;
    }
}

// A key only the global file holds stays there when a write of it is refused: it is not
// put as a line into the user's file, which would then pass the limits.
TEST_F(ConfigFixture, RefusedWriteOfAGlobalKeyKeepsItGlobal)
{
    const std::string local = home.file("local.ini"), global = home.file("global.ini");
    writeWholeFile(global, "[Extra]\nOnlyGlobal=1\n");
    const std::string text = settingsOfLines(ConfigStore::kMaxLines - 1);
    writeWholeFile(local, text);
    ConfigStore store(wxString::FromUTF8(local), wxString::FromUTF8(text), wxString::FromUTF8(global),
                      "[Extra]\nOnlyGlobal=1\n");
    EXPECT_FALSE(store.Write("/Extra/OnlyGlobal", "2"));
    EXPECT_TRUE(store.writeRefusal().StartsWith("Cannot store /Extra/OnlyGlobal: with it configuration file "))
        << store.writeRefusal();
    EXPECT_EQ(store.Read("/Extra/OnlyGlobal", ""), "1");
    EXPECT_TRUE(store.Write("/Extra/OnlyGlobal", "1")) << "the value it holds changes nothing";
    EXPECT_TRUE(store.Flush());
    EXPECT_EQ(readWholeFile(local), text);
    EXPECT_EQ(readWholeFile(global), "[Extra]\nOnlyGlobal=1\n");
}

// A list of settings is stored whole or not at all: when the limits refuse a later change
// of it, the earlier ones are put back (values, groups they made, the global file's entry
// a removal dropped), since the caller, told the list failed, acts on none of it.
TEST_F(ConfigFixture, RefusedChangeOfAListLeavesTheWholeListUnstored)
{
    const std::string local = home.file("local.ini"), global = home.file("global.ini");
    const std::string globalText = "[AutoShare]\nhub1=1\n";
    writeWholeFile(global, globalText);
    const std::string text = settingsOfLines(ConfigStore::kMaxLines - 3);
    const struct {
        const char* name;
        bool withGlobal;
        LocalApplication::SettingChange first;  // fits
        const char* refused;                    // a new key whose lines go past the limit
        const char* before;                     // what the first key reads; null for nothing
    } rows[] = {
        {"a key the file holds", false, {"/Settings/K1", "w"}, "/A/B/C/D", "v"},
        {"a new key in a group the file holds", false, {"/Settings/K2", "w"}, "/A/B/C", nullptr},
        {"a new key in a new group", false, {"/Fresh/K", "w"}, "/A/B", nullptr},
        {"a new key two new groups deep", false, {"/Fresh/Sub/K", "w"}, "/Settings/K3", nullptr},
        {"a key only the global file holds", true, {"/AutoShare/hub1", "0"}, "/A/B/C", "1"},
        {"a removed key of the global file", true, {"/AutoShare/hub1", "", true}, "/A/B/C/D", "1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        writeWholeFile(local, text);
        LocalApplication a;
        a.config = new ConfigStore(wxString::FromUTF8(local), wxString::FromUTF8(text),
                                   r.withGlobal ? wxString::FromUTF8(global) : wxString(),
                                   r.withGlobal ? wxString::FromUTF8(globalText) : wxString());
        wxString failure;
        EXPECT_FALSE(a.storeSettings({r.first, {r.refused, "x"}}, &failure));
        EXPECT_TRUE(failure.StartsWith(wxString("Cannot store ") + r.refused + ": with it configuration file " +
                                       wxString::FromUTF8(local) + " has more than 20000 lines"))
            << failure;
        EXPECT_TRUE(log.has(wxLOG_Error, std::string(failure.utf8_str()))) << "the store's own record";
        EXPECT_EQ(std::string(a.getConfigString(r.first.key, "<absent>").utf8_str()), r.before ? r.before : "<absent>");
        EXPECT_FALSE(a.withConfig([](wxConfigBase* c) { return c->HasGroup("/Fresh") || c->HasGroup("/A"); }));
        EXPECT_TRUE(a.withConfig([](wxConfigBase* c) { return c->Flush(); }));
        EXPECT_TRUE(readWholeFile(local) == text) << "the file as it was";
    }
}

// A key or group name the INI reader would not read back (a line break in it, from a
// command or a server's name) is refused; a flush never writes such a text, whatever
// changed the store.
TEST_F(ConfigFixture, NoWriteOrFlushMakesATextTheStartRefuses)
{
    const std::string path = home.file("z.ini");
    openFile("[G]\nA=1\n");
    ASSERT_NE(app.config, nullptr);
    const struct {
        const char* name;
        wxString key;
        wxString value;
    } rows[] = {
        {"a line break in a key", "/G/a\nb", "v"},
        {"a line break in a group", "/G\nH/a", "v"},
        {"a carriage return in a key", "/G/a\rb", "v"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        wxString failure;
        EXPECT_FALSE(app.writeConfigString(r.key, r.value, &failure));
        EXPECT_TRUE(failure.StartsWith("Cannot store " + r.key + ": with it configuration file " +
                                       wxString::FromUTF8(path) + " cannot be parsed, line "))
            << failure;
        EXPECT_EQ(readWholeFile(path), "[G]\nA=1\n");
    }
    wxString failure;
    EXPECT_TRUE(app.writeConfigString("/G/B", "a\nvalue\twith \"breaks\"", &failure)) << failure;
    EXPECT_TRUE(app.writeConfigString("/G/C", wxString::FromUTF8("B\xc3\xbcro [x] = ; #"), &failure)) << failure;

    const std::string good = readWholeFile(path);
    EXPECT_TRUE(app.withConfig([](wxConfigBase* c) {
        c->SetPath("/G");
        const bool renamed = c->RenameEntry("A", "a\nb");
        c->SetPath("/");
        return renamed;
    }));
    EXPECT_FALSE(app.withConfig([](wxConfigBase* c) { return c->Flush(); }));
    EXPECT_TRUE(log.contains("Cannot write configuration file " + path +
                             ": with the changes it cannot be parsed, line "));
    EXPECT_EQ(readWholeFile(path), good);
    EXPECT_TRUE(ConfigStore::checkFile(wxString::FromUTF8(path), false, failure)) << failure;
}

// The lines a plain write adds are counted before it is made, so a write near the line
// limit needs no trial on a copy; the count is the one the write then really adds, or
// unknown (-1) where the store's lines cannot be seen: a group held without its line.
TEST(ConfigStoreLines, CountedLinesAreTheLinesTheWriteAdds)
{
    TempDir dir;
    const struct {
        const char* name;
        const char* text;
        const char* path;  // the store's group before the write
        const char* key;
        int counted;
        int added;
    } rows[] = {
        {"a key the file holds", "[G]\nA=1\n", "/", "/G/A", 0, 0},
        {"a new key in a group the file holds", "[G]\nA=1\n", "/", "/G/B", 1, 1},
        {"a new key in a new group", "[G]\nA=1\n", "/", "/H/K", 2, 2},
        {"a new key two new groups deep", "[G]\nA=1\n", "/", "/H/I/K", 3, 3},
        {"a new key below a group the file holds", "[G]\nA=1\n", "/", "/G/I/K", 2, 2},
        {"a root-level key", "[G]\nA=1\n", "/", "/R", 1, 1},
        {"a root-level key in an empty file", "", "/", "/R", 1, 1},
        {"a relative key in the current group", "[G]\nA=1\n", "/G", "C", 1, 1},
        {"a relative key in a new group", "[G]\nA=1\n", "/G", "I/K", 2, 2},
        {"a relative key climbing out", "[G]\nA=1\n", "/G", "../H/K", 2, 2},
        {"a relative key the file holds", "[G]\nA=1\n", "/G", "A", 0, 0},
        {"an empty group the file holds", "[G]\n[E]\n", "/", "/E/K", 1, 1},
        {"a group held only by its subgroup", "[A/B]\nx=1\n", "/", "/A/K", -1, 2},
        {"a new group beside a subgroup", "[A/B]\nx=1\n", "/", "/A/C/K", -1, 2},
        {"a group line spelt otherwise", "[G] ; note\nA=1\n", "/", "/G/B", -1, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        writeWholeFile(dir.file("c.ini"), r.text);
        ConfigStore store(wxString::FromUTF8(dir.file("c.ini")), wxString::FromUTF8(r.text), "", "");
        store.SetPath(r.path);
        EXPECT_EQ(store.linesAdded(r.key), r.counted);
        const std::string text = r.text;
        ASSERT_TRUE(store.Write(r.key, "v"));
        ASSERT_TRUE(store.Flush());
        const std::string after = readWholeFile(dir.file("c.ini"));
        EXPECT_EQ(int(std::count(after.begin(), after.end(), '\n') - std::count(text.begin(), text.end(), '\n')),
                  r.added)
            << after;
    }
    // A group a path set made has no line until it holds something.
    writeWholeFile(dir.file("c.ini"), "[G]\nA=1\n");
    ConfigStore store(wxString::FromUTF8(dir.file("c.ini")), "[G]\nA=1\n", "", "");
    store.SetPath("/P");
    store.SetPath("/");
    EXPECT_EQ(store.linesAdded("/P/K"), -1);
}

// A write to a file at the line limit costs about as much as writing the file once, not
// a trial on a copy of the whole store, which would take longer than a command may take
// in the sanitizer build.
TEST(ConfigStoreLines, WritesAtTheLineLimitAreQuick)
{
    TempDir dir;
    const std::string path = dir.file("c.ini");
    std::string text = settingsOfLines(ConfigStore::kMaxLines);
    writeWholeFile(path, text);
    ConfigStore store(wxString::FromUTF8(path), wxString::FromUTF8(text), "", "");
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const int writes = 10;
    for (int i = 0; i < writes; ++i) {
        EXPECT_FALSE(store.Write("/General/New", "x"));
        EXPECT_TRUE(store.Write("/Settings/K1", wxString::Format("w%d", i)));
    }
    EXPECT_TRUE(store.Flush());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d writes and a flush at %zu lines: %.3f s\n", 2 * writes, ConfigStore::kMaxLines, seconds);
    // Generous for a loaded machine; one write took over 30 s before.
    EXPECT_LT(seconds, 20.0);
    EXPECT_TRUE(log.contains("Cannot store /General/New: with it configuration file " + path +
                             " has more than 20000 lines, too many for a configuration"));
    text.replace(text.find("K1=v"), 4, "K1=w9");
    EXPECT_EQ(readWholeFile(path), text);
}

namespace {

// The system call the thread `tid` of this process is blocked in, as /proc shows it
// ("1 0x2 ..." for a write to descriptor 2); "" when it cannot be read.
std::string blockedCall(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.get() >= 0)
        WholeFile::readAll(fd.get(), text);
    return text;
}

}  // namespace

// The store holds the text the start checked, read through the descriptor the walk
// opened: a file swapped for another after the check is never read. A second read by its
// path would let another user who swaps it for a link in their own directory make a root
// client load a root-only file. Here the swap happens while the
// start is held writing its first warning to standard error (a full pipe).
TEST_F(ConfigFixture, StoreHoldsTheTextTheStartChecked)
{
    const std::string path = home.file("z.ini"), other = home.file("other.ini");
    writeWholeFile(path, "[General]\nAutoRefreshLookupPeriod=abc\nSecret=checked\n");
    writeWholeFile(other, "[General]\nSecret=swapped\n");
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd reader(p[0]), writer(p[1]);
    while (write(writer.get(), "x", 1) == 1) {
    }
    ASSERT_EQ(fcntl(writer.get(), F_SETFL, 0), 0);
    fflush(stderr);
    UniqueFd savedStderr(dup(2));
    ASSERT_EQ(dup2(writer.get(), 2), 2);

    LocalApplication a;
    a.configPath = wxString::FromUTF8(path);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool loaded = false;
    std::thread start([&] {
        tid = pid_t(syscall(SYS_gettid));
        loaded = a.initializeAndLoadConfig();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool held = false;
    while (!held && !done && std::chrono::steady_clock::now() < deadline) {
        held = tid != 0 && blockedCall(tid).rfind("1 0x2 ", 0) == 0;
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (held) {
        EXPECT_EQ(rename(other.c_str(), path.c_str()), 0);
    }
    char buf[4096];
    while (!done) {
        if (read(reader.get(), buf, sizeof buf) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    start.join();
    dup2(savedStderr.get(), 2);
    if (!held)
        GTEST_SKIP() << "/proc does not show where the start waits";
    ASSERT_TRUE(loaded);
    EXPECT_EQ(a.getConfigString("/General/Secret", ""), "checked");
}

// The global file's entries come from the text its check read too, beneath the user's.
TEST(ConfigStoreTexts, BothFilesComeFromTheirCheckedTexts)
{
    TempDir d;
    const std::string local = d.file("local.ini"), global = d.file("global.ini");
    writeWholeFile(local, "[General]\nA=file\n");
    writeWholeFile(global, "[General]\nB=file\n");
    ConfigStore store(wxString::FromUTF8(local), "[General]\nA=local\nC=local\n", wxString::FromUTF8(global),
                      "[General]\nB=global\nC=global\n");
    EXPECT_EQ(store.Read("/General/A", ""), "local");
    EXPECT_EQ(store.Read("/General/B", ""), "global");
    EXPECT_EQ(store.Read("/General/C", ""), "local") << "the user's file above the global one";
    EXPECT_EQ(store.ReadLong("/General/B", 5), 5) << "not a number";
    store.SetPath("/General");
    EXPECT_EQ(store.Read("B", ""), "global") << "a relative key";
    store.SetPath("/");
    EXPECT_TRUE(store.Write("/General/D", "written"));
    EXPECT_TRUE(store.Flush());
    EXPECT_EQ(readWholeFile(local), "[General]\nA=local\nC=local\nD=written\n");
    EXPECT_TRUE(store.DeleteEntry("/General/B", false));
    EXPECT_EQ(store.Read("/General/B", "gone"), "gone");
    EXPECT_TRUE(store.Flush());
    EXPECT_EQ(readWholeFile(global), "[General]\nB=file\n");
}

// An administrator's lock: an entry the global file writes with '!' is read from there
// whatever the user's file holds (which keeps its line, with a warning naming it), and a
// write of another value, a delete or a group's delete changes nothing.
TEST(ConfigStoreTexts, GlobalFileLocksHold)
{
    TempDir d;
    const std::string local = d.file("local.ini"), global = d.file("zkcl.ini");
    const std::string localText = "[General]\nreverselookupport=9999\n[AutoShare]\nhub2.260.7531=0\n";
    writeWholeFile(local, localText);
    LogCapture log;
    ConfigStore store(wxString::FromUTF8(local), wxString::FromUTF8(localText), wxString::FromUTF8(global),
                      "[General]\n!ReverseLookupPort=1234\nOpen=1\n!Path=$HOME/ca\n[AutoShare]\n!hub2.260.7531=1\n");
    const std::vector<wxString> want = {
        wxString::FromUTF8("Configuration file " + local + ", line 2: value for immutable key 'reverselookupport' "
                           "ignored: configuration file " + global + " holds it with '!'"),
        wxString::FromUTF8("Configuration file " + local + ", line 4: value for immutable key 'hub2.260.7531' "
                           "ignored: configuration file " + global + " holds it with '!'")};
    EXPECT_EQ(store.warnings(), want);
    EXPECT_EQ(store.ReadLong("/General/ReverseLookupPort", 0), 1234);
    EXPECT_EQ(store.Read("/AutoShare/hub2.260.7531", ""), "1");
    EXPECT_EQ(store.Read("/General/Path", ""), wxString::FromUTF8(std::string(getenv("HOME")) + "/ca"));

    EXPECT_FALSE(store.Write("/General/ReverseLookupPort", 5555L));
    EXPECT_EQ(store.writeRefusal(), wxString::FromUTF8("Cannot store /General/ReverseLookupPort: attempt to change "
                                                       "immutable key 'ReverseLookupPort' ignored, configuration file " +
                                                       global + " holds it with '!'"));
    EXPECT_TRUE(log.contains(store.writeRefusal().utf8_string()));
    store.SetPath("/General");
    EXPECT_FALSE(store.Write("reverseLOOKUPport", "5555")) << "a relative key in any case";
    EXPECT_EQ(store.ReadLong("ReverseLookupPort", 0), 1234);
    store.SetPath("/");
    EXPECT_TRUE(store.Write("/General/ReverseLookupPort", 1234L)) << "the value it holds changes nothing";
    EXPECT_TRUE(store.writeRefusal().empty());
    EXPECT_TRUE(store.DeleteEntry("/General/ReverseLookupPort"));
    EXPECT_TRUE(store.DeleteGroup("/AutoShare"));
    EXPECT_EQ(store.ReadLong("/General/ReverseLookupPort", 0), 1234);
    EXPECT_EQ(store.Read("/AutoShare/hub2.260.7531", ""), "1");
    EXPECT_FALSE(store.Write("/AutoShare/hub2.260.7531", "0"));

    EXPECT_TRUE(store.Write("/General/Open", "2")) << "an entry without '!' is the user's to change";
    EXPECT_EQ(store.Read("/General/Open", ""), "2");
    EXPECT_TRUE(store.Flush());
    EXPECT_EQ(readWholeFile(local), "[General]\nOpen=2\n");
}

// What a command checks before it acts: the refusal a write (or a delete) of a locked
// entry would get, without writing or logging anything.
TEST(ConfigStoreTexts, LockRefusalIsTheWritesRefusalWithoutTheWrite)
{
    TempDir d;
    const std::string local = d.file("local.ini"), global = d.file("zkcl.ini");
    LogCapture log;
    ConfigStore store(wxString::FromUTF8(local), "", wxString::FromUTF8(global),
                      "[General]\n!ReverseLookup=0\nOpen=1\n[AutoShare]\n!All=1\n!hub=0\n");
    const wxString zero = "0", one = "1";
    const wxString refusedReverse = wxString::FromUTF8(
        "Cannot store /General/ReverseLookup: attempt to change immutable key 'ReverseLookup' ignored, "
        "configuration file " + global + " holds it with '!'");
    struct Case {
        const char* key;
        const wxString* value;  // null: a delete
        wxString refusal;
    } cases[] = {
        {"/General/ReverseLookup", &one, refusedReverse},
        {"/General/ReverseLookup", &zero, ""},  // the value it holds
        {"/General/ReverseLookup", nullptr, refusedReverse},
        {"/General/Open", &zero, ""},  // no '!'
        {"/General/Missing", &one, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.lockRefusal(c.key, c.value), c.refusal);
        EXPECT_EQ(store.isLocked(c.key), !wxString(c.key).EndsWith("Open") && !wxString(c.key).EndsWith("Missing"));
    }
    EXPECT_FALSE(store.Write("/General/ReverseLookup", "1"));
    EXPECT_EQ(store.writeRefusal(), refusedReverse) << "the same text as the write's";
    const std::vector<std::pair<wxString, wxString>> locked = {{"/AutoShare/All", "1"}, {"/AutoShare/hub", "0"}};
    EXPECT_EQ(store.lockedEntries("/AutoShare"), locked);
    EXPECT_TRUE(store.lockedEntries("/Settings").empty());
    EXPECT_FALSE(store.HasGroup("/Settings")) << "looking creates no group";
}

// Empty lines of the text are kept by a rewrite, in their places: the framework's reader
// of a text drops them.
TEST(ConfigStoreTexts, EmptyLinesAreKept)
{
    TempDir d;
    const std::string path = d.file("c.ini");
    const char* const texts[] = {"\n[A]\nx=1\n\n\n[B]\n\ny=2\n", "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n", "[A]\nx=1\n\n"};
    const char* const wants[] = {"\n[A]\nx=1\nz=3\n\n\n[B]\n\ny=2\n", "[A]\nx=1\nz=3\n\n[B]\ny=2\n", "[A]\nx=1\nz=3\n\n"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(texts[i]);
        ConfigStore store(wxString::FromUTF8(path), wxString::FromUTF8(texts[i]), "", "");
        EXPECT_TRUE(store.Write("/A/z", "3"));
        EXPECT_TRUE(store.Flush());
        EXPECT_EQ(readWholeFile(path), wants[i]);
    }
}

// A name the framework refuses (an entry starting with '!', the global file's mark of a
// lock) is refused with the framework's own record, also for a value that is tried on a
// copy first, whose records are kept quiet; the store and its file stay as they were.
TEST(ConfigStoreTexts, NameTheFrameworkRefusesIsRefusedWithItsRecord)
{
    TempDir d;
    const std::string path = d.file("c.ini");
    const struct {
        const char* name;
        const char* value;
    } rows[] = {
        {"a plain value", "v"},
        {"a value with a line break, tried on a copy", "a\nb"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        writeWholeFile(path, "[G]\nA=1\n");
        ConfigStore store(wxString::FromUTF8(path), "[G]\nA=1\n", "", "");
        LogCapture log;
        EXPECT_FALSE(store.Write("/G/!x", r.value));
        EXPECT_TRUE(log.has(wxLOG_Error, "Config entry name cannot start with '!'."));
        EXPECT_EQ(log.countContaining("cannot start with"), 1u);
        EXPECT_TRUE(store.Flush());
        EXPECT_EQ(readWholeFile(path), "[G]\nA=1\n");
    }
}
