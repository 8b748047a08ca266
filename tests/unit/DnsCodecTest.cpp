// The multicast DNS packets: the question bytes, answers as tables of packets built record
// by record (one server as the packet's records give it; several servers linked by name),
// the address chosen to dial, and names that must be refused (loops, runs past the end,
// too long).
#include "lookup/DnsCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an answer packet: header, optional question, records.
class Packet {
public:
    // Writes the header: id, flags 0x8400 (a response with the authoritative bit), the question
    // count, and three zero counts for the answer, authority and additional sections, which
    // record() raises. Each question asks for _zkusb._tcp.local with type 12 (PTR) and class 1.
    // Packet(0) has no question section, which wire() relies on.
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
    // Appends owner name, type, class 1, TTL 120 (written as the two halves 0 and 120) and the
    // data length. A non-negative `claimedLength` is written instead of the real size, to build
    // records that claim to run past the packet. The section's count lives at byte 6 + 2*section,
    // so answers are at 6, authority at 8 and additional at 10. Those two bytes are read,
    // incremented and written back big-endian.
    Packet& record(uint16_t type, const Bytes& data, int section = 0, int claimedLength = -1,
                   const std::string& owner = "x.local")
    {
        name(owner);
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
    // Nine data bytes: six for priority, weight and port, then the three-byte name "h" (label
    // length 1, 'h', root zero).
    Packet& srv(uint16_t port, int section = 0)
    {
        // Priority, weight, port, then the target name "h".
        return record(DnsCodec::kTypeSrv, {0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port), 1, 'h', 0}, section);
    }
    // No owner is given, so the record is owned by "x.local", as are srv() and txt() by default.
    Packet& a(Bytes address, int section = 0) { return record(DnsCodec::kTypeA, address, section); }
    // One length-prefixed TXT string. The length is a single byte, so strings up to 255 bytes fit;
    // the 200-byte case relies on this.
    Packet& txt(const std::string& first, int section = 0, const std::string& owner = "x.local")
    {
        Bytes d{uint8_t(first.size())};
        d.insert(d.end(), first.begin(), first.end());
        return record(DnsCodec::kTypeTxt, d, section, -1, owner);
    }
    // DNS-SD records with their names: a PTR naming `instance`, its SRV on `host`, an
    // address record of `host`.
    Packet& ptr(const std::string& instance, int section = 0)
    {
        // A PTR is owned by the service type, and its data is the instance name in wire form.
        return record(DnsCodec::kTypePtr, wire(instance), section, -1, "_zkusb._tcp.local");
    }
    Packet& srvOf(const std::string& instance, uint16_t port, const std::string& host, int section = 0)
    {
        // SRV data: zero priority and weight, the port big-endian, then the target host name
        // uncompressed.
        Bytes d{0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
        const Bytes target = wire(host);
        d.insert(d.end(), target.begin(), target.end());
        return record(DnsCodec::kTypeSrv, d, section, -1, instance);
    }
    Packet& addressOf(const std::string& host, const Bytes& address, int section = 2)
    {
        // Four bytes make an A record; any other size makes an AAAA record. By default it goes
        // into the additional section (2).
        return record(address.size() == 4 ? DnsCodec::kTypeA : DnsCodec::kTypeAaaa, address, section, -1, host);
    }
    static Bytes wire(const std::string& dotted)
    {
        // A zero-question Packet is used only for its name() encoder. Clearing drops the 12 header
        // bytes so only the encoded name is returned; "h.local" gives
        // {1,'h',5,'l','o','c','a','l',0}.
        Packet p(0);
        p.bytes.clear();
        p.name(dotted);
        return p.bytes;
    }
    void u16(uint16_t v)
    {
        bytes.push_back(uint8_t(v >> 8));
        bytes.push_back(uint8_t(v));
    }
    void name(const std::string& dotted)
    {
        // Each dot-separated piece becomes a length byte followed by its bytes, and a zero byte
        // ends the name. For "x.local" the loop first writes 1,'x', then 5 and "local" (where find
        // returns npos so the piece runs to the end), then stops with start past the size.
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

// Parses with expected transaction id 0, the id Packet writes by default. `accepted` receives the
// packet-level result, separate from how many servers came out.
std::vector<DnsCodec::Answer> parse(const Bytes& b, bool* accepted = nullptr)
{
    std::vector<DnsCodec::Answer> servers;
    const bool ok = DnsCodec::parsePacket(b.data(), b.size(), 0, servers);
    if (accepted)
        *accepted = ok;
    return servers;
}

// A server as "ipv4|ipv6|link-local|port|name", to compare whole lists at once.
std::string text(const DnsCodec::Answer& a)
{
    return a.ipv4 + "|" + a.ipv6 + "|" + a.ipv6LinkLocal + "|" + std::to_string(a.port) + "|" + a.name;
}

std::vector<std::string> texts(const Bytes& b)
{
    std::vector<std::string> out;
    for (const DnsCodec::Answer& a : parse(b))
        out.push_back(text(a));
    return out;
}

const Bytes kAddress{192, 168, 1, 7};
// The tables expect this address written as "2001:db8::a".
const Bytes kAddress6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};
// A link-local address (fe80 prefix). The tables expect it written as "fe80::211:22ff:fe33:4455".
const Bytes kLinkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

}  // namespace

TEST(DnsCodecQuery, ExactBytesForBothServiceTypes)
{
    Bytes q;
    ASSERT_TRUE(DnsCodec::buildPtrQuery("_zkusb._tcp", false, q));
    // The 12-byte header has only a question count of 1. The name takes 19 bytes (6 "_zkusb", 4
    // "_tcp", 5 "local", each behind its length byte, plus the final zero). Then come type 0x000c
    // and class 0x8001, whose top bit is set when the second argument is false. That makes 12 + 19
    // + 4 = 35 bytes.
    const Bytes expected{0,    0,    0,    0,    0,    1,    0,    0,    0,    0,    0,    0,
                         6,    0x5f, 0x7a, 0x6b, 0x75, 0x73, 0x62, 4,    0x5f, 0x74, 0x63, 0x70,
                         5,    0x6c, 0x6f, 0x63, 0x61, 0x6c, 0,    0,    0x0c, 0x80, 0x01};
    EXPECT_EQ(q, expected);

    ASSERT_TRUE(DnsCodec::buildPtrQuery("_ssl_zkusb._tcp", true, q));
    // The name "_ssl_zkusb._tcp.local" takes 1+10+1+4+1+5+1 = 23 bytes, so 12 + 23 + 4 = 39, with
    // the class at bytes 37 and 38.
    EXPECT_EQ(q.size(), 39u);
    EXPECT_EQ(q[12], 10);  // "_ssl_zkusb"
    EXPECT_EQ(q[37], 0x00);  // class 1 from port 5353
    EXPECT_EQ(q[38], 0x01);
}

TEST(DnsCodecQuery, RefusesWhatCannotBeEncoded)
{
    Bytes q;
    // Service types longer than 24 bytes are refused. A label of zero length is also refused. A
    // capacity of 34 is one byte short of the 35 this query needs.
    EXPECT_FALSE(DnsCodec::buildPtrQuery(std::string(25, 'a'), false, q));  // over 24 bytes
    EXPECT_TRUE(DnsCodec::buildPtrQuery(std::string(24, 'a'), false, q));
    EXPECT_FALSE(DnsCodec::buildPtrQuery("a..b", false, q));              // empty label
    EXPECT_FALSE(DnsCodec::buildPtrQuery("_zkusb._tcp", false, q, 34));   // capacity
}

// Packets with a single SRV record: one server, the later record of a type replacing the
// earlier, names not needed to link the records.
TEST(DnsCodecAnswer, OneServiceTable)
{
    struct Case {
        const char* what;
        Packet packet;
        const char* server;  // "" when the packet gives none
    };
    std::vector<Case> cases = {
        {"srv, a and txt", Packet().srv(17602).a(kAddress).txt("hub1"), "192.168.1.7|||17602|hub1"},
        {"no srv", Packet().a(kAddress).txt("hub1"), ""},
        {"no address", Packet().srv(17602), ""},
        {"a and aaaa", Packet().srv(1).a(kAddress).record(DnsCodec::kTypeAaaa, kAddress6),
         "192.168.1.7|2001:db8::a||1|"},
        {"a of 5 bytes", Packet().srv(1).a({1, 2, 3, 4, 5}), "0.0.0.0|||1|"},
        {"aaaa of 4 bytes", Packet().srv(1).record(DnsCodec::kTypeAaaa, kAddress), "|::||1|"},
        {"srv of 7 bytes", Packet().a(kAddress).record(DnsCodec::kTypeSrv, {0, 0, 0, 0, 0x44, 0xc2, 0}), ""},
        {"srv of 8 bytes", Packet().a(kAddress).record(DnsCodec::kTypeSrv, {0, 0, 0, 0, 0x44, 0xc2, 0, 0}),
         "192.168.1.7|||17602|"},
        {"later a replaces", Packet().srv(1).a(kAddress).a({10, 0, 0, 1}), "10.0.0.1|||1|"},
        {"txt of 200", Packet().srv(1).a(kAddress).txt(std::string(200, 'n')),
         "192.168.1.7|||1|nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {"txt length past data", Packet().srv(1).a(kAddress).record(DnsCodec::kTypeTxt, {9, 'a', 'b'}),
         "192.168.1.7|||1|ab"},
        {"empty txt", Packet().srv(1).a(kAddress).record(DnsCodec::kTypeTxt, {}), "192.168.1.7|||1|"},
        {"records in additional section", Packet().srv(7, 2).a(kAddress, 2), "192.168.1.7|||7|"},
        {"zero questions", Packet(0).srv(7).a(kAddress), "192.168.1.7|||7|"},
        {"two questions", Packet(2).srv(7).a(kAddress), ""},
        // The records a responder sends, named as DNS-SD names them.
        {"linked by name", Packet().ptr("hub1._zkusb._tcp.local").srvOf("hub1._zkusb._tcp.local", 17602, "h.local")
                               .txt("hub1", 0, "hub1._zkusb._tcp.local").addressOf("h.local", kAddress),
         "192.168.1.7|||17602|hub1"},
        // The PTR names another instance: the packet's one SRV record is still its server.
        {"ptr to another name", Packet().ptr("other._zkusb._tcp.local").srv(17602).a(kAddress).txt("hub1"),
         "192.168.1.7|||17602|hub1"},
        // The host's own address wins over another host's that comes later.
        {"address of the srv's host", Packet().srvOf("i.local", 17602, "h.local").addressOf("h.local", kAddress)
                                          .addressOf("other.local", {10, 0, 0, 1}),
         "192.168.1.7|||17602|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> got = texts(c.packet.bytes);
        // An empty `server` means the packet must yield no server at all.
        EXPECT_EQ(got, *c.server ? std::vector<std::string>{c.server} : std::vector<std::string>{});
    }
}

// Several services in one answer, as a responder sends every instance it knows: one
// server per instance, each with its own port, host address and name.
TEST(DnsCodecAnswer, SeveralServicesTable)
{
    // The names contain spaces and mixed case, so matching records by name must compare the whole
    // label text case-insensitively.
    const std::string a = "hub a._zkusb._tcp.local", b = "Hub B._zkusb._tcp.local", c = "c._zkusb._tcp.local";
    struct Case {
        const char* what;
        Packet packet;
        std::vector<std::string> servers;
    };
    // The table shows that, when PTR records are present, servers come out in PTR order, one per
    // distinct instance that has an SRV whose host has an address. SRVs no PTR names are ignored.
    // Without any PTR, every SRV with a resolvable host becomes a server.
    std::vector<Case> cases = {
        {"two on one host",
         Packet().ptr(a).ptr(b).srvOf(a, 17602, "host1.local", 2).txt("a", 2, a).srvOf(b, 17612, "host1.local", 2)
             .txt("b", 2, b).addressOf("host1.local", kAddress),
         {"192.168.1.7|||17602|a", "192.168.1.7|||17612|b"}},
        {"three on two hosts",
         Packet().ptr(a).ptr(b).ptr(c).srvOf(a, 17602, "host1.local", 2).srvOf(b, 17612, "host1.local", 2)
             .srvOf(c, 17622, "host2.local", 2).addressOf("host1.local", {192, 0, 2, 1})
             .addressOf("host2.local", {192, 0, 2, 3}),
         {"192.0.2.1|||17602|", "192.0.2.1|||17612|", "192.0.2.3|||17622|"}},
        {"in the order of the ptr records",
         Packet().ptr(b).ptr(a).srvOf(a, 1, "h.local", 2).srvOf(b, 2, "h.local", 2).addressOf("h.local", kAddress),
         {"192.168.1.7|||2|", "192.168.1.7|||1|"}},
        {"an instance without srv is left out",
         Packet().ptr(a).ptr(b).srvOf(a, 1, "h.local", 2).addressOf("h.local", kAddress),
         {"192.168.1.7|||1|"}},
        {"an instance whose host has no address is left out",
         Packet().ptr(a).ptr(b).srvOf(a, 1, "h1.local", 2).srvOf(b, 2, "h2.local", 2).addressOf("h1.local", kAddress),
         {"192.168.1.7|||1|"}},
        {"names compare without regard to case",
         Packet().ptr("HUB A._ZKUSB._TCP.LOCAL").ptr(b).srvOf(a, 1, "H.local", 2).srvOf("hub b._zkusb._tcp.local", 2,
                                                                                         "h.LOCAL", 2)
             .txt("a", 2, "Hub A._zkusb._tcp.local").addressOf("h.local", kAddress),
         {"192.168.1.7|||1|a", "192.168.1.7|||2|"}},
        {"an instance named twice is one server",
         Packet().ptr(a).ptr(a).srvOf(a, 1, "h.local", 2).addressOf("h.local", kAddress), {"192.168.1.7|||1|"}},
        {"an srv no ptr names is another service's",
         Packet().ptr(a).srvOf(a, 1, "h.local", 2).srvOf("x._http._tcp.local", 80, "h.local", 2)
             .addressOf("h.local", kAddress),
         {"192.168.1.7|||1|"}},
        {"without ptr records every srv is a server",
         Packet().srvOf(a, 1, "h1.local").srvOf(b, 2, "h2.local").addressOf("h2.local", {10, 0, 0, 2})
             .addressOf("h1.local", {10, 0, 0, 1}),
         {"10.0.0.1|||1|", "10.0.0.2|||2|"}},
        {"each host's addresses",
         Packet().ptr(a).ptr(b).srvOf(a, 1, "h1.local", 2).srvOf(b, 2, "h2.local", 2)
             .addressOf("h1.local", kAddress6).addressOf("h2.local", kLinkLocal).addressOf("h2.local", kAddress),
         {"|2001:db8::a||1|", "192.168.1.7||fe80::211:22ff:fe33:4455|2|"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(texts(k.packet.bytes), k.servers);
    }
}

// A host's link-local address never hides its global one, whatever the record order.
TEST(DnsCodecAnswer, LinkLocalAndGlobalAddressesAreKeptApart)
{
    // Both orders of the same two AAAA records must fill the global and link-local fields
    // separately, so neither replaces the other.
    for (bool linkLocalFirst : {true, false}) {
        SCOPED_TRACE(linkLocalFirst ? "link-local first" : "global first");
        Packet p;
        p.srv(1);
        p.record(DnsCodec::kTypeAaaa, linkLocalFirst ? kLinkLocal : kAddress6);
        p.record(DnsCodec::kTypeAaaa, linkLocalFirst ? kAddress6 : kLinkLocal);
        EXPECT_EQ(texts(p.bytes), std::vector<std::string>{"|2001:db8::a|fe80::211:22ff:fe33:4455|1|"});
    }
}

TEST(DnsCodecHost, ChoiceTable)
{
    DnsCodec::Answer both;  // an A and a link-local AAAA record
    both.ipv4 = "192.0.2.7";
    both.ipv6LinkLocal = "fe80::1";
    DnsCodec::Answer linkLocalOnly;
    linkLocalOnly.ipv6LinkLocal = "fe80::1";
    DnsCodec::Answer all = both;
    all.ipv6 = "2001:db8::7";
    DnsCodec::Answer global;
    global.ipv4 = "192.0.2.7";
    global.ipv6 = "2001:db8::7";
    struct Case {
        const char* what;
        const DnsCodec::Answer& answer;
        bool preferIPv6;
        const char* scope;
        const char* host;
    } cases[] = {
        {"-p: link-local through the interface", both, true, "eth1", "fe80::1%eth1"},
        {"-p: link-local without an interface passed over", both, true, "", "192.0.2.7"},
        {"no -p: the IPv4 address", both, false, "eth1", "192.0.2.7"},
        {"-p: global before link-local", all, true, "eth1", "2001:db8::7"},
        {"no -p: IPv4 before global", global, false, "eth1", "192.0.2.7"},
        {"-p: global", global, true, "", "2001:db8::7"},
        {"only link-local, with an interface", linkLocalOnly, false, "lo", "fe80::1%lo"},
        {"only link-local, no interface: nothing to dial", linkLocalOnly, true, "", ""},
    };
    // Per the table, with preferIPv6 a global IPv6 comes first, then a link-local one if a scope
    // is given (written as "addr%scope"), then IPv4. Without it, IPv4 comes first. A
    // link-local-only answer with no scope yields an empty host, meaning nothing to dial.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DnsCodec::chooseHost(c.answer, c.preferIPv6, c.scope), c.host);
    }
}

// The name is cut to 31 bytes at the last whole character; non-UTF-8 bytes at 31 bytes.
TEST(DnsCodecAnswer, NameCutAtAWholeCharacter)
{
    struct Case {
        const char* txt;
        const char* name;
    } cases[] = {
        {"Lab hub Z\xc3\xbcrich \xe2\x80\x93 Raum 3 \xe6\x9d\xb1\xe4\xba\xac \xe3\x83\x86",
         "Lab hub Z\xc3\xbcrich \xe2\x80\x93 Raum 3 \xe6\x9d\xb1"},
        {"Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xe2\x9c\x93", "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xe2\x9c\x93"},
        {"123456789012345678901234567890\xc3\xbc", "123456789012345678901234567890"},
        {"1234567890123456789012345678901\xc3\xbc", "1234567890123456789012345678901"},
        {"12345678901234567890123456789\xc3\xbc!", "12345678901234567890123456789\xc3\xbc"},
        {"1234567890123456789012345\x80\x80\x80\x80\x80\x80\x80\x80", "1234567890123456789012345\x80\x80\x80\x80\x80\x80"},
    };
    // Byte arithmetic from the cases: 30 ASCII bytes plus a two-byte character make 32, so the
    // character is dropped and 30 bytes remain. With 29 ASCII bytes the two-byte character ends
    // exactly at 31, and the "!" after it is dropped. The 25 ASCII bytes followed by 0x80 bytes
    // are cut at 31 bytes, keeping six of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.txt);
        const std::vector<DnsCodec::Answer> servers = parse(Packet().srv(1).a(kAddress).txt(c.txt).bytes);
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(servers[0].name, c.name);
    }
}

TEST(DnsCodecAnswer, RecordRunningPastThePacketStopsTheSections)
{
    // The one answer claims 400 bytes of data: it is not applied, and since fewer
    // answers were parsed than counted, the additional records behind it are not read.
    Packet p;
    // The first answer claims 400 data bytes that the packet does not hold. Only one answer is
    // counted but none was parsed, so the SRV and A in the additional section are never reached
    // and no server results.
    p.record(DnsCodec::kTypeA, {10, 0, 0, 1}, 0, 400).srv(7, 2).a(kAddress, 2);
    EXPECT_TRUE(parse(p.bytes).empty());
}

TEST(DnsCodecAnswer, EveryTruncationIsSafe)
{
    // The A record comes last, so every cut loses it; in the packet of two services the
    // second host's address comes last, so a cut keeps at most the first server.
    const Bytes whole = Packet().txt("hub1").srv(17602).a(kAddress).bytes;
    const std::string a = "a._zkusb._tcp.local", b = "b._zkusb._tcp.local";
    const Bytes two = Packet().ptr(a).ptr(b).srvOf(a, 1, "h1.local", 2).srvOf(b, 2, "h2.local", 2)
                          .addressOf("h1.local", kAddress).addressOf("h2.local", kAddress6).bytes;
    // Every proper prefix of `whole` is parsed. Each loses the final A record at least, so none
    // may yield a server; this also checks that no prefix length makes the parser misbehave.
    for (size_t n = 0; n < whole.size(); ++n)
        EXPECT_TRUE(parse(Bytes(whole.begin(), whole.begin() + long(n))).empty()) << n;
    // Prefixes of `two` may keep the first host's address but never the second's, so at most one
    // server comes out.
    for (size_t n = 0; n < two.size(); ++n)
        EXPECT_LE(parse(Bytes(two.begin(), two.begin() + long(n))).size(), 1u) << n;
    EXPECT_EQ(parse(whole).size(), 1u);
    EXPECT_EQ(parse(two).size(), 2u);
}

TEST(DnsCodecAnswer, TransactionAndHeader)
{
    const Bytes p = Packet(1, 5).srv(1).a(kAddress).bytes;
    std::vector<DnsCodec::Answer> answer;
    // The packet carries id 5: an expected id of 6 is refused, 5 is accepted, and -1 accepts any
    // id. Eleven bytes is shorter than the 12-byte header and is refused, as is a null buffer of
    // length zero.
    EXPECT_FALSE(DnsCodec::parsePacket(p.data(), p.size(), 6, answer));
    EXPECT_TRUE(DnsCodec::parsePacket(p.data(), p.size(), 5, answer));
    EXPECT_TRUE(DnsCodec::parsePacket(p.data(), p.size(), -1, answer));
    EXPECT_FALSE(DnsCodec::parsePacket(p.data(), 11, 0, answer));
    EXPECT_FALSE(DnsCodec::parsePacket(nullptr, 0, 0, answer));
}

TEST(DnsCodecName, SkipTable)
{
    // Pointer k sits at byte 2k and points at byte 2(k+1). The last pointer points at the plain
    // name "a" after the chain. Whatever the chain length, skipping ends right after the first
    // pointer, at position 2.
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
        // Each label is 2 bytes (length 1 and 'l'), so 64 labels plus the terminator come to 129
        // bytes.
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
        // On success the position moves just past the name. On failure it must stay where it
        // started.
        EXPECT_EQ(pos, c.ok ? c.end : start);
    }
}

TEST(DnsCodecAnswer, QuestionNameLoopIgnoresThePacket)
{
    Packet p(0);
    // Byte 5 is the low byte of the question count. The question name appended next is the pointer
    // 0xc0 12, i.e. offset 12, which is where the pointer itself sits.
    p.bytes[5] = 1;  // one question, whose name is a pointer to itself
    p.bytes.push_back(0xc0);
    p.bytes.push_back(12);
    p.u16(12);
    p.u16(1);
    bool accepted = true;
    parse(p.bytes, &accepted);
    // The whole packet must be rejected, not just that question skipped.
    EXPECT_FALSE(accepted);
}
