#include "control/AddressForms.h"
#include "control/CommandText.h"

#include <gtest/gtest.h>

#include <string>

namespace {
const std::vector<AddressForms::ServerName> kServers = {
    {7, "qnap"},
    {9, "hub.lab.example"},
    {11, "QNAP"},  // a second server of the same name: the first in order wins
};
}

TEST(AddressForms, DeviceAddresses)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint16_t connectionId;
    } cases[] = {
        {"qnap.114", true, 114, 7},
        {"QNAP.114", true, 114, 7},                   // host matched ignoring case
        {"hub.lab.example.3", true, 3, 9},            // split at the last dot
        {"hub.lab.example. 3", true, 3, 9},           // leading blank tolerated in the number
        {"hub.lab.example.4294967299", true, 3, 9},   // low 32 bits
        {"qnap .1", false, 0, 0},                     // trailing blank in the host
        {" qnap.1", false, 0, 0},                     // leading blank too
        {"other.1", false, 0, 0},
        {"qnap.", false, 0, 0},
        {"qnap.1a", false, 0, 0},
        {"qnap.abc", false, 0, 0},
        {"4294967299", true, 3, 1},                   // connection 1, address 3
        {"3", true, 3, 0},
        {"18446744073709551615", true, 0xffffffffu, 0xffff},  // bits above 47 ignored
        {"12x", false, 0, 0},
        {"", false, 0, 0},
        {"+", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t address = 0;
        uint16_t id = 0;
        EXPECT_EQ(AddressForms::parseAddress(c.text, kServers, address, id), c.ok);
        if (c.ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(id, c.connectionId);
        }
    }
}

TEST(AddressForms, HostAndPort)
{
    struct Case {
        const char* text;
        const char* host;
        int32_t port;
    } cases[] = {
        {"hub", "hub", 17602},
        {"  hub:1234 \n", "hub", 1234},
        {"hub:abc", "hub", 0},
        {"hub: 12x", "hub", 12},
        {"[fe80::1]:99", "[fe80::1]", 99},
        {"[fe80::1]", "[fe80::1]", 17602},
        {"fe80::1", "fe80::1", 17602},       // bare IPv6 taken whole
        {"10.0.0.1:17603", "10.0.0.1", 17603},
        {"[fe80::1]:", "[fe80::1]", 0},      // a colon after the bracket with no digits
        {"a]b:c:5", "a]b:c", 5},             // after a bracket the last colon counts
        {"a:b]", "a:b]", 17602},             // a colon before the bracket is the host's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        wxString host;
        int32_t port = -1;
        AddressForms::parseHostPort(c.text, host, port);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

// The one split that every host:port reader shares; each reader keeps its own meaning
// for a missing colon and for the port text.
TEST(AddressForms, SplitAtLastColon)
{
    struct Case {
        const char* text;
        bool hasColon;
        const char* host;
        const char* port;
    } cases[] = {
        {"hub:1234", true, "hub", "1234"},
        {"hub", false, "", ""},
        {"", false, "", ""},
        {"hub:", true, "hub", ""},
        {":80", true, "", "80"},
        {"fe80::1:99", true, "fe80::1", "99"},  // the last colon, not the first
        {" hub : 7 ", true, " hub ", " 7 "},    // nothing trimmed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const AddressForms::HostPortText s = AddressForms::splitAtLastColon(c.text);
        EXPECT_EQ(s.hasColon, c.hasColon);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
    }
}

TEST(AddressForms, WaypostAddresses)
{
    struct Case {
        const char* text;
        bool waypost;
    } cases[] = {
        {"abcdefghij-klmnopqrst", true},          // 21
        {"abcdefghij-klmnopqrstuvwxyz12", true},  // 29
        {"abcdefghij-klmnopqrs", false},          // 20
        {"abcdefghij-klmnopqrstuvwxyz123", false},// 30
        {"abcdefghij-klmnop-rstu", false},        // two dashes: a host
        {"abcdefghijklmnopqrstu", false},         // no dash
        {"abcdefghij-klmnopq.stu", false},
        {"abcdefghij-klmnopq:stu", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AddressForms::isWaypostAddress(c.text), c.waypost);
    }
}

TEST(AddressForms, PrintedFormIsAcceptedBack)
{
    EXPECT_EQ(AddressForms::format("", 1, 3), "4294967299");
    EXPECT_EQ(AddressForms::format("hub.lab.example", 9, 5), "hub.lab.example.5");
    for (const wxString& printed : {AddressForms::format("", 1, 3), AddressForms::format("hub.lab.example", 9, 5)}) {
        uint32_t address = 0;
        uint16_t id = 0;
        EXPECT_TRUE(AddressForms::parseAddress(printed, kServers, address, id)) << printed;
    }
}

TEST(CommandText, Fields)
{
    CommandText c = CommandText::parse("  use ,qnap.1, pw ,x,y,z\n");
    EXPECT_EQ(c.name, "USE");
    EXPECT_EQ(c.field2, "qnap.1");
    EXPECT_EQ(c.field3, " pw ");
    EXPECT_EQ(c.field4, "x");
    EXPECT_EQ(c.afterSecondComma, " pw ,x,y,z");

    EXPECT_EQ(CommandText::split("a,,b").size(), 3u);
    EXPECT_EQ(CommandText::split("a,b,").size(), 2u);   // a final comma adds no field
    EXPECT_EQ(CommandText::split("a,b,,").size(), 3u);
    EXPECT_EQ(CommandText::split("").size(), 1u);
}

// Line breaks only at the end close the one line; any before more text make a request of
// several lines, which the FIFO cannot carry whole.
TEST(CommandText, LineBreakBeforeMoreText)
{
    const struct {
        std::string bytes;
        bool several;
    } rows[] = {
        {"LIST", false},           {"LIST\n", false},         {"LIST\r\n", false},
        {"LIST\n\n\r\n", false},   {"A,b\rc", false},         {"A,line1\nline2", true},
        {"LIST\nEXIT\n", true},    {"\nLIST", true},          {"A\r\n\r\nB", true},
        {std::string("A\n\0", 3), true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CommandText::holdsLineBreak(r.bytes.data(), r.bytes.size()), r.several) << r.bytes;
}
