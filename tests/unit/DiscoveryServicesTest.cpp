// The reverse listeners on loopback (accepted peers offered as connected transports,
// stop within a second, port in use), the peer host text, and the multicast DNS search
// as far as it can be tested without sending anything: its settings and its control.
// A search pass itself runs only inside a private network namespace (LiteLookupBed).
#include "AppFixture.h"
#include "LogCapture.h"

#include "app/EventBus.h"
#include "app/ThreadStart.h"
#include "connection/TCPTransport.h"
#include "lookup/DnsCodec.h"
#include "lookup/LiteLookupService.h"
#include "lookup/ReverseLookupService.h"
#include "lookup/SSLReverseLookupService.h"
#include "records/LookupStateChangePayload.h"
#include "records/LookupStateControlEvent.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>

namespace {

class Offers {
public:
    struct Offer {
        wxString host;
        int port;
        bool ssl;
        int fd;
        wxString name;
        const LookupService* service;
        wxString serviceName;
    };
    Offers() { wxTheApp->Bind(wxEVT_THREAD, &Offers::onFound, this, EVT_SERVER_FOUND); }
    ~Offers() { wxTheApp->Unbind(wxEVT_THREAD, &Offers::onFound, this, EVT_SERVER_FOUND); }
    std::vector<Offer> offers;

private:
    void onFound(wxThreadEvent& ev)
    {
        LookupStateChangePayload p = ev.GetPayload<LookupStateChangePayload>();
        std::unique_ptr<TCPTransport> t(static_cast<TCPTransport*>(p.take()));
        offers.push_back({t->host, t->port, t->ssl, t->getFd(), p.foundName, p.lookupService,
                          p.lookupService->name});
    }
};

int connectTo(const char* address, int port)
{
    const bool v6 = strchr(address, ':') != nullptr;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage to = {};
    socklen_t length;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address, &a->sin_addr);
        length = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void control(const wxString& service, int action)
{
    LookupStateControlEvent c;
    c.serviceName = service;
    c.action = action;
    EventBus::postPayload(EVT_LOOKUP_CONTROL, c);
    wxTheApp->ProcessPendingEvents();
}

class Discovery : public AppFixture {};

}  // namespace

TEST(ReversePeerHost, Table)
{
    struct Case {
        const char* numeric;
        const char* host;
    } cases[] = {
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8::a", "2001:DB8::A"},
        {"10.1.2.3", "10.1.2.3"},
        {"::1", "::1"},
        {"fe80::ffff:1", "FE80::FFFF:1"},  // "::FFFF:" only stripped at the start
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReverseLookupService::peerHostText(c.numeric), c.host) << c.numeric;
}

TEST_F(Discovery, ReverseListenersOfferAcceptedPeersAsConnectedTransports)
{
    app.writeConfigLong("/General/ReverseLookupPort", 0, true);
    app.writeConfigLong("/General/SSLReverseLookupPort", 0, true);
    LogCapture log;
    Offers offers;
    ReverseLookupService plain(&app);
    SSLReverseLookupService tls(&app);
    EXPECT_EQ(plain.name, "Reverse");
    EXPECT_EQ(tls.name, "SSLReverse");
    control("Reverse", 0);
    control("SSLReverse", 0);
    ASSERT_TRUE(pumpUntil([&] { return plain.boundPort() > 0 && tls.boundPort() > 0; }));

    const int a = connectTo("127.0.0.1", plain.boundPort());
    const int b = connectTo("127.0.0.1", tls.boundPort());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(pumpUntil([&] { return offers.offers.size() == 2; }));
    for (const Offers::Offer& o : offers.offers) {
        EXPECT_EQ(o.host, "127.0.0.1");
        EXPECT_EQ(o.name, "127.0.0.1");
        EXPECT_GT(o.port, 0);
        EXPECT_GE(o.fd, 0) << "an accepted peer is handed on connected";
        EXPECT_EQ(o.ssl, o.service == &tls);
    }
    // A restart (the periodic refresh) leaves the listeners alone.
    const int port = plain.boundPort();
    control("", 2);
    EXPECT_EQ(plain.boundPort(), port);

    const auto before = std::chrono::steady_clock::now();
    control("Reverse", 1);
    // The listener notices a stop within its one-second poll; a stop that hung would not end.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    EXPECT_EQ(plain.boundPort(), 0);
    EXPECT_TRUE(log.has(wxLOG_Message, "ReverseLookupService stopped"));
    bool listening = false;
    for (const LogCapture::Line& l : log.lines())
        listening |= l.text.rfind("SSLReverseLookupService listening on port " + std::to_string(tls.boundPort()), 0) == 0;
    EXPECT_TRUE(listening);
    close(a);
    close(b);
    plain.unbindHandlers();
    tls.unbindHandlers();
}

TEST_F(Discovery, AListenerThreadThatCannotBeMadeLeavesTheServiceStoppedForALaterStart)
{
    app.writeConfigLong("/General/ReverseLookupPort", 0, true);
    LogCapture log;
    ReverseLookupService plain(&app);
    ThreadStart::failNext(1);
    control("Reverse", 0);
    ThreadStart::failNext(0);
    EXPECT_TRUE(log.contains("Could not start the Reverse lookup: no thread could be made"));
    control("Reverse", 0);
    ASSERT_TRUE(pumpUntil([&] { return plain.boundPort() > 0; }));
    control("Reverse", 1);
    plain.unbindHandlers();
}

// True when the listeners' own resolver question offers an IPv6 passive address here.
bool passiveIPv6Offered()
{
    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(nullptr, "0", &hints, &list) != 0)
        return false;
    bool v6 = false;
    for (const addrinfo* a = list; a; a = a->ai_next)
        v6 |= a->ai_family == AF_INET6;
    freeaddrinfo(list);
    return v6;
}

// With -p both listeners take the IPv6 address (dual-stack), whatever the resolver lists
// first: IPv6 and IPv4 peers are accepted on the one socket, each named by its own form.
TEST_F(Discovery, PreferIPv6MakesTheReverseListenersDualStack)
{
    if (!passiveIPv6Offered())
        GTEST_SKIP() << "this machine offers no IPv6 address to listen on";
    app.preferIPv6 = true;
    app.writeConfigLong("/General/ReverseLookupPort", 0, true);
    app.writeConfigLong("/General/SSLReverseLookupPort", 0, true);
    LogCapture log;
    Offers offers;
    ReverseLookupService plain(&app);
    SSLReverseLookupService tls(&app);
    control("Reverse", 0);
    control("SSLReverse", 0);
    ASSERT_TRUE(pumpUntil([&] { return plain.boundPort() > 0 && tls.boundPort() > 0; }));
    // A listener thread's line reaches the log only when the main thread flushes it.
    const std::string plainLine =
        "ReverseLookupService listening on port " + std::to_string(plain.boundPort()) + " (IPv6 dual-stack)";
    const std::string tlsLine =
        "SSLReverseLookupService listening on port " + std::to_string(tls.boundPort()) + " (IPv6 dual-stack)";
    EXPECT_TRUE(pumpUntil([&] { return log.has(wxLOG_Message, plainLine) && log.has(wxLOG_Message, tlsLine); }))
        << plainLine << " / " << tlsLine;

    std::vector<int> peers;
    for (int port : {plain.boundPort(), tls.boundPort()})
        for (const char* from : {"::1", "127.0.0.1"}) {
            peers.push_back(connectTo(from, port));
            EXPECT_GE(peers.back(), 0) << from << " to port " << port;
        }
    ASSERT_TRUE(pumpUntil([&] { return offers.offers.size() == 4; }));
    std::multiset<std::string> hosts;
    for (const Offers::Offer& o : offers.offers)
        hosts.insert(o.host.utf8_string());
    EXPECT_EQ(hosts, (std::multiset<std::string>{"127.0.0.1", "127.0.0.1", "::1", "::1"}));

    control("", 1);
    for (int fd : peers)
        close(fd);
    plain.unbindHandlers();
    tls.unbindHandlers();
}

TEST_F(Discovery, ReverseListenerOnAPortInUseFailsAndStaysRunningUntilStopped)
{
    // Take a port on every address, as another program would.
    const int other = socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0;
    setsockopt(other, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(other, 1), 0);
    socklen_t length = sizeof any;
    getsockname(other, reinterpret_cast<sockaddr*>(&any), &length);
    app.writeConfigLong("/General/ReverseLookupPort", ntohs(any.sin6_port), true);

    LogCapture log;
    ReverseLookupService plain(&app);
    plain.start();
    // The line names the port and why it could not be listened on.
    const std::string failed = "Failed to initialize the ReverseLookupService due to an error on port " +
                               std::to_string(ntohs(any.sin6_port)) + ", error 98 (Address already in use)";
    ASSERT_TRUE(pumpUntil([&] { return log.has(wxLOG_Error, failed); }));
    EXPECT_EQ(plain.boundPort(), 0);
    plain.stop();
    // A start after the stop listens again (here: fails again the same way).
    plain.start();
    plain.stop();
    close(other);
    plain.unbindHandlers();
}

TEST_F(Discovery, SearchSettingsAndNoPassWhileAutoFindIsOff)
{
    app.writeConfigLong("/General/BonjourLookupTimeout", 260, true);
    LogCapture log;
    // AutoFind absent: its default is the start-up flag, false.
    LiteLookupService plain(&app, "Bonjour", "Bonjour", "_zkusb._tcp");
    LiteLookupService tls(&app, "Bonjour SSL", "Bonjour SSL", "_ssl_zkusb._tcp");
    EXPECT_EQ(plain.lookupTimeout, 4);
    EXPECT_EQ(tls.serviceType, "_ssl_zkusb._tcp");
    // A restart does nothing while auto-find is off, and a stopped service stays so.
    control("", 2);
    control("Bonjour", 1);
    for (const LogCapture::Line& l : log.lines())
        EXPECT_EQ(l.text.find("Auto-find"), std::string::npos) << l.text;
    plain.unbindHandlers();
    tls.unbindHandlers();
}

// ---- a real search pass: only inside a private network namespace ------------------------

namespace {

// True only in a network namespace that holds nothing but loopback, set up for multicast
// by the bed test that runs this (ZKCL_PRIVATE_MULTICAST=1): never on the host's network.
bool privateMulticastNamespace()
{
    const char* flag = getenv("ZKCL_PRIVATE_MULTICAST");
    if (!flag || std::string(flag) != "1")
        return false;
    // if_nameindex asks this process's own network namespace (/sys/class/net may show
    // the host's).
    struct if_nameindex* names = if_nameindex();
    if (!names)
        return false;
    bool onlyLoopback = true;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
        onlyLoopback &= std::string(n->if_name) == "lo";
    if_freenameindex(names);
    return onlyLoopback;
}

// Answers every question on 224.0.0.251:5353 with `reply`, sent back to the asker.
class Responder {
public:
    explicit Responder(std::vector<uint8_t> reply) : reply(std::move(reply))
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(5353);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        ip_mreq m = {};
        inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.2", &m.imr_interface);
        ok = ok && setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        worker = std::thread([this] { run(); });
    }
    ~Responder()
    {
        done = true;
        worker.join();
        close(fd);
    }
    bool ok = false;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> questions;

private:
    void run()
    {
        while (!done) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t buffer[1500];
            sockaddr_in from = {};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                questions.emplace_back(buffer, buffer + n);
            }
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    std::vector<uint8_t> reply;
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread worker;
};

// An answer naming 127.0.0.9 (and, with `withIPv6`, fd00::9 too) at `port`.
std::vector<uint8_t> answerPacket(uint16_t port, const char* name, bool withIPv6 = false)
{
    std::vector<uint8_t> p = {0, 0, 0x84, 0, 0, 0, 0, uint8_t(withIPv6 ? 4 : 3), 0, 0, 0, 0};
    auto rr = [&](uint16_t type, std::vector<uint8_t> data) {
        p.insert(p.end(), {1, 'x', 0, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 120,
                           uint8_t(data.size() >> 8), uint8_t(data.size())});
        p.insert(p.end(), data.begin(), data.end());
    };
    rr(DnsCodec::kTypeSrv, {0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port), 1, 'h', 0});
    rr(DnsCodec::kTypeA, {127, 0, 0, 9});
    if (withIPv6)
        rr(DnsCodec::kTypeAaaa, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    std::vector<uint8_t> txt = {uint8_t(strlen(name))};
    txt.insert(txt.end(), name, name + strlen(name));
    rr(DnsCodec::kTypeTxt, txt);
    return p;
}

// A responder's answer for two instances on host "h": PTR, SRV and TXT records of each
// instance (ports 17602 and 17612, names hub1 and hub2), the host's A record 127.0.0.9 and
// its link-local AAAA record fe80::9.
std::vector<uint8_t> twoServicesPacket()
{
    std::vector<uint8_t> p = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 6};
    const std::vector<uint8_t> type = {6, '_', 'z', 'k', 'u', 's', 'b', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0};
    const std::vector<uint8_t> host = {1, 'h', 5, 'l', 'o', 'c', 'a', 'l', 0};
    auto instance = [&](char n) {
        std::vector<uint8_t> name = {4, 'h', 'u', 'b', uint8_t(n)};
        name.insert(name.end(), type.begin(), type.end());
        return name;
    };
    auto rr = [&](const std::vector<uint8_t>& owner, uint16_t rtype, std::vector<uint8_t> data) {
        p.insert(p.end(), owner.begin(), owner.end());
        p.insert(p.end(), {uint8_t(rtype >> 8), uint8_t(rtype), 0x80, 1, 0, 0, 0, 120, uint8_t(data.size() >> 8),
                           uint8_t(data.size())});
        p.insert(p.end(), data.begin(), data.end());
    };
    for (char n : {'1', '2'})
        rr(type, DnsCodec::kTypePtr, instance(n));
    for (char n : {'1', '2'}) {
        const uint16_t port = n == '1' ? 17602 : 17612;
        std::vector<uint8_t> srv = {0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
        srv.insert(srv.end(), host.begin(), host.end());
        rr(instance(n), DnsCodec::kTypeSrv, srv);
        rr(instance(n), DnsCodec::kTypeTxt, {4, 'h', 'u', 'b', uint8_t(n)});
    }
    rr(host, DnsCodec::kTypeA, {127, 0, 0, 9});
    rr(host, DnsCodec::kTypeAaaa, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    return p;
}

}  // namespace

TEST_F(Discovery, LiteLookupBedPassOffersAnsweredServers)
{
    if (!privateMulticastNamespace())
        GTEST_SKIP() << "needs a private network namespace set up for multicast";
    Responder responder(answerPacket(17602, "hub1"));
    ASSERT_TRUE(responder.ok);
    app.writeConfigBool("/General/AutoFind", true);
    app.writeConfigLong("/General/BonjourLookupTimeout", 1, true);
    LiteLookupService::resetFirstPassForTests();
    LogCapture log;
    Offers offers;
    std::vector<wxString> status;
    auto onStatus = [&](wxThreadEvent& ev) { status.push_back(ev.GetString()); };
    wxTheApp->Bind(wxEVT_THREAD, onStatus, EVT_STATUS_TEXT);
    {
        LiteLookupService plain(&app, "Bonjour", "Bonjour", "_zkusb._tcp");
        LiteLookupService tls(&app, "Bonjour SSL", "Bonjour SSL", "_ssl_zkusb._tcp");
        ASSERT_TRUE(pumpUntil([&] { return offers.offers.size() >= 2 && status.size() >= 3; }));
        EXPECT_TRUE(log.has(wxLOG_Message, "Auto-find (Bonjour) on"));
        EXPECT_TRUE(log.has(wxLOG_Message, "Auto-find (Bonjour SSL) on"));
        control("Bonjour", 1);
        EXPECT_TRUE(log.has(wxLOG_Message, "Auto-find (Bonjour) stopped"));
        plain.unbindHandlers();
        tls.unbindHandlers();
    }
    wxTheApp->Unbind(wxEVT_THREAD, onStatus, EVT_STATUS_TEXT);
    for (const Offers::Offer& o : offers.offers) {
        EXPECT_EQ(o.host, "127.0.0.9");
        EXPECT_EQ(o.port, 17602);
        EXPECT_EQ(o.name, "hub1");
        EXPECT_EQ(o.fd, -1);
        EXPECT_EQ(o.ssl, o.serviceName == "Bonjour SSL");
    }
    // Both first passes said they search; the first to end cleared the text once.
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[2], "");
    EXPECT_FALSE(LiteLookupService::firstPassPending());
    std::lock_guard<std::mutex> lock(responder.mutex);
    bool plainQuestion = false;
    for (const auto& q : responder.questions)
        plainQuestion |= q.size() == 35 && q[12] == 6 && q[33] == 0x80 && q[34] == 0x01;
    EXPECT_TRUE(plainQuestion);
}

// What a pass offers for an answer: with both an A and an AAAA record the IPv4 address, or
// with -p the IPv6 one; for two servers in one answer both, their link-local address with
// -p dialled through the interface the answer came in on (loopback here).
TEST_F(Discovery, LiteLookupBedPassOffersTheAnnouncedServers)
{
    if (!privateMulticastNamespace())
        GTEST_SKIP() << "needs a private network namespace set up for multicast";
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        bool preferIPv6;
        std::set<std::string> offers;  // "host port name"
    };
    const Case cases[] = {
        {"a and aaaa", answerPacket(17602, "hub1", true), false, {"127.0.0.9 17602 hub1"}},
        {"a and aaaa, -p", answerPacket(17602, "hub1", true), true, {"fd00::9 17602 hub1"}},
        {"two services", twoServicesPacket(), false, {"127.0.0.9 17602 hub1", "127.0.0.9 17612 hub2"}},
        {"two services, -p", twoServicesPacket(), true, {"fe80::9%lo 17602 hub1", "fe80::9%lo 17612 hub2"}},
    };
    app.writeConfigBool("/General/AutoFind", true);
    app.writeConfigLong("/General/BonjourLookupTimeout", 1, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Responder responder(c.answer);
        ASSERT_TRUE(responder.ok);
        app.preferIPv6 = c.preferIPv6;
        Offers offers;
        {
            LiteLookupService plain(&app, "Bonjour", "Bonjour", "_zkusb._tcp");
            ASSERT_TRUE(pumpUntil([&] { return offers.offers.size() >= c.offers.size(); }));
            control("Bonjour", 1);
            plain.unbindHandlers();
        }
        std::set<std::string> got;
        for (const Offers::Offer& o : offers.offers)
            got.insert((o.host + " " + std::to_string(o.port) + " " + o.name).ToStdString());
        EXPECT_EQ(got, c.offers);
    }
}
