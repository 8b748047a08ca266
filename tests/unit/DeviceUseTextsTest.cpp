// Custom-event texts and the debug-mode log extract: pure functions as tables, and the
// extract file written past a planted link.
#include "deviceuse/CustomEventText.h"
#include "deviceuse/DebugLogExtract.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a fixed device so that only the serial varies per case. The cases expect vendor 0x1a2b
// and product 0x00ff as four lowercase hex digits each ("1a2b", "00ff") and address 7 in decimal.
CustomEventText::Device sample(const wxString& serial)
{
    CustomEventText::Device d;
    d.idVendor = 0x1a2b;
    d.idProduct = 0x00ff;
    d.address = 7;
    d.serverSerial = serial;
    return d;
}

// Reads the whole file byte for byte. Binary mode keeps each "\n" as written, so the result
// compares exactly with the expected strings.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(CustomEventText, PlaceholdersPerKind)
{
    struct Case {
        const char* text;
        const char* serial;
        const char* hook;    // as a hook definition
        const char* server;  // as a custom event for the server
    } cases[] = {
        {"onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$.$ADDRESS$.$SERVER_SERIAL$=run $SERVER_SERIAL$ $ADDRESS$", "S1",
         "onClientAfterBind.1a2b.00ff.7.S1=run 'S1' 7", nullptr},
        // in the key the serial is key-encoded, in the command one quoted word
        {"onClientBeforeBind.$SERVER_SERIAL$=x $SERVER_SERIAL$", "../a'b", "onClientBeforeBind.%2E%2E%2Fa'b=x '../a'\\''b'",
         nullptr},
        // an "=" inside the serial cannot move the border between key and command
        {"onClientAfterUnbind.$SERVER_SERIAL$=y", "a=touch x;", "onClientAfterUnbind.a%3Dtouch x;=y", nullptr},
        {"ONCLIENTX", "s", "ONCLIENTX", nullptr},
        {"led $VENDOR_ID$:$PRODUCT_ID$ $ADDRESS$ $SERVER_SERIAL$", "s", nullptr, "led 1a2b:00ff $ADDRESS$ $SERVER_SERIAL$"},
        {"$vendor_id$", "s", nullptr, "$vendor_id$"},
    };
    // A null `hook` means the text must not count as a hook definition. A null `server` skips the
    // server check. Serial handling in hook definitions: the key part gets key-encoding (for
    // example "../a'b" becomes "%2E%2E%2Fa'b") and the command part gets one quoted word. For
    // server events the table shows only vendor and product being replaced, with $ADDRESS$,
    // $SERVER_SERIAL$ and lowercase placeholders kept literally.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CustomEventText::isHookDefinition(c.text), c.hook != nullptr);
        if (c.hook) {
            EXPECT_EQ(CustomEventText::hookDefinition(c.text, sample(c.serial)), c.hook);
        }
        if (c.server) {
            EXPECT_EQ(CustomEventText::serverEvent(c.text, sample(c.serial)), c.server);
        }
    }
    // The hook prefix is recognised without regard to case.
    EXPECT_TRUE(CustomEventText::isHookDefinition("onclientafterbind.x=1"));
}

TEST(CustomEventText, QuoteShellWord)
{
    // Each embedded quote becomes '\'' (close the quote, an escaped quote, reopen), so "it's"
    // gives 'it' + \' + 's'. An empty input still yields '' so it stays one shell word.
    EXPECT_EQ(CustomEventText::quoteShellWord(""), "''");
    EXPECT_EQ(CustomEventText::quoteShellWord("a b"), "'a b'");
    EXPECT_EQ(CustomEventText::quoteShellWord("it's"), "'it'\\''s'");
    EXPECT_EQ(CustomEventText::quoteShellWord("''"), "''\\'''\\'''");
}

TEST(DebugLogExtract, LineRanges)
{
    struct Case {
        const char* name;
        const char* marker;
        std::vector<const char*> lines;
        std::vector<bool> taken;
    } cases[] = {
        {"one period", "123", {"a", "on 123, 1", "b", "off 123, 0", "c"}, {false, true, true, true, false}},
        {"no end: to the end", "123", {"on 123, 1", "b", "c"}, {true, true, true}},
        {"another marker ignored", "123", {"on 999, 1", "on 123, 1", "off 999, 0", "off 123, 0"},
         {false, true, true, true}},
        {"a later start opens again", "5", {"5, 1", "5, 0", "x", "5, 1", "y"}, {true, true, false, true, true}},
        {"end before start", "5", {"5, 0", "5, 1"}, {false, true}},
        {"empty marker", "", {"n, 1", "m", "k, 0", "z"}, {true, true, true, false}},
    };
    // One filter sees all lines of a case in order, because whether a line is taken depends on
    // earlier lines. Per the table, a line with "<marker>, 1" opens a period, lines up to and
    // including "<marker>, 0" are taken, and an unclosed period runs to the end. For "5, 1","5,
    // 0","x","5, 1","y" this gives true,true,false,true,true.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLogExtract filter(c.marker);
        std::vector<bool> taken;
        for (const char* line : c.lines)
            taken.push_back(filter.take(line));
        EXPECT_EQ(taken, c.taken);
    }
}

TEST(DebugLogExtract, ReplacesAPlantedLinkNotItsTarget)
{
    // A symlink is planted at the output path, pointing at `target`. The checks require
    // extractFile to replace the link with a new regular file of mode 0644 holding only the lines
    // from the "on 42, 1" line to the "off 42, 0" line. The target must keep "precious\n".
    TempDir dir;
    const std::string log = dir.file("syslog"), out = dir.file("extract.log"), target = dir.file("victim");
    writeWholeFile(log, "x\nzkcl debug on 42, 1\nusb\nzkcl debug off 42, 0\ny\n");
    writeWholeFile(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
    ASSERT_EQ(DebugLogExtract::extractFile(log, out, "42"), 0);
    EXPECT_EQ(readFile(target), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(readFile(out), "zkcl debug on 42, 1\nusb\nzkcl debug off 42, 0\n");

    // A missing input returns ENOENT, and the extract from the previous call stays as it was.
    EXPECT_EQ(DebugLogExtract::extractFile(dir.file("missing"), out, "42"), ENOENT);
    EXPECT_EQ(readFile(out), "zkcl debug on 42, 1\nusb\nzkcl debug off 42, 0\n");  // untouched on failure
}
