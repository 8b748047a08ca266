#include "app/ConfigStore.h"
#include "app/LocalApplication.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <wx/stdpaths.h>
#include <wx/filename.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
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
