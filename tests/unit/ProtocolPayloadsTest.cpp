// The protocol handler's pure payload codecs: the status field, device records at every
// length boundary, configuration changes, server texts without NUL, the compact
// isochronous answer and its malformed forms, the exact bytes of every request, and the
// password digest against md5sum.
#include "app/Utf8Text.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolPayloads.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so {0x0a, 0xff} gives "0aff";
// comparing such strings makes a mismatch show exactly which bytes differ.
std::string hexOf(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string repeat(const std::string& s, int n)
{
    // Concatenates s n times; zero or a negative n gives an empty string.
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

std::string hexOfText(const std::string& t)
{
    return hexOf(reinterpret_cast<const uint8_t*>(t.data()), t.size());
}

std::string le32Hex(uint32_t v)
{
    // Encodes v through the same little-endian writer the payload code uses, so 5 becomes
    // "05000000".
    uint8_t b[4];
    WireBytes::putLe32(b, v);
    return hexOf(b, 4);
}

// The hex of a request header: type, 24 zero bytes (timeout, opaque, request id), address, length.
std::string headerHex(uint8_t type, uint32_t address, uint32_t length)
{
    // The 24 zero bytes become 48 '0' characters, so in this layout a header is 33 bytes;
    // headerHex(25, 5, 0) is "19", 48 zeros, "05000000", "00000000".
    return hexOf(&type, 1) + std::string(48, '0') + le32Hex(address) + le32Hex(length);
}

// Takes ownership of m and frees it after reading the header plus length bytes, and returns "null"
// for a null pointer so a builder that refuses can sit in the same table with an expected string.
std::string messageHex(uint8_t* m)
{
    if (!m)
        return "null";
    std::string s = hexOf(m, MESSAGE_HEADER_SIZE + MessageHeader::length(m));
    MessageHeader::freeMessage(m);
    return s;
}

// ---- status field --------------------------------------------------------------------

TEST(ProtocolPayloads, StatusNeedsFourBytes)
{
    // Bytes f9 ff ff ff read as a little-endian signed 32-bit value are 0xfffffff9, which is -7;
    // three bytes are one short of the field and are refused.
    const uint8_t p[4] = {0xf9, 0xff, 0xff, 0xff};
    int32_t status = 0;
    EXPECT_FALSE(ProtocolPayloads::readStatus(p, 3, status));
    ASSERT_TRUE(ProtocolPayloads::readStatus(p, 4, status));
    EXPECT_EQ(status, -7);
}

// ---- device records ------------------------------------------------------------------

std::vector<uint8_t> fullDeviceRecord()
{
    // A 499-byte record with every field set, so shortening it tests each boundary: vendor 4..67,
    // product 68..131, address 132, flags 136, UUID 137..152, IPv4 153..156, nickname 157..220,
    // five interface bytes 221..225, client id 226..289, IPv6 290..305, serial 306..433, hostname
    // 434..497, hide flag 498.
    std::vector<uint8_t> p(499, 0);
    WireBytes::putLe16(&p[0], 0x1234);
    WireBytes::putLe16(&p[2], 0x5678);
    memset(&p[4], 'V', 64);  // 64 bytes, no NUL: the whole field is the text
    memcpy(&p[68], "Product", 7);
    WireBytes::putLe32(&p[132], 77);
    // Only the low two bits of 0xff reach the state, so the full record decodes to state 3.
    p[136] = 0xff;
    for (int i = 0; i < 16; ++i)
        p[137 + i] = uint8_t(0xa0 + i);
    p[153] = 10, p[154] = 0, p[155] = 0, p[156] = 9;
    memcpy(&p[157], "Nick", 4);
    p[221] = 1, p[222] = 2, p[223] = 8, p[224] = 6, p[225] = 0x62;
    memcpy(&p[226], "client-7", 8);
    for (int i = 0; i < 16; ++i)
        p[290 + i] = uint8_t(i + 1);
    memcpy(&p[306], "SER123", 6);
    memcpy(&p[434], "user-pc", 7);
    p[498] = 1;
    return p;
}

TEST(ProtocolPayloads, DeviceRecordFieldsFollowTheLength)
{
    const std::vector<uint8_t> full = fullDeviceRecord();
    // Each optional field is expected only once its whole field fits: 289 bytes still lack the
    // last client id byte at 289, so it appears from 290; IPv6 likewise from 306, serial from 434,
    // hostname from 498 and the hide flag from 499.
    const struct {
        size_t size;
        bool clientId, ip6, serial, hostname, hide;
    } rows[] = {
        {226, false, false, false, false, false}, {289, false, false, false, false, false},
        {290, true, false, false, false, false},  {305, true, false, false, false, false},
        {306, true, true, false, false, false},   {433, true, true, false, false, false},
        {434, true, true, true, false, false},    {497, true, true, true, false, false},
        {498, true, true, true, true, false},     {499, true, true, true, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        // Copies just the first r.size bytes, so any read beyond the given length would leave the
        // vector.
        std::vector<uint8_t> p(full.begin(), full.begin() + long(r.size));
        DeviceEvent d;
        ASSERT_TRUE(ProtocolPayloads::readDeviceInfo(p.data(), p.size(), d));
        EXPECT_EQ(d.idVendor, 0x1234);
        EXPECT_EQ(d.idProduct, 0x5678);
        // The vendor field holds 64 'V's and no NUL, so the whole field must come back as text
        // rather than being cut or refused.
        EXPECT_EQ(d.vendor, wxString(64, 'V'));
        EXPECT_EQ(d.product, "Product");
        EXPECT_EQ(d.address, 77u);
        EXPECT_EQ(d.state, 3);
        EXPECT_EQ(d.boundConnectionUUID[0], 0xa0);
        EXPECT_EQ(d.boundConnectionUUID[15], 0xaf);
        EXPECT_EQ(d.boundConnectionIp, (std::array<uint8_t, 4>{10, 0, 0, 9}));
        EXPECT_EQ(d.nickname, "Nick");
        EXPECT_EQ(d.numConfigurations, 1);
        EXPECT_EQ(d.numInterfacesInFirstConfiguration, 2);
        EXPECT_EQ(d.firstInterfaceClass, 8);
        EXPECT_EQ(d.firstInterfaceSubClass, 6);
        EXPECT_EQ(d.firstInterfaceProtocol, 0x62);
        EXPECT_EQ(d.clientId, r.clientId ? "client-7" : "");
        // Only the first IPv6 byte is checked: 1 in the full record, it must stay 0 while the
        // field is cut off.
        EXPECT_EQ(d.boundConnectionIp6[0], r.ip6 ? 1 : 0);
        EXPECT_EQ(d.deviceSerial, r.serial ? "SER123" : "");
        EXPECT_EQ(d.boundClientHostname, r.hostname ? "user-pc" : "");
        EXPECT_EQ(d.hideClientInfo, r.hide);
    }
}

TEST(ProtocolPayloads, DeviceRecordShorterThanItsFixedPartIsRefused)
{
    const std::vector<uint8_t> full = fullDeviceRecord();
    // 225 is one byte short of the 226-byte fixed part that ends with the interface protocol byte,
    // and 136 stops before the flags byte.
    for (size_t size : {0, 1, 136, 225}) {
        DeviceEvent d;
        EXPECT_FALSE(ProtocolPayloads::readDeviceInfo(full.data(), size, d)) << size;
        // idVendor staying 0 shows a refused record is not partly decoded into d.
        EXPECT_EQ(d.idVendor, 0);
    }
}

TEST(ProtocolPayloads, DeviceFlagsKeepOnlyTheTwoLowBits)
{
    std::vector<uint8_t> p = fullDeviceRecord();
    // The state is flags & 3: 0xff gives 3, 0x04 gives 0, 0x05 gives 1 and 0x02 gives 2.
    for (auto [flags, state] : {std::pair<uint8_t, uint8_t>{0xff, 3}, {0x04, 0}, {0x05, 1}, {0x02, 2}}) {
        p[136] = flags;
        DeviceEvent d;
        ASSERT_TRUE(ProtocolPayloads::readDeviceInfo(p.data(), p.size(), d));
        EXPECT_EQ(d.state, state) << int(flags);
    }
}

// ---- configuration change and server texts -------------------------------------------

TEST(ProtocolPayloads, ConfigChangeFieldsFollowTheLength)
{
    // Layout used: server name from 0, second text at 128..164, two waypost flags at 169 and 170,
    // waypost id 171..186, pin 187..190, authorized byte 191.
    std::vector<uint8_t> full(192, 0);
    memcpy(&full[0], "NewName", 7);
    memset(&full[128], 'T', 37);  // no NUL inside its field
    full[169] = 1, full[170] = 1;
    full[171] = 0x11, full[186] = 0x22;
    full[187] = 0x33, full[190] = 0x44, full[191] = 5;

    ServerConfigChangedEvent e;
    // 164 bytes stop before the last 'T' at 164, so the fixed part needs 165.
    EXPECT_FALSE(ProtocolPayloads::readServerConfigChanged(full.data(), 164, e));

    const struct {
        size_t size;
        bool waypost, pin;
    } rows[] = {{165, false, false}, {186, false, false}, {187, true, false}, {191, true, false}, {192, true, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        ServerConfigChangedEvent c;
        ASSERT_TRUE(ProtocolPayloads::readServerConfigChanged(full.data(), r.size, c));
        EXPECT_EQ(c.serverName, "NewName");
        EXPECT_EQ(c.text2, wxString(37, 'T'));
        EXPECT_EQ(c.waypostAvailable, r.waypost);
        EXPECT_EQ(c.waypostEnabled, r.waypost);
        EXPECT_EQ(c.waypostId[0], r.waypost ? 0x11 : 0);
        EXPECT_EQ(c.waypostId[15], r.waypost ? 0x22 : 0);
        EXPECT_EQ(c.waypostPin[0], r.pin ? 0x33 : 0);
        EXPECT_EQ(c.waypostPin[3], r.pin ? 0x44 : 0);
        EXPECT_EQ(c.waypostAuthorized, r.pin ? 5 : 0);
    }
}

TEST(ProtocolPayloads, ServerTextsEndAtThePayloadWithoutNul)
{
    const std::string notice = "HELLO";
    EXPECT_EQ(ProtocolPayloads::readNoticeText(reinterpret_cast<const uint8_t*>(notice.data()), notice.size()), "HELLO");
    EXPECT_EQ(ProtocolPayloads::readNoticeText(nullptr, 0), "");

    std::vector<uint8_t> msg(32, 0xee);  // bytes 0-31 are never read
    wxString text;
    // 31 bytes cannot hold the skipped 32-byte prefix and are refused, while exactly 32 give an
    // empty text.
    EXPECT_FALSE(ProtocolPayloads::readServerMessageText(msg.data(), 31, text));
    ASSERT_TRUE(ProtocolPayloads::readServerMessageText(msg.data(), 32, text));
    EXPECT_EQ(text, "");
    // After the prefix come 'h', 'i', a NUL and 'x'; the text stops at the NUL, so 'x' is dropped.
    msg.insert(msg.end(), {'h', 'i', 0, 'x'});
    ASSERT_TRUE(ProtocolPayloads::readServerMessageText(msg.data(), msg.size(), text));
    EXPECT_EQ(text, "hi");
    // 34 bytes end right after "hi" with no NUL, and the payload end terminates the text instead.
    ASSERT_TRUE(ProtocolPayloads::readServerMessageText(msg.data(), 34, text));
    EXPECT_EQ(text, "hi");
}

// Each byte of a code point above U+10FFFF becomes U+FFFD before the text reaches the
// log and the LIST reply, where converting it back to UTF-8 would assert.
TEST(ProtocolPayloads, ServerTextsAboveU10FFFFBecomeReplacementCharacters)
{
    const std::string bad = "x\xF4\x90\x80\x80y";
    // Four bytes give four replacement characters, with x and y kept on either side.
    const wxString expected = "x" + wxString(wxUniChar(0xFFFD), 4) + "y";
    // A NUL follows the bad bytes and must not appear in the result.
    const std::string notice = bad + std::string(1, '\0');
    EXPECT_EQ(ProtocolPayloads::readNoticeText(reinterpret_cast<const uint8_t*>(notice.data()), notice.size()),
              expected);

    std::vector<uint8_t> record = fullDeviceRecord();
    // Zeros the 64-byte product field first so the bad text is followed by NUL bytes inside its
    // field.
    memset(&record[68], 0, 64);
    memcpy(&record[68], bad.data(), bad.size());
    DeviceEvent device;
    ASSERT_TRUE(ProtocolPayloads::readDeviceInfo(record.data(), record.size(), device));
    EXPECT_EQ(device.product, expected);
}

TEST(ProtocolPayloads, LongServerTextsAreCutForShowing)
{
    // One MiB of text is cut to kShownMaxBytes bytes with kCutMark appended, for notices and
    // server messages alike.
    std::vector<uint8_t> notice(1 << 20, 'n');
    const wxString text = ProtocolPayloads::readNoticeText(notice.data(), notice.size());
    EXPECT_EQ(text, wxString('n', Utf8Text::kShownMaxBytes) + Utf8Text::kCutMark);

    // The 32-byte prefix is added so the text part of the message is also one MiB.
    std::vector<uint8_t> message(32 + (1 << 20), 'm');
    wxString shown;
    ASSERT_TRUE(ProtocolPayloads::readServerMessageText(message.data(), message.size(), shown));
    EXPECT_EQ(shown, wxString('m', Utf8Text::kShownMaxBytes) + Utf8Text::kCutMark);
}

TEST(ProtocolPayloads, TimeInUseNeedsEightBytes)
{
    uint8_t p[8];
    WireBytes::putLe64(p, 0x0102030405060708ull);
    uint64_t t = 0;
    // Seven bytes are one short of the 64-bit field; eight give back the value written
    // little-endian.
    EXPECT_FALSE(ProtocolPayloads::readTimeInUse(p, 7, t));
    ASSERT_TRUE(ProtocolPayloads::readTimeInUse(p, 8, t));
    EXPECT_EQ(t, 0x0102030405060708ull);
}

// ---- compact isochronous answer ------------------------------------------------------

struct IsoPacket {
    // length is the slot a packet fills after expansion, actual the bytes it carries in the
    // compact form, status its per-packet result.
    uint32_t length, actual;
    int32_t status;
};

// A compact answer: head (X, error count 2, start frame 9), descriptors, packed data
// (packet i's bytes are 0x10*(i+1) + k).
constexpr int64_t kNoOverride = INT64_MIN;

// packedOverride replaces X while the data still holds the real actual bytes, and extra adds
// length beyond the data without writing those bytes, so malformed answers can be built on
// purpose.
uint8_t* compactIso(const std::vector<IsoPacket>& packets, int64_t packedOverride = kNoOverride, size_t extra = 0)
{
    // packed is the sum of the actual sizes, the number of data bytes that follow the descriptors.
    uint32_t packed = 0;
    for (const IsoPacket& p : packets)
        packed += p.actual;
    const uint32_t x = packedOverride != kNoOverride ? uint32_t(packedOverride) : packed;
    // Head 12 bytes, 12 per descriptor, then data: for {8,3}, {8,0}, {8,5} that is 12 + 36 + 8 =
    // 56.
    const uint32_t len = uint32_t(12 + 12 * packets.size() + packed + extra);
    uint8_t* m = MessageHeader::allocate(MSG_ISO_TRANSFER_ACK_COMPACT, len);
    MessageHeader::setAddress(m, 4);
    MessageHeader::setRequestId(m, 99);
    uint8_t* q = MessageHeader::payload(m);
    WireBytes::putLe32(q, x);
    WireBytes::putLe32(q + 4, 2);
    WireBytes::putLe32(q + 8, 9);
    // Data starts after the head and all descriptors; each packet's bytes follow the previous
    // packet's with no padding.
    uint8_t* data = q + 12 + 12 * packets.size();
    for (size_t i = 0; i < packets.size(); ++i) {
        WireBytes::putLe32(q + 12 + 12 * i, packets[i].length);
        WireBytes::putLe32(q + 16 + 12 * i, packets[i].actual);
        WireBytes::putLe32(q + 20 + 12 * i, uint32_t(packets[i].status));
        for (uint32_t k = 0; k < packets[i].actual; ++k)
            *data++ = uint8_t(0x10 * (i + 1) + k);
    }
    return m;
}

TEST(ProtocolPayloads, CompactIsoThreePacketsExpandIntoSlots)
{
    uint8_t* m = compactIso({{8, 3, 0}, {8, 0, 0}, {8, 5, 0}});
    ASSERT_EQ(MessageHeader::length(m), 12u + 36 + 8);
    std::string why;
    ASSERT_TRUE(ProtocolPayloads::expandIsoCompact(m, why)) << why;
    EXPECT_EQ(MessageHeader::type(m), MSG_ISO_TRANSFER_ACK);
    // Each packet now fills its whole 8-byte slot, so the data grows from 8 to 24 bytes and the
    // length from 56 to 72, while the address and request id are kept.
    EXPECT_EQ(MessageHeader::length(m), 12u + 36 + 24);
    EXPECT_EQ(MessageHeader::address(m), 4u);
    EXPECT_EQ(MessageHeader::requestId(m), 99u);
    const uint8_t* q = MessageHeader::payload(m);
    EXPECT_EQ(WireBytes::le32(q), 8u);  // X copied unchanged
    EXPECT_EQ(WireBytes::le32(q + 4), 2u);
    EXPECT_EQ(WireBytes::le32(q + 8), 9u);
    // q + 12 + 24 is the third descriptor and +4 its actual field, which stays 5.
    EXPECT_EQ(WireBytes::le32(q + 12 + 24 + 4), 5u);  // descriptors unchanged
    // Data starts at 48: the 12-byte head plus three 12-byte descriptors.
    const uint8_t* data = q + 48;
    // Each packet's bytes sit at the start of its slot and the rest of the slot is zero.
    const uint8_t expected[24] = {0x10, 0x11, 0x12, 0, 0, 0, 0, 0,  // packet 0: 3 bytes
                                  0, 0, 0, 0, 0, 0, 0, 0,           // packet 1: none
                                  0x30, 0x31, 0x32, 0x33, 0x34, 0, 0, 0};
    EXPECT_EQ(hexOf(data, 24), hexOf(expected, 24));
    MessageHeader::freeMessage(m);
}

TEST(ProtocolPayloads, CompactIsoOnePacketIsOnlyRetyped)
{
    // The negative status -18 in the descriptor does not stop the expansion.
    uint8_t* m = compactIso({{16, 4, -18}});
    std::string why;
    ASSERT_TRUE(ProtocolPayloads::expandIsoCompact(m, why)) << why;
    EXPECT_EQ(MessageHeader::type(m), MSG_ISO_TRANSFER_ACK);
    // The 4 actual bytes are spread into their 16-byte slot, so the length grows from 28 to 40.
    EXPECT_EQ(MessageHeader::length(m), 12u + 12 + 16);
    // Data begins at 24: the head plus one descriptor.
    const uint8_t* data = MessageHeader::payload(m) + 24;
    EXPECT_EQ(hexOf(data, 16), "10111213000000000000000000000000");
    MessageHeader::freeMessage(m);
}

TEST(ProtocolPayloads, MalformedCompactIsoIsRefusedUnchanged)
{
    // Each row breaks one rule: payload under the 12-byte head, zero packets, X of -12 cast to
    // 0xfffffff4, X of 1000 past a 27-byte payload, X of 2 leaving 13 bytes that are no whole
    // descriptors, actual 3 over slot 2, X of 16 matching 24 descriptor bytes while actuals sum to
    // 4, slots summing to 0xfffffffe, and slots wrapping past 32 bits.
    const struct {
        const char* name;
        std::function<uint8_t*()> make;
    } rows[] = {
        {"shorter than its head", [] { return MessageHeader::allocate(MSG_ISO_TRANSFER_ACK_COMPACT, 11); }},
        {"no descriptor", [] { return compactIso({}); }},
        {"negative X", [] { return compactIso({{8, 0, 0}}, -12); }},
        {"X beyond the message", [] { return compactIso({{8, 3, 0}}, 1000); }},
        {"X leaves a partial descriptor", [] { return compactIso({{8, 3, 0}}, 2, 0); }},
        {"actual above its slot", [] { return compactIso({{2, 3, 0}, {8, 1, 0}}); }},
        {"sum of actuals differs from X", [] { return compactIso({{8, 3, 0}, {8, 1, 0}}, 16, 12); }},
        {"expanded beyond the largest message", [] { return compactIso({{0x7fffffff, 1, 0}, {0x7fffffff, 1, 0}}); }},
        {"slots sum overflows 32 bits", [] { return compactIso({{0xffffffff, 1, 0}, {0xffffffff, 1, 0}}); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        uint8_t* m = r.make();
        ASSERT_NE(m, nullptr);
        // The whole message is kept as hex, so the check below proves a refusal leaves type,
        // header and payload byte for byte as they were.
        const std::string before = hexOf(m, MESSAGE_HEADER_SIZE + MessageHeader::length(m));
        std::string why;
        EXPECT_FALSE(ProtocolPayloads::expandIsoCompact(m, why));
        // Every refusal must say why.
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(hexOf(m, MESSAGE_HEADER_SIZE + MessageHeader::length(m)), before);
        MessageHeader::freeMessage(m);
    }
}

TEST(ProtocolPayloads, CompactIsoWithMoreThan65535PacketsIsRefused)
{
    // Slot size 1 and no data keep the expanded message small, and the expected reason names the
    // packet count.
    std::vector<IsoPacket> many(65536, IsoPacket{1, 0, 0});
    uint8_t* m = compactIso(many);
    std::string why;
    EXPECT_FALSE(ProtocolPayloads::expandIsoCompact(m, why));
    EXPECT_EQ(why, "more than 65535 packets");
    MessageHeader::freeMessage(m);
}

// ---- configuration descriptor answers (UAS) ------------------------------------------

TEST(ProtocolPayloads, UasRewriteOnlyInConfigurationAnswersAndWithinActualLength)
{
    // setup: IN, GET_DESCRIPTOR, CONFIGURATION; status 0; then config + UAS interface
    const uint8_t config[] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x62, 0};
    std::vector<uint8_t> p = {0x80, 6, 0, 2, 0, 0, 0xff, 0};
    // p[3] is the high byte of the setup value, the descriptor type; the resize adds a zero status
    // at 8..11 and room for the actual length at 12..15, so the configuration data starts at 16.
    p.resize(16, 0);
    WireBytes::putLe32(&p[12], sizeof(config));
    p.insert(p.end(), config, config + sizeof(config));
    ASSERT_TRUE(ProtocolPayloads::isConfigDescriptorAnswer(p.data(), p.size()));
    EXPECT_EQ(ProtocolPayloads::rewriteUasInConfigAnswer(p.data(), p.size()), 1);
    // Index 16 + 16 is byte 7 of the interface descriptor after the 9-byte configuration
    // descriptor, its protocol byte, which goes from 0x62 to 0x50 in one rewrite.
    EXPECT_EQ(p[16 + 16], 0x50);

    std::vector<uint8_t> device = p;
    device[3] = 1;  // a DEVICE descriptor answer is never considered
    EXPECT_FALSE(ProtocolPayloads::isConfigDescriptorAnswer(device.data(), device.size()));
    std::vector<uint8_t> failed = p;
    // A status of -1 marks a failed answer, which is not treated as a configuration answer.
    WireBytes::putLe32(&failed[8], uint32_t(-1));
    EXPECT_FALSE(ProtocolPayloads::isConfigDescriptorAnswer(failed.data(), failed.size()));

    // An actual length that claims more than the answer carries stays inside the answer.
    std::vector<uint8_t> lying = p;
    lying[16 + 16] = 0x62;
    WireBytes::putLe32(&lying[12], 100000);
    // The vector now ends at 32 bytes, so the walk must be bounded by the payload size, not the
    // claimed 100000, and finds nothing to change.
    lying.resize(16 + 16);  // the protocol byte is cut off
    EXPECT_EQ(ProtocolPayloads::rewriteUasInConfigAnswer(lying.data(), lying.size()), 0);
}

// ---- requests: exact bytes -------------------------------------------------------------

TEST(ProtocolPayloads, RequestBytes)
{
    SetDeviceNicknamePayload nick;
    nick.idVendor = 0x1234;
    nick.idProduct = 0xabcd;
    nick.address = 7;
    nick.nickname = wxString(100, 'n');
    nick.deviceSerial = "S1";
    IgnoreDevicePayload ignore;
    ignore.idVendor = 0x0102;
    ignore.idProduct = 0x0304;
    ignore.deviceSerial = "SER";
    ignore.qualifyBySerial = true;
    IgnoreDevicePayload ignoreIds = ignore;
    ignoreIds.qualifyBySerial = false;
    const uint8_t raw[] = {1, 2, 3};
    // Six UTF-8 bytes; the custom event length below counts bytes, not characters.
    const wxString umlaut = wxString::FromUTF8("gr\xc3\xbc\xc3\x9f");

    // Vendor and product little-endian, address as 4 bytes, a 64-byte nickname field with 63 'n'
    // and a NUL, then a 128-byte serial field of "S1" and 126 zeros: 8 + 64 + 128 = 200.
    const std::string nickPayload = "3412cdab07000000" + repeat("6e", 63) + "00" + "5331" + std::string(252, '0');
    // Vendor 0102 and product 0304 little-endian, flag byte 1, then a 128-byte serial field of 3
    // bytes and 125 zeros: 5 + 128 = 133.
    const std::string ignorePayload = "0201040301" + hexOfText("SER") + std::string(250, '0');
    // With qualifyBySerial false the serial field is all zeros even though deviceSerial still
    // holds "SER".
    const std::string ignoreIdsPayload = "0201040300" + std::string(256, '0');

    // Admin, reverse client listing, waypost, 78 and 80 expect address 0 whatever is passed, while
    // time in use, claim and release keep it; port power sends its value as 4 bytes and waypost as
    // one byte, where 7 becomes 01; a trailing NUL, when asked for, is counted in the length.
    const struct {
        const char* name;
        std::function<uint8_t*()> build;
        std::string expected;
    } rows[] = {
        {"bind", [] { return ProtocolPayloads::buildFixedRequest(MSG_BIND, 5, 0); }, headerHex(25, 5, 0)},
        {"unbind", [] { return ProtocolPayloads::buildFixedRequest(MSG_UNBIND, 6, 0); }, headerHex(35, 6, 0)},
        {"port power on", [] { return ProtocolPayloads::buildFixedRequest(MSG_PORT_POWER, 3, 1); },
         headerHex(48, 3, 4) + "01000000"},
        {"port power off", [] { return ProtocolPayloads::buildFixedRequest(MSG_PORT_POWER, 3, 0); },
         headerHex(48, 3, 4) + "00000000"},
        {"start server admin", [] { return ProtocolPayloads::buildFixedRequest(MSG_START_SERVER_ADMIN, 9, 0); },
         headerHex(54, 0, 0)},
        {"list reverse clients", [] { return ProtocolPayloads::buildFixedRequest(MSG_LIST_REVERSE_CLIENTS, 9, 0); },
         headerHex(64, 0, 0)},
        {"toggle waypost on", [] { return ProtocolPayloads::buildFixedRequest(MSG_TOGGLE_WAYPOST, 9, 7); },
         headerHex(75, 0, 1) + "01"},
        {"toggle waypost off", [] { return ProtocolPayloads::buildFixedRequest(MSG_TOGGLE_WAYPOST, 9, 0); },
         headerHex(75, 0, 1) + "00"},
        {"request 78", [] { return ProtocolPayloads::buildFixedRequest(MSG_REQUEST_78, 9, 0); }, headerHex(78, 0, 0)},
        {"time in use", [] { return ProtocolPayloads::buildFixedRequest(MSG_GET_TIME_IN_USE, 8, 0); },
         headerHex(81, 8, 0)},
        {"claim port", [] { return ProtocolPayloads::buildFixedRequest(MSG_CLAIM_PORT, 2, 0); }, headerHex(83, 2, 0)},
        {"release port", [] { return ProtocolPayloads::buildFixedRequest(MSG_RELEASE_PORT, 2, 0); },
         headerHex(84, 2, 0)},
        {"not a fixed request", [] { return ProtocolPayloads::buildFixedRequest(MSG_CUSTOM_EVENT, 2, 0); }, "null"},
        {"nickname cut at 63 bytes", [&] { return ProtocolPayloads::buildNicknameRequest(nick); },
         headerHex(42, 0, 200) + nickPayload},
        {"ignore device by serial", [&] { return ProtocolPayloads::buildIgnoreDeviceRequest(ignore); },
         headerHex(61, 0, 133) + ignorePayload},
        {"ignore device by ids", [&] { return ProtocolPayloads::buildIgnoreDeviceRequest(ignoreIds); },
         headerHex(61, 0, 133) + ignoreIdsPayload},
        {"rename server, no NUL", [] { return ProtocolPayloads::buildTextRequest(MSG_RENAME_SERVER, "Hub A", false); },
         headerHex(40, 0, 5) + hexOfText("Hub A")},
        {"custom event counts bytes", [&] { return ProtocolPayloads::buildTextRequest(MSG_CUSTOM_EVENT, umlaut, true); },
         headerHex(47, 0, 7) + "6772c3bcc39f00"},
        {"request 80", [] { return ProtocolPayloads::buildTextRequest(MSG_REQUEST_80, "x", true); },
         headerHex(80, 0, 2) + "7800"},
        {"add reverse client", [] { return ProtocolPayloads::buildReverseClientRequest(true, "10.1.2.3", 17600); },
         headerHex(62, 0, 15) + hexOfText("10.1.2.3:17600") + "00"},
        {"remove reverse client", [] { return ProtocolPayloads::buildReverseClientRequest(false, "h", -1); },
         headerHex(63, 0, 5) + hexOfText("h:-1") + "00"},
        {"remote exec", [&] { return ProtocolPayloads::buildRawRequest(MSG_REMOTE_EXEC, raw, 3); },
         headerHex(56, 0, 3) + "010203"},
        {"encrypted request", [&] { return ProtocolPayloads::buildRawRequest(MSG_ENCRYPTED_REQUEST, raw, 3); },
         headerHex(69, 0, 3) + "010203"},
        // md5("secret") = 5ebe2294ecd0e0f08eab7690d2a6ee69, md5("") = d41d8cd98f00b204e9800998ecf8427e
        {"password bind, no backslash", [] { return ProtocolPayloads::buildPasswordBindRequest(4, "secret"); },
         headerHex(66, 4, 32) + hexOfText("5ebe2294ecd0e0f08eab7690d2a6ee69")},
        {"password bind, plain part first", [] { return ProtocolPayloads::buildPasswordBindRequest(4, "dom\\secret"); },
         headerHex(66, 4, 35) + hexOfText("5ebe2294ecd0e0f08eab7690d2a6ee69dom")},
        {"password bind, only the first backslash splits",
         [] { return ProtocolPayloads::buildPasswordBindRequest(4, "a\\b\\c"); },
         headerHex(66, 4, 33) + hexOfText(ProtocolPayloads::md5Hex("b\\c") + "a")},
        {"password bind, trailing backslash hashes the empty text",
         [] { return ProtocolPayloads::buildPasswordBindRequest(4, "user\\"); },
         headerHex(66, 4, 36) + hexOfText("d41d8cd98f00b204e9800998ecf8427euser")},
        {"password bind, leading backslash", [] { return ProtocolPayloads::buildPasswordBindRequest(4, "\\secret"); },
         headerHex(66, 4, 32) + hexOfText("5ebe2294ecd0e0f08eab7690d2a6ee69")},
    };
    // messageHex frees each built message, so a null build compares as "null" and nothing is left
    // allocated.
    for (const auto& r : rows)
        EXPECT_EQ(messageHex(r.build()), r.expected) << r.name;
}

TEST(ProtocolPayloads, TextsAreCutOnCharacterBoundaries)
{
    // 62 ASCII bytes and a two-byte character: the character does not fit in 63 bytes.
    const wxString text = wxString(62, 'a') + wxString::FromUTF8("\xc3\xa9");
    // Cutting at 63 drops the whole two-byte character instead of keeping half of it; at 64 all
    // bytes fit.
    EXPECT_EQ(ProtocolPayloads::utf8Cut(text, 63), std::string(62, 'a'));
    EXPECT_EQ(ProtocolPayloads::utf8Cut(text, 64).size(), 64u);
}

TEST(ProtocolPayloads, Md5TextMatchesMd5sum)
{
    // Covers empty input, non-ASCII bytes and input spanning many 64-byte MD5 blocks.
    const std::string inputs[] = {"", "secret", "p\xc3\xa4ss w\xc3\xb6rd", std::string(1000, 'z')};
    for (const std::string& in : inputs) {
        char path[] = "/tmp/zkcl-md5-XXXXXX";
        // mkstemp replaces the Xs with a unique name and opens the file, so concurrent runs do not
        // share it.
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, in.data(), in.size()), ssize_t(in.size()));
        close(fd);
        // md5sum prints the 32 hex digits before the file name, so only the first 32 characters of
        // its line are compared.
        FILE* p = popen((std::string("md5sum ") + path).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[128] = {};
        ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
        pclose(p);
        unlink(path);
        EXPECT_EQ(ProtocolPayloads::md5Hex(in), std::string(line, 32));
    }
}

}  // namespace
