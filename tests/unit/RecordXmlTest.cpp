// XML form of the records: exact lines written, lenient reading, failures, round trips.
#include "records/AddressConnIdStringPayload.h"
#include "records/HostPortPayload.h"
#include "records/IgnoreDevicePayload.h"
#include "records/QualifiedAddressPayload.h"
#include "records/RecordXmlReader.h"
#include "records/RenameServerPayload.h"
#include "records/ReversePayload.h"
#include "records/SetDeviceNicknamePayload.h"
#include "records/StringPayload.h"
#include "records/ToggleAutoUsePayload.h"
#include "records/ToggleWaypostPayload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {
// Converts a wxString to its UTF-8 bytes as a std::string, so expected lines can be compared byte
// for byte with narrow literals. The length comes from the buffer rather than from a terminator,
// so the comparison covers every byte the conversion produced.
std::string utf8(const wxString& s)
{
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}
}

// The event id is passed to serialize rather than stored in the record, and it is written first.
// The record's fields follow it, and the line ends with "/>" and a newline.
TEST(RecordXmlWrite, ExampleLine)
{
    QualifiedAddressPayload p;
    p.address = 5;
    p.connectionId = 1;
    EXPECT_EQ(utf8(p.serialize(58)), "<QualifiedAddressPayload eventId=\"58\" address=\"5\" connectionId=\"1\"/>\n");
}

// Every class, to pin element names and attribute order (Waypost puts serverSerial first).
TEST(RecordXmlWrite, EveryClassInItsAttributeOrder)
{
    SetDeviceNicknamePayload nick;
    // 4294967295 is the largest uint32_t value, and 0x1234 comes out as 4660, which shows that
    // numbers are written in decimal whatever their source form.
    nick.address = 4294967295u;
    nick.connectionId = 2;
    nick.idVendor = 0x1234;
    nick.idProduct = 65535;
    nick.deviceSerial = "S1";
    nick.nickname = "n";
    RenameServerPayload ren;
    ren.serverSerial = "S";
    ren.serverName = "new";
    IgnoreDevicePayload ign;
    ign.idVendor = 1;
    ign.idProduct = 2;
    ign.connectionId = 3;
    ign.deviceSerial = "D";
    ign.qualifyBySerial = true;
    ToggleAutoUsePayload tog;
    tog.serverSerial = "S";
    tog.serverName = "N";
    tog.serverInterfaceName = "I";
    tog.idProduct = 5;
    tog.idVendor = 6;
    tog.address = 7;
    tog.connectionId = 8;
    tog.state = 3;
    ReversePayload rev;
    rev.serverSerial = "S";
    rev.clientHost = "h";
    rev.clientPort = -1;
    HostPortPayload hp;
    hp.host = "10.0.0.1";
    hp.port = 32032;
    // The constructor takes address, connectionId and string in that order, as the expected line
    // address="9" connectionId="10" string="txt" shows.
    AddressConnIdStringPayload acs(9, 10, "txt");
    StringPayload sp;
    sp.string = "all";
    ToggleWaypostPayload wp;
    wp.on = true;
    wp.serverSerial = "S";

    // Each record is held through a const reference to the base class, yet each expected line
    // names its own class. So serialize must take the element name and attributes from the
    // object's actual type.
    struct Case {
        const SerializablePayload& rec;
        int id;
        const char* line;
    } cases[] = {
        {sp, -3, "<StringPayload eventId=\"-3\" string=\"all\"/>\n"},
        {nick, 25, "<SetDeviceNicknamePayload eventId=\"25\" address=\"4294967295\" connectionId=\"2\" "
                   "idVendor=\"4660\" idProduct=\"65535\" deviceSerial=\"S1\" nickname=\"n\"/>\n"},
        {ren, 18, "<RenameServerPayload eventId=\"18\" serverSerial=\"S\" serverName=\"new\"/>\n"},
        {ign, 0, "<IgnoreDevicePayload eventId=\"0\" idVendor=\"1\" idProduct=\"2\" connectionId=\"3\" "
                 "deviceSerial=\"D\" qualifyBySerial=\"true\"/>\n"},
        {tog, 1, "<ToggleAutoUsePayload eventId=\"1\" serverSerial=\"S\" serverName=\"N\" serverInterfaceName=\"I\" "
                 "idProduct=\"5\" idVendor=\"6\" address=\"7\" connectionId=\"8\" state=\"3\"/>\n"},
        {rev, 2, "<ReversePayload eventId=\"2\" serverSerial=\"S\" clientHost=\"h\" clientPort=\"-1\"/>\n"},
        {hp, 21, "<HostPortPayload eventId=\"21\" host=\"10.0.0.1\" port=\"32032\"/>\n"},
        {acs, 2, "<AddressConnIdStringPayload eventId=\"2\" address=\"9\" connectionId=\"10\" string=\"txt\"/>\n"},
        {wp, 95, "<ToggleWaypostPayload eventId=\"95\" serverSerial=\"S\" on=\"true\"/>\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(c.rec.serialize(c.id)), c.line);
}

TEST(RecordXmlWrite, EntitiesInValuesAndLineBreaksUnchanged)
{
    HostPortPayload p;
    p.host = "a&b\"c";
    const wxString line = p.serialize(21);
    // The & and double quote in the host are escaped as entities. The port was never set and is
    // written as 0.
    EXPECT_EQ(utf8(line), "<HostPortPayload eventId=\"21\" host=\"a&amp;b&quot;c\" port=\"0\"/>\n");
    HostPortPayload back;
    ASSERT_TRUE(back.deserialize(line));
    EXPECT_EQ(back.host, "a&b\"c");

    StringPayload s;
    s.string = "<x y='1'>\nnext";
    // The quote, apostrophe and angle brackets are escaped, but the newline stays raw inside the
    // attribute. The read-back check below shows the reader returns it unchanged rather than
    // turning it into a space.
    EXPECT_EQ(utf8(s.serialize(1)), "<StringPayload eventId=\"1\" string=\"&lt;x y=&apos;1&apos;&gt;\nnext\"/>\n");
    StringPayload sBack;
    ASSERT_TRUE(sBack.deserialize(s.serialize(1)));
    EXPECT_EQ(sBack.string, s.string);
}

TEST(RecordXmlWrite, NonAsciiTextTravelsAsUtf8)
{
    StringPayload p;
    p.string = wxString::FromUTF8("Ger\xC3\xA4t \xE2\x98\x83 \xE6\x97\xA5\xE6\x9C\xAC");
    const wxString line = p.serialize(23);
    // Multi-byte characters appear as their raw UTF-8 bytes in the line, not as numeric character
    // references.
    EXPECT_EQ(utf8(line), "<StringPayload eventId=\"23\" string=\"Ger\xC3\xA4t \xE2\x98\x83 \xE6\x97\xA5\xE6\x9C\xAC\"/>\n");
    StringPayload back;
    ASSERT_TRUE(back.deserialize(line));
    EXPECT_EQ(back.string, p.string);
}

TEST(RecordXmlWrite, TextWithoutUtf8FormIsWrittenEmpty)
{
    // 0xD800 on its own has no UTF-8 form. The whole string is written empty, not just the bad
    // unit dropped, since "ab" does not appear in the expected line.
    const wchar_t loneSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    AddressConnIdStringPayload p(1, 2, wxString(loneSurrogate));
    EXPECT_EQ(utf8(p.serialize(2)),
              "<AddressConnIdStringPayload eventId=\"2\" address=\"1\" connectionId=\"2\" string=\"\"/>\n");
}

// Reading keeps the leading digits and ignores the rest, so "12abc" gives 12. Values wrap to the
// field's width: 65537 into 16 bits gives 1, 4294967301 into 32 bits gives 5, and -1 gives the
// type's maximum. Leading spaces, tabs and newlines and one plus sign are skipped. Empty or
// non-numeric text, and "- 1" or "--1", give 0.
TEST(RecordXmlRead, NumberConversions)
{
    struct Case {
        const char* attrs;
        uint32_t address;
        uint16_t connectionId;
    } cases[] = {
        {"address=\"12abc\" connectionId=\"65537\"", 12, 1},
        {"address=\"\" connectionId=\" 7\"", 0, 7},
        {"connectionId=\"abc\"", 0, 0},
        {"address=\"abc\" connectionId=\"12abc\"", 0, 12},
        {"address=\"-1\" connectionId=\"-1\"", 4294967295u, 65535},
        {"address=\" +42\" connectionId=\"+3\"", 42, 3},
        {"address=\"4294967296\"", 0, 0},
        {"address=\"4294967301\"", 5, 0},
        {"address=\"18446744073709551615\"", 4294967295u, 0},
        {"address=\"18446744073709551616\"", 0, 0}, // beyond 64 bits
        {"address=\"- 1\" connectionId=\"--1\"", 0, 0},
        {"address=\"\t\n9\"", 9, 0},
    };
    for (const Case& c : cases) {
        QualifiedAddressPayload p;
        // Both fields start at 99, so the cases with an attribute missing prove that an absent
        // attribute resets the field to 0 instead of leaving it alone.
        p.address = 99;
        p.connectionId = 99;
        SCOPED_TRACE(c.attrs);
        ASSERT_TRUE(p.deserialize(wxString::Format("<QualifiedAddressPayload eventId=\"58\" %s/>", c.attrs)));
        EXPECT_EQ(p.address, c.address);
        EXPECT_EQ(p.connectionId, c.connectionId);
    }
}

TEST(RecordXmlRead, NarrowAndSignedFields)
{
    ToggleAutoUsePayload t;
    // state 259 wraps in 8 bits to 3, and -2 wraps in 16 bits to 65534. "0x10" gives 0 because
    // parsing is decimal and stops at the x.
    ASSERT_TRUE(t.deserialize("<ToggleAutoUsePayload state=\"259\" idVendor=\"-2\" idProduct=\"0x10\"/>"));
    EXPECT_EQ(t.state, 3);
    EXPECT_EQ(t.idVendor, 65534);
    EXPECT_EQ(t.idProduct, 0);

    ReversePayload r;
    // clientPort is signed, so "-5x" keeps its sign and gives -5. The 4294967297 below wraps to a
    // port of 1.
    ASSERT_TRUE(r.deserialize("<ReversePayload clientPort=\"-5x\"/>"));
    EXPECT_EQ(r.clientPort, -5);
    HostPortPayload h;
    ASSERT_TRUE(h.deserialize("<HostPortPayload port=\"4294967297\"/>"));
    EXPECT_EQ(h.port, 1);
}

TEST(RecordXmlRead, OnlyLowerCaseTrueIsTrue)
{
    struct Case {
        const char* attr;
        bool expected;
    } cases[] = {
        {"qualifyBySerial=\"true\"", true}, {"qualifyBySerial=\"TRUE\"", false},
        {"qualifyBySerial=\"1\"", false},   {"qualifyBySerial=\"\"", false},
        {"qualifyBySerial=\" true\"", false}, {"", false},
    };
    for (const Case& c : cases) {
        IgnoreDevicePayload p;
        // The field starts as the opposite of the expected value, so each case shows the attribute
        // was read or reset. Even " true" with a leading space counts as false, unlike numbers,
        // which skip whitespace.
        p.qualifyBySerial = !c.expected;
        SCOPED_TRACE(c.attr);
        ASSERT_TRUE(p.deserialize(wxString::Format("<IgnoreDevicePayload eventId=\"9\" %s/>", c.attr)));
        EXPECT_EQ(p.qualifyBySerial, c.expected);
    }
}

TEST(RecordXmlRead, FailsOnlyWithoutXmlOrElementAndThenChangesNothing)
{
    // Inputs with no element at all, only a declaration, an unclosed tag, mismatched tags, or an
    // unterminated attribute value.
    const char* failures[] = {
        "<!-- only a comment -->", "", "<?xml version=\"1.0\"?>", "<QualifiedAddressPayload address=\"5\"",
        "<a address=\"5\"></b>", "<a address=\"5 />",
    };
    for (const char* text : failures) {
        QualifiedAddressPayload p;
        p.address = 77;
        p.connectionId = 8;
        SCOPED_TRACE(text);
        EXPECT_FALSE(p.deserialize(text));
        // The fields keep 77 and 8, so on failure deserialize assigns nothing.
        EXPECT_EQ(p.address, 77u);
        EXPECT_EQ(p.connectionId, 8);
    }
}

TEST(RecordXmlRead, RootNameIgnoredUnknownAttributesIgnoredMissingGiveEmpty)
{
    SetDeviceNicknamePayload p;
    p.nickname = "old";
    p.deviceSerial = "old";
    // The root name "Other" is not checked. The non-numeric eventId and the unknown bogus
    // attribute are skipped, and the absent nickname and idVendor fall back to empty and 0.
    ASSERT_TRUE(p.deserialize("<!-- c --><Other eventId=\"x\" bogus=\"1\" address=\"3\" deviceSerial=\"D\"/>"));
    EXPECT_EQ(p.address, 3u);
    EXPECT_EQ(p.deviceSerial, "D");
    EXPECT_EQ(p.nickname, "");
    EXPECT_EQ(p.idVendor, 0);
}

TEST(RecordXmlRead, ToggleWaypostRoundTrip)
{
    for (bool on : {true, false}) {
        ToggleWaypostPayload p;
        p.on = on;
        p.serverSerial = "SER-42";
        ToggleWaypostPayload back;
        // back starts with the opposite flag, so a reader that skipped the on attribute would fail
        // for both values.
        back.on = !on;
        ASSERT_TRUE(back.deserialize(p.serialize(95)));
        EXPECT_EQ(back.on, on);
        EXPECT_EQ(back.serverSerial, "SER-42");
    }
}

TEST(RecordXmlRead, EveryClassRoundTrips)
{
    ToggleAutoUsePayload t;
    t.serverSerial = "s&s";
    t.serverName = "n";
    t.serverInterfaceName = "if";
    t.idProduct = 65535;
    t.idVendor = 1;
    t.address = 4000000000u;
    t.connectionId = 40000;
    t.state = 255;
    ToggleAutoUsePayload tb;
    ASSERT_TRUE(tb.deserialize(t.serialize(1)));
    // Comparing the two written lines checks every field at once, including the escaped "&" and
    // the largest values of the 16-, 32- and 8-bit fields.
    EXPECT_EQ(tb.serialize(1), t.serialize(1));

    ReversePayload r;
    r.serverSerial = "S";
    r.clientHost = "h";
    // The most negative int32_t is spelled this way because the literal 2147483648 does not fit in
    // an int before negation.
    r.clientPort = -2147483647 - 1;
    ReversePayload rb;
    ASSERT_TRUE(rb.deserialize(r.serialize(1)));
    EXPECT_EQ(rb.clientPort, r.clientPort);
}

TEST(RecordXmlFactory, CreatesByExactElementName)
{
    const char* names[] = {
        "QualifiedAddressPayload", "StringPayload", "SetDeviceNicknamePayload", "RenameServerPayload",
        "IgnoreDevicePayload", "ToggleAutoUsePayload", "ReversePayload", "HostPortPayload",
        "AddressConnIdStringPayload", "ToggleWaypostPayload",
    };
    for (const char* name : names) {
        std::unique_ptr<SerializablePayload> rec(SerializablePayload::createByName(name));
        ASSERT_TRUE(rec) << name;
        RecordXmlReader in;
        // Each created record, written out and parsed again, must carry exactly the name it was
        // created by.
        ASSERT_TRUE(in.parse(rec->serialize(1)));
        EXPECT_EQ(in.elementName(), name);
    }
    // Lookup is case-sensitive. Base class names, unrelated names and the empty string all give
    // nullptr.
    for (const char* name : {"qualifiedaddresspayload", "DeviceEvent", "SerializablePayload", "wxObject", ""})
        EXPECT_EQ(SerializablePayload::createByName(name), nullptr) << name;
}
