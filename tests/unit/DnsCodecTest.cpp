// The multicast DNS packets: the question bytes, answers as a table of packets built
// record by record, and names that must be refused (loops, runs past the end, too long).
#include "lookup/DnsCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an answer packet: header, optional question, records.
class Packet {
public:
    explicit Packet(uint16_t questions = 1, uint16_t id = 0) : questions(questions)
    {
        u16(id);
        u16(0x8400);
        u16(questions);
        for (int i = 0; i < 3; ++i)
            u16(0);  // counts, patched by record()
        for (uint16_t q = 0; q < questions; ++q) {
            name("_zkusb._tcp.local");
            u16(12);
            u16(1);
        }
    }
    Packet& record(uint16_t type, const Bytes& data, int section = 0, int claimedLength = -1)
    {
        name("x.local");
        u16(type);
        u16(1);
        u16(0);
        u16(120);
        u16(uint16_t(claimedLength < 0 ? data.size() : size_t(claimedLength)));
        bytes.insert(bytes.end(), data.begin(), data.end());
        const size_t at = 6 + 2 * size_t(section);
        const uint16_t count = uint16_t(bytes[at] << 8 | bytes[at + 1]) + 1;
        bytes[at] = uint8_t(count >> 8);
        bytes[at + 1] = uint8_t(count);
        return *this;
    }
    Packet& srv(uint16_t port, int section = 0)
    {
        // Priority, weight, port, then the target name "h".
        return record(DnsCodec::kTypeSrv, {0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port), 1, 'h', 0}, section);
    }
    Packet& a(Bytes address, int section = 0) { return record(DnsCodec::kTypeA, address, section); }
    Packet& txt(const std::string& first, int section = 0)
    {
        Bytes d{uint8_t(first.size())};
        d.insert(d.end(), first.begin(), first.end());
        return record(DnsCodec::kTypeTxt, d, section);
    }
    void u16(uint16_t v)
    {
        bytes.push_back(uint8_t(v >> 8));
        bytes.push_back(uint8_t(v));
    }
    void name(const std::string& dotted)
    {
        size_t start = 0;
        while (start <= dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            bytes.push_back(uint8_t(dot - start));
            bytes.insert(bytes.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
            start = dot + 1;
        }
        bytes.push_back(0);
    }
    Bytes bytes;
    uint16_t questions;
};

DnsCodec::Answer parse(const Bytes& b, bool* accepted = nullptr)
{
    DnsCodec::Answer answer;
    const bool ok = DnsCodec::parsePacket(b.data(), b.size(), 0, answer);
    if (accepted)
        *accepted = ok;
    return answer;
}

const Bytes kAddress{192, 168, 1, 7};
const Bytes kAddress6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};

}  // namespace

TEST(DnsCodecQuery, ExactBytesForBothServiceTypes)
{
    Bytes q;
    ASSERT_TRUE(DnsCodec::buildPtrQuery("_zkusb._tcp", false, q));
    const Bytes expected{0,    0,    0,    0,    0,    1,    0,    0,    0,    0,    0,    0,
                         6,    0x5f, 0x7a, 0x6b, 0x75, 0x73, 0x62, 4,    0x5f, 0x74, 0x63, 0x70,
                         5,    0x6c, 0x6f, 0x63, 0x61, 0x6c, 0,    0,    0x0c, 0x80, 0x01};
    EXPECT_EQ(q, expected);

    ASSERT_TRUE(DnsCodec::buildPtrQuery("_ssl_zkusb._tcp", true, q));
    EXPECT_EQ(q.size(), 39u);
    EXPECT_EQ(q[12], 10);  // "_ssl_zkusb"
    EXPECT_EQ(q[37], 0x00);  // class 1 from port 5353
    EXPECT_EQ(q[38], 0x01);
}

TEST(DnsCodecQuery, RefusesWhatCannotBeEncoded)
{
    Bytes q;
    EXPECT_FALSE(DnsCodec::buildPtrQuery(std::string(25, 'a'), false, q));  // over 24 bytes
    EXPECT_TRUE(DnsCodec::buildPtrQuery(std::string(24, 'a'), false, q));
    EXPECT_FALSE(DnsCodec::buildPtrQuery("a..b", false, q));              // empty label
    EXPECT_FALSE(DnsCodec::buildPtrQuery("_zkusb._tcp", false, q, 34));   // capacity
}

TEST(DnsCodecAnswer, Table)
{
    struct Case {
        const char* what;
        Packet packet;
        bool usable;
        const char* ipv4;
        const char* ipv6;
        uint16_t port;
        const char* name;
    };
    std::vector<Case> cases = {
        {"srv, a and txt", Packet().srv(17602).a(kAddress).txt("hub1"), true, "192.168.1.7", "", 17602, "hub1"},
        {"no srv", Packet().a(kAddress).txt("hub1"), false, "192.168.1.7", "", 0, "hub1"},
        {"no address", Packet().srv(17602), false, "", "", 17602, ""},
        {"a and aaaa", Packet().srv(1).a(kAddress).record(DnsCodec::kTypeAaaa, kAddress6), true, "192.168.1.7",
         "2001:db8::a", 1, ""},
        {"a of 5 bytes", Packet().srv(1).a({1, 2, 3, 4, 5}), true, "0.0.0.0", "", 1, ""},
        {"aaaa of 4 bytes", Packet().srv(1).record(DnsCodec::kTypeAaaa, kAddress), true, "", "::", 1, ""},
        {"srv of 7 bytes", Packet().a(kAddress).record(DnsCodec::kTypeSrv, {0, 0, 0, 0, 0x44, 0xc2, 0}), false,
         "192.168.1.7", "", 0, ""},
        {"srv of 8 bytes", Packet().a(kAddress).record(DnsCodec::kTypeSrv, {0, 0, 0, 0, 0x44, 0xc2, 0, 0}), true,
         "192.168.1.7", "", 17602, ""},
        {"later a replaces", Packet().srv(1).a(kAddress).a({10, 0, 0, 1}), true, "10.0.0.1", "", 1, ""},
        {"txt of 200", Packet().srv(1).a(kAddress).txt(std::string(200, 'n')), true, "192.168.1.7", "", 1,
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {"txt length past data", Packet().srv(1).a(kAddress).record(DnsCodec::kTypeTxt, {9, 'a', 'b'}), true,
         "192.168.1.7", "", 1, "ab"},
        {"empty txt", Packet().srv(1).a(kAddress).record(DnsCodec::kTypeTxt, {}), true, "192.168.1.7", "", 1, ""},
        {"records in additional section", Packet().srv(7, 2).a(kAddress, 2), true, "192.168.1.7", "", 7, ""},
        {"zero questions", Packet(0).srv(7).a(kAddress), true, "192.168.1.7", "", 7, ""},
        {"two questions", Packet(2).srv(7).a(kAddress), false, "", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DnsCodec::Answer answer = parse(c.packet.bytes);
        EXPECT_EQ(answer.usable(), c.usable);
        EXPECT_EQ(answer.ipv4, c.ipv4);
        EXPECT_EQ(answer.ipv6, c.ipv6);
        EXPECT_EQ(answer.port, c.port);
        EXPECT_EQ(answer.name, c.name);
    }
}

TEST(DnsCodecAnswer, RecordRunningPastThePacketStopsTheSections)
{
    // The one answer claims 400 bytes of data: it is not applied, and since fewer
    // answers were parsed than counted, the additional records behind it are not read.
    Packet p;
    p.record(DnsCodec::kTypeA, {10, 0, 0, 1}, 0, 400).srv(7, 2).a(kAddress, 2);
    const DnsCodec::Answer answer = parse(p.bytes);
    EXPECT_EQ(answer.ipv4, "");
    EXPECT_EQ(answer.port, 0);
}

TEST(DnsCodecAnswer, EveryTruncationIsSafe)
{
    // The A record comes last, so every cut loses it.
    const Bytes whole = Packet().txt("hub1").srv(17602).a(kAddress).bytes;
    for (size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + long(n));
        DnsCodec::Answer answer;
        DnsCodec::parsePacket(cut.data(), cut.size(), 0, answer);
        EXPECT_FALSE(answer.usable()) << n;
    }
    EXPECT_TRUE(parse(whole).usable());
}

TEST(DnsCodecAnswer, TransactionAndHeader)
{
    const Bytes p = Packet(1, 5).srv(1).a(kAddress).bytes;
    DnsCodec::Answer answer;
    EXPECT_FALSE(DnsCodec::parsePacket(p.data(), p.size(), 6, answer));
    EXPECT_TRUE(DnsCodec::parsePacket(p.data(), p.size(), 5, answer));
    EXPECT_TRUE(DnsCodec::parsePacket(p.data(), p.size(), -1, answer));
    EXPECT_FALSE(DnsCodec::parsePacket(p.data(), 11, 0, answer));
    EXPECT_FALSE(DnsCodec::parsePacket(nullptr, 0, 0, answer));
}

TEST(DnsCodecName, SkipTable)
{
    auto pointerChain = [](int pointers) {
        // Bytes 0..: pointer k points at pointer k+1; the last points at a plain name.
        Bytes b;
        for (int k = 0; k < pointers; ++k) {
            const size_t next = size_t(k + 1) * 2;
            b.push_back(uint8_t(0xc0 | next >> 8));
            b.push_back(uint8_t(next));
        }
        b.push_back(1);
        b.push_back('a');
        b.push_back(0);
        return b;
    };
    auto labels = [](int count) {
        Bytes b;
        for (int k = 0; k < count; ++k) {
            b.push_back(1);
            b.push_back('l');
        }
        b.push_back(0);
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        size_t end;
    } cases[] = {
        {"plain", {1, 'a', 0, 9}, true, 3},
        {"root", {0}, true, 1},
        {"label then pointer", {0, 1, 'a', 0xc0, 0}, true, 5},
        {"16 pointers in a row", pointerChain(16), true, 2},
        {"17 pointers in a row", pointerChain(17), false, 0},
        {"pointer to itself", {0xc0, 0}, false, 0},
        {"two pointers in a loop", {0xc0, 2, 0xc0, 0}, false, 0},
        {"pointer past the end", {0xc0, 9}, false, 0},
        {"pointer cut in half", {1, 'a', 0xc0}, false, 0},
        {"label past the end", {5, 'a', 'b'}, false, 0},
        {"no terminator", {1, 'a'}, false, 0},
        {"empty", {}, false, 0},
        {"64 labels and the zero", labels(64), true, 129},
        {"65 labels and the zero", labels(65), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t pos = 0;
        // "label then pointer" starts after its leading zero.
        if (std::string(c.what) == "label then pointer")
            pos = 1;
        const size_t start = pos;
        EXPECT_EQ(DnsCodec::skipName(c.bytes.data(), c.bytes.size(), pos), c.ok);
        EXPECT_EQ(pos, c.ok ? c.end : start);
    }
}

TEST(DnsCodecAnswer, QuestionNameLoopIgnoresThePacket)
{
    Packet p(0);
    p.bytes[5] = 1;  // one question, whose name is a pointer to itself
    p.bytes.push_back(0xc0);
    p.bytes.push_back(12);
    p.u16(12);
    p.u16(1);
    bool accepted = true;
    parse(p.bytes, &accepted);
    EXPECT_FALSE(accepted);
}
