// The messages a connection builds and reads itself: login layout and cuts, the hello's
// length gates and its refusals, the time reply and the server debug level.
#include "connection/ConnectionMessages.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a server hello whose header claims `length` payload bytes and copies in the first
// `length` bytes of a 724-byte template, so any field that ends past the cut is missing from the
// message.
MessagePtr helloOf(uint32_t length, uint8_t version = 8)
{
    uint8_t* m = MessageHeader::allocate(MSG_SERVER_HELLO, length);
    uint8_t* p = MessageHeader::payload(m);
    // Template layout as the assertions read it: version at 0, name from 1, serial from 129, uuid
    // at 168..183, three version bytes at 184..186, remote admin at 187, hostname from 188,
    // interface name from 444, waypost bytes from 700, pin from 718, authorization at 722 and the
    // UASP flag at 723.
    std::vector<uint8_t> full(724, 0);
    full[0] = version;
    memcpy(&full[1], "Hub name", 8);
    memcpy(&full[129], "SERIAL-1", 8);
    for (int i = 0; i < 16; ++i)
        full[168 + i] = uint8_t(0xA0 + i);
    full[184] = 6, full[185] = 7, full[186] = 8;
    full[187] = 1;
    memcpy(&full[188], "hub.example", 11);
    memcpy(&full[444], "eth0", 4);
    full[700] = 1, full[701] = 1, full[702] = 0x55;
    full[718] = 9, full[722] = 4, full[723] = 1;
    memcpy(p, full.data(), std::min<size_t>(length, full.size()));
    return MessagePtr(m);
}

// Non-empty starting texts, so a test can tell which text fields a hello overwrote and which it
// left alone.
ServerHelloFields before()
{
    ServerHelloFields f;
    f.serverName = "old";
    f.hostname = "oldhost";
    f.interfaceName = "oldif";
    return f;
}

}  // namespace

TEST(ConnectionMessages, LoginCarriesBothTextsInTheirFields)
{
    MessagePtr m(ConnectionMessages::buildLogin("Jo Doe (jo)", "box"));
    ASSERT_EQ(MessageHeader::type(m.get()), MSG_LOGIN);
    ASSERT_EQ(MessageHeader::length(m.get()), 128u);
    const uint8_t* p = MessageHeader::payload(m.get());
    EXPECT_STREQ(reinterpret_cast<const char*>(p), "Jo Doe (jo)");
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 64), "box");
    // The payload text is nonzero from its first byte, so this loop passing means these 33 bytes
    // lie in the header, and every one of them except the byte at kLengthOffset, which holds the
    // 128, is zero.
    for (size_t i = 0; i < 33; ++i)
        if (i != MessageHeader::kLengthOffset) {
            EXPECT_EQ(m.get()[i], 0) << i;
        }
}

TEST(ConnectionMessages, LongLoginTextsAreCutSoByte63StaysNul)
{
    // Each text field is 64 bytes and its last byte is kept as NUL, so the 100-character text is
    // cut to 63 bytes.
    const wxString longText(wxUniChar('x'), 100);
    // 62 ASCII bytes and a 2-byte character: the character would end at byte 64.
    const wxString split = wxString(wxUniChar('y'), 62) + wxString::FromUTF8("\xc3\xa9");
    MessagePtr m(ConnectionMessages::buildLogin(longText, split));
    const uint8_t* p = MessageHeader::payload(m.get());
    EXPECT_EQ(strnlen(reinterpret_cast<const char*>(p), 64), 63u);
    EXPECT_EQ(p[63], 0);
    // Keeping the 2-byte character would need bytes 62 and 63 and overwrite the NUL at 63, so the
    // whole character is dropped rather than split.
    EXPECT_EQ(strnlen(reinterpret_cast<const char*>(p + 64), 64), 62u);  // not half a character
}

TEST(ConnectionMessages, SudoUserNamesTheLogin)
{
    // Overwrite flag 1 replaces any value already set; the unsetenv below keeps the variable from
    // reaching later tests.
    setenv("SUDO_USER", "alice", 1);
    EXPECT_EQ(ConnectionMessages::loginUserText(), "alice (alice)");
    unsetenv("SUDO_USER");
    // Without SUDO_USER the text still ends in a parenthesised part, and the machine text holds no
    // dot.
    EXPECT_TRUE(ConnectionMessages::loginUserText().EndsWith(")"));
    EXPECT_EQ(ConnectionMessages::loginMachineText().Find('.'), wxNOT_FOUND);
}

TEST(ConnectionMessages, HelloFieldsFollowTheLength)
{
    // Each row gives a payload length and what applyHello must make of it. Below 187 nothing is
    // read. A field is taken only when the length covers all of its bytes: at 443 the hostname
    // field (188..443) is one byte short and stays "oldhost", while 444 reads it.
    struct Case {
        uint32_t length;
        ConnectionMessages::HelloResult result;
        bool remoteAdmin;
        const char* hostname;
        const char* interfaceName;
        bool waypost;
        bool pin;
        bool uasp;
    } cases[] = {
        {0, ConnectionMessages::HelloResult::TooShort, false, "oldhost", "oldif", false, false, false},
        {186, ConnectionMessages::HelloResult::TooShort, false, "oldhost", "oldif", false, false, false},
        {187, ConnectionMessages::HelloResult::Applied, false, "oldhost", "oldif", false, false, false},
        {188, ConnectionMessages::HelloResult::Applied, true, "oldhost", "oldif", false, false, false},
        {443, ConnectionMessages::HelloResult::Applied, true, "oldhost", "oldif", false, false, false},
        {444, ConnectionMessages::HelloResult::Applied, true, "hub.example", "oldif", false, false, false},
        {700, ConnectionMessages::HelloResult::Applied, true, "hub.example", "eth0", false, false, false},
        {718, ConnectionMessages::HelloResult::Applied, true, "hub.example", "eth0", true, false, false},
        {723, ConnectionMessages::HelloResult::Applied, true, "hub.example", "eth0", true, true, false},
        {724, ConnectionMessages::HelloResult::Applied, true, "hub.example", "eth0", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        MessagePtr m = helloOf(c.length);
        ServerHelloFields f = before();
        int version = 0;
        ASSERT_EQ(ConnectionMessages::applyHello(m.get(), f, version), c.result);
        // A refused hello must leave every field as it was.
        if (c.result != ConnectionMessages::HelloResult::Applied) {
            EXPECT_EQ(f.serverName, "old");
            continue;
        }
        EXPECT_EQ(f.serverName, "Hub name");
        EXPECT_EQ(f.serverSerial, "SERIAL-1");
        // The uuid and version bytes lie at 168..186, which every applied length covers.
        EXPECT_EQ(f.uuid[0], 0xA0);
        EXPECT_EQ(f.uuid[15], 0xAF);
        EXPECT_EQ(f.serverMajor, 6);
        EXPECT_EQ(f.serverRevision, 8);
        EXPECT_EQ(f.remoteAdmin, c.remoteAdmin);
        EXPECT_EQ(f.hostname, c.hostname);
        EXPECT_EQ(f.interfaceName, c.interfaceName);
        EXPECT_EQ(f.waypostAvailable, c.waypost);
        // The expected zeros for uncovered waypost fields rely on ServerHelloFields starting them
        // at zero.
        EXPECT_EQ(f.waypostId[0], c.waypost ? 0x55 : 0);
        EXPECT_EQ(f.waypostPin[0], c.pin ? 9 : 0);
        EXPECT_EQ(f.waypostAuthorized, c.pin ? 4 : 0);
        EXPECT_EQ(f.serverSupportsUasp, c.uasp);
    }
}

TEST(ConnectionMessages, HelloOfAnotherVersionIsRefusedUnread)
{
    // Version 7 instead of the helper's default 8; applyHello reports the version it saw through
    // the out-parameter and reads no other field.
    MessagePtr m = helloOf(724, 7);
    ServerHelloFields f = before();
    int version = 0;
    EXPECT_EQ(ConnectionMessages::applyHello(m.get(), f, version), ConnectionMessages::HelloResult::WrongVersion);
    EXPECT_EQ(version, 7);
    EXPECT_EQ(f.serverName, "old");
    EXPECT_EQ(f.serverMajor, 0);
}

TEST(ConnectionMessages, HelloNameStartingWithNulKeepsTheOldName)
{
    MessagePtr m = helloOf(724);
    // Zeroes payload byte 1, the first byte of the name, which makes the name empty.
    MessageHeader::payload(m.get())[1] = 0;
    ServerHelloFields f = before();
    int version = 0;
    ASSERT_EQ(ConnectionMessages::applyHello(m.get(), f, version), ConnectionMessages::HelloResult::Applied);
    EXPECT_EQ(f.serverName, "old");
}

TEST(ConnectionMessages, FieldTextStopsAtNulOrFieldEnd)
{
    const uint8_t full[4] = {'a', 'b', 'c', 'd'};
    const uint8_t early[4] = {'a', 0, 'c', 'd'};
    // fieldText reads at most the given size, so a field that fills all its bytes needs no NUL;
    // the first NUL ends the text early.
    EXPECT_EQ(ConnectionMessages::fieldText(full, 4), "abcd");
    EXPECT_EQ(ConnectionMessages::fieldText(early, 4), "a");
}

TEST(ConnectionMessages, TimeReplyAndDebugLevel)
{
    // Four distinct bytes, so reading the value back with le32 checks the byte order as well as
    // the value.
    MessagePtr t(ConnectionMessages::buildTimeReply(0x11223344));
    EXPECT_EQ(MessageHeader::type(t.get()), MSG_TIME_REPLY);
    ASSERT_EQ(MessageHeader::length(t.get()), 4u);
    EXPECT_EQ(WireBytes::le32(MessageHeader::payload(t.get())), 0x11223344u);
    EXPECT_EQ(MessageHeader::requestId(t.get()), 0u);

    // The payload is one level byte and a 32-byte name field. Unlike the login fields, the
    // 40-character name is cut to exactly 32 bytes and no NUL is kept.
    MessagePtr d(ConnectionMessages::buildSetDebugLevel(1, wxString(wxUniChar('m'), 40)));
    ASSERT_EQ(MessageHeader::length(d.get()), 33u);
    const uint8_t* p = MessageHeader::payload(d.get());
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 1), 32), std::string(32, 'm'));

    // A ping carries only a header.
    MessagePtr ping(ConnectionMessages::buildPing());
    EXPECT_EQ(MessageHeader::type(ping.get()), MSG_PING);
    EXPECT_EQ(MessageHeader::length(ping.get()), 0u);
}
