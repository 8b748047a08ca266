// The gate on reverse connections waiting for their login, the accept failures a
// listener survives, and the thread start that fails without ending the process.
#include "app/ThreadStart.h"
#include "connection/TCPTransport.h"
#include "lookup/PeerGate.h"
#include "lookup/ReverseLookupService.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

TEST(PeerGate, LimitsInTotalAndPerAddressAndPlacesComeBack)
{
    auto gate = PeerGate::create(PeerGate::Limits{5, 2});
    using V = PeerGate::Verdict;
    struct Step {
        const char* address;
        V verdict;
    } steps[] = {
        {"10.0.0.1", V::Admitted},   {"10.0.0.1", V::Admitted},    {"10.0.0.1", V::AddressFull},
        {"10.0.0.2", V::Admitted},   {"2001:DB8::A", V::Admitted}, {"10.0.0.3", V::Admitted},
        {"10.0.0.4", V::MadeRoom},   {"10.0.0.5", V::MadeRoom},    {"10.0.0.4", V::TotalFull},
    };
    std::vector<std::shared_ptr<PeerGate::Ticket>> held;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.address);
        V verdict = V::Admitted;
        auto ticket = gate->admit(s.address, verdict);
        EXPECT_EQ(verdict, s.verdict);
        EXPECT_EQ(ticket != nullptr, s.verdict == V::Admitted || s.verdict == V::MadeRoom);
        if (ticket)
            held.push_back(ticket);
    }
    // 10.0.0.4 and .5 took the places of the two from 10.0.0.1, which are closing; a source
    // that had a place makes no room again.
    EXPECT_EQ(gate->waiting(), 5u);
    EXPECT_EQ(gate->closing(), 2u);
    EXPECT_EQ(gate->waitingFrom("10.0.0.1"), 0u);
    EXPECT_EQ(gate->waitingFrom("10.0.0.4"), 1u);
    // A place given back (a login, a close) admits the next one without closing any.
    held.erase(held.begin(), held.begin() + 3);
    EXPECT_EQ(gate->closing(), 0u);
    EXPECT_EQ(gate->waiting(), 4u);
    V verdict;
    EXPECT_NE(gate->admit("10.0.0.1", verdict), nullptr);
    EXPECT_EQ(verdict, V::Admitted);
    EXPECT_EQ(gate->waiting(), 4u);  // the ticket just made went again at once
    held.clear();
    EXPECT_EQ(gate->waiting(), 0u);
    EXPECT_EQ(gate->waitingFrom("10.0.0.1"), 0u);
}

// Silent peers cannot keep a newcomer out: with every place taken the longest waiting
// is closed for it, a place past its hello time is closed on the sweep, and the places
// closed but not yet gone stay bounded.
TEST(PeerGate, SilentPeersMakeRoomAndAreClosedAfterTheHelloTime)
{
    auto gate = PeerGate::create(PeerGate::Limits{3, 3});
    using V = PeerGate::Verdict;
    const auto t0 = PeerGate::Clock::now();
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    std::vector<int> closedPeers;
    std::vector<std::shared_ptr<PeerGate::Ticket>> held;
    auto admit = [&](const std::string& address, int peer, int atMs, V expected, const char* room = nullptr) {
        SCOPED_TRACE(peer);
        V verdict;
        std::string closed;
        auto t = gate->admit(address, verdict, &closed, t0 + ms(atMs));
        if (t)
            t->arm([&closedPeers, peer] {
                closedPeers.push_back(peer);
                return true;
            });
        EXPECT_EQ(verdict, expected);
        if (room) {
            EXPECT_EQ(closed, room);
        }
        if (t)
            held.push_back(t);
        return t != nullptr;
    };
    admit("a", 0, 0, V::Admitted);
    admit("b", 1, 10, V::Admitted);
    admit("c", 2, 20, V::Admitted);
    // Full: each newcomer closes the longest waiting place still open.
    admit("d", 3, 30, V::MadeRoom, "a");
    admit("e", 4, 40, V::MadeRoom, "b");
    admit("f", 5, 50, V::MadeRoom, "c");
    EXPECT_EQ(closedPeers, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(gate->waiting(), 3u);
    EXPECT_EQ(gate->closing(), 3u);
    // As many closing as places: a newcomer waits until one of them has gone.
    admit("g", 6, 60, V::TotalFull);
    held.erase(held.begin());  // peer 0's connection went
    // A source that had a place or was refused one (connecting again at once) takes no
    // other's place for a while; a new source does.
    admit("g", 6, 65, V::TotalFull);
    admit("a", 0, 66, V::TotalFull);
    admit("h", 7, 70, V::MadeRoom, "d");
    // The sweep closes the places past their hello time (here e's), each once.
    EXPECT_EQ(gate->closeSilent(t0 + ms(40) + PeerGate::kHelloTime).hellos, 1u);
    EXPECT_EQ(gate->closeSilent(t0 + ms(40) + PeerGate::kHelloTime).hellos, 0u);
    EXPECT_EQ(closedPeers, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(gate->waiting(), 2u);
    // A marked source still gets a free place; its mark lapses.
    admit("a", 0, 80, V::Admitted);
    held.clear();
    EXPECT_EQ(gate->waiting(), 0u);
    EXPECT_EQ(gate->closing(), 0u);
    for (int i = 0; i < 3; ++i)
        admit("x" + std::to_string(i), 10 + i, 100, V::Admitted);
    admit("b", 1, 100, V::TotalFull);
    admit("b", 1, 100 + 1000 * int(PeerGate::kMarkTime.count()), V::MadeRoom, "x0");
}

namespace {

// True when a byte written on `from` arrives on `to`.
bool carries(int from, int to)
{
    char c = 'x';
    if (send(from, &c, 1, MSG_NOSIGNAL) != 1)
        return false;
    pollfd p{to, POLLIN, 0};
    return poll(&p, 1, 2000) == 1 && recv(to, &c, 1, 0) == 1 && c == 'x';
}

}  // namespace

// A connection closes its descriptor when it stops, and the number goes to the next socket
// at once; the place may still be held then. Its close (the sweep, or room made for a
// newcomer) must not reach the socket that took the number.
TEST(PeerGate, AClosedPlaceNeverShutsDownTheSocketThatTookItsNumber)
{
    enum class Close { Sweep, MakeRoom };
    for (Close how : {Close::Sweep, Close::MakeRoom}) {
        SCOPED_TRACE(how == Close::Sweep ? "sweep" : "make room");
        auto gate = PeerGate::create(PeerGate::Limits{1, 1});
        const auto t0 = PeerGate::Clock::now();
        PeerGate::Verdict verdict;
        int first[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
        const int number = first[0];
        auto* transport = new TCPTransport(number, nullptr, "10.0.0.1", 1, false, gate->admit("10.0.0.1", verdict));
        ASSERT_NE(transport->waitingPlace, nullptr);
        // The connection's close: the stream shut down, then the descriptor released; the
        // transport itself is deleted later.
        transport->close();
        transport->releaseDescriptor();
        int next[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, next), 0);
        if (next[0] != number) {
            ASSERT_EQ(dup2(next[0], number), number);
            close(next[0]);
        }
        if (how == Close::Sweep) {
            gate->closeSilent(t0 + PeerGate::kHelloTime);
        } else {
            auto newcomer = gate->admit("10.0.0.2", verdict);
            EXPECT_NE(newcomer, nullptr);
        }
        EXPECT_TRUE(carries(number, next[1]));
        EXPECT_TRUE(carries(next[1], number));
        EXPECT_FALSE(transport->waitingClosed());
        delete transport;
        for (int fd : {number, next[1], first[1]})
            close(fd);
    }
}

// The place's close goes through the transport: it shuts the stream down and says the
// close was this client's, also when the place was closed before the transport was made.
TEST(PeerGate, AClosedPlaceShutsItsTransportDown)
{
    for (bool closedFirst : {false, true}) {
        SCOPED_TRACE(closedFirst ? "closed before the transport" : "closed while it waits");
        auto gate = PeerGate::create(PeerGate::Limits{1, 1});
        const auto t0 = PeerGate::Clock::now();
        PeerGate::Verdict verdict;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto place = gate->admit("10.0.0.1", verdict, nullptr, t0);
        if (closedFirst) {
            EXPECT_EQ(gate->closeSilent(t0 + PeerGate::kHelloTime).hellos, 1u);
        }
        TCPTransport transport(pair[0], nullptr, "10.0.0.1", 1, false, std::move(place));
        if (!closedFirst) {
            EXPECT_FALSE(transport.waitingClosed());
            EXPECT_EQ(gate->closeSilent(t0 + PeerGate::kHelloTime).hellos, 1u);
        }
        EXPECT_TRUE(transport.waitingClosed());
        char c;
        EXPECT_EQ(recv(pair[1], &c, 1, 0), 0);  // the peer sees the end of the stream
        EXPECT_EQ(gate->closing(), 1u);
        transport.releaseDescriptor();
        EXPECT_EQ(gate->closing(), 0u);  // the place went back with the descriptor
        close(pair[1]);
    }
}

// A connection that is ending by itself (its peer closed the stream, or this side is
// closing it) has said why: its place's close neither shuts it down again nor counts as a
// close of this client's, so no second cause is logged for it; the place still goes.
TEST(PeerGate, AConnectionEndingByItselfIsNotClosedAgain)
{
    enum class End { PeerClosed, Closing, MakeRoom };
    for (End how : {End::PeerClosed, End::Closing, End::MakeRoom}) {
        SCOPED_TRACE(int(how));
        auto gate = PeerGate::create(PeerGate::Limits{1, 1});
        const auto t0 = PeerGate::Clock::now();
        PeerGate::Verdict verdict;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        TCPTransport transport(pair[0], nullptr, "10.0.0.1", 1, false, gate->admit("10.0.0.1", verdict, nullptr, t0));
        if (how == End::Closing) {
            transport.close();
        } else {
            close(pair[1]);
            pair[1] = -1;
            EXPECT_EQ(transport.readMsg(), nullptr);
            EXPECT_EQ(transport.readEnded(), Transport::ReadEnd::ClosedByPeer);
        }
        std::shared_ptr<PeerGate::Ticket> newcomer;
        if (how == End::MakeRoom) {
            std::string closedAddress;
            newcomer = gate->admit("10.0.0.2", verdict, &closedAddress, t0);
            EXPECT_NE(newcomer, nullptr);
            EXPECT_EQ(verdict, PeerGate::Verdict::Admitted);
            EXPECT_EQ(closedAddress, "");
        } else {
            const PeerGate::Closed closed = gate->closeSilent(t0 + PeerGate::kHelloTime);
            EXPECT_EQ(closed.hellos + closed.setUps, 0u);
        }
        EXPECT_FALSE(transport.waitingClosed());
        EXPECT_EQ(gate->waiting(), how == End::MakeRoom ? 1u : 0u);
        EXPECT_EQ(gate->closing(), 1u);
        transport.releaseDescriptor();
        EXPECT_EQ(gate->closing(), 0u);
        if (pair[1] >= 0)
            close(pair[1]);
    }
}

// A TLS peer's hello time starts when its set-up has ended, however long that took; a
// set-up that does not end is closed at the set-up time. A plain peer's counts from its
// admission.
TEST(PeerGate, ATlsPeersHelloTimeStartsWhenItsSetUpHasEnded)
{
    using W = PeerGate::Waits;
    using std::chrono::milliseconds;
    const auto t0 = PeerGate::Clock::now();
    const PeerGate::Clock::duration hello = PeerGate::kHelloTime, setUp = PeerGate::kSetUpTime;
    const struct Row {
        const char* name;
        W waits;
        PeerGate::Clock::duration setUpEnds;  // after the admission; negative: never
        PeerGate::Clock::duration open;       // still open then
        PeerGate::Clock::duration closed;     // closed by then
    } rows[] = {
        {"plain", W::ForHello, milliseconds(-1), hello - milliseconds(1), hello},
        {"TLS, a slow handshake", W::ForSetUp, milliseconds(9000), milliseconds(9000) + hello - milliseconds(1),
         milliseconds(9000) + hello},
        {"TLS, a quick handshake", W::ForSetUp, milliseconds(200), milliseconds(200) + hello - milliseconds(1),
         milliseconds(200) + hello},
        {"TLS, a handshake that does not end", W::ForSetUp, milliseconds(-1), setUp - milliseconds(1), setUp},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto gate = PeerGate::create();
        int closings = 0;
        PeerGate::Verdict verdict;
        auto ticket = gate->admit("a", verdict, nullptr, t0, r.waits);
        ASSERT_NE(ticket, nullptr);
        ticket->arm([&closings] { return ++closings > 0; });
        const auto count = [](const PeerGate::Closed& c) { return c.hellos + c.setUps; };
        // Not closed at the hello time from the admission while the set-up runs.
        const bool ends = r.setUpEnds.count() >= 0;
        if (r.waits == W::ForSetUp && (!ends || r.setUpEnds > hello)) {
            EXPECT_EQ(count(gate->closeSilent(t0 + hello)), 0u);
        }
        if (ends)
            ticket->setUpEnded(t0 + r.setUpEnds);
        EXPECT_EQ(count(gate->closeSilent(t0 + r.open)), 0u);
        EXPECT_EQ(closings, 0);
        // Reported as what it waited for: its hello, or the end of its set-up.
        const PeerGate::Closed closed = gate->closeSilent(t0 + r.closed);
        const bool setUpLate = r.waits == W::ForSetUp && !ends;
        EXPECT_EQ(closed.hellos, setUpLate ? 0u : 1u);
        EXPECT_EQ(closed.setUps, setUpLate ? 1u : 0u);
        EXPECT_EQ(closings, 1);
        // A set-up that ends after its place was closed opens nothing again.
        ticket->setUpEnded(t0 + r.closed);
        EXPECT_EQ(count(gate->closeSilent(t0 + r.closed + setUp)), 0u);
        EXPECT_EQ(gate->waiting(), 0u);
        EXPECT_EQ(gate->closing(), 1u);
    }
}

// Places admitted later but due earlier are closed all the same: a TLS place in its set-up
// holds up no later plain one.
TEST(PeerGate, APlaceInItsSetUpHoldsUpTheSweepOfNoOther)
{
    auto gate = PeerGate::create();
    const auto t0 = PeerGate::Clock::now();
    PeerGate::Verdict verdict;
    std::vector<std::string> closed;
    auto admit = [&](const std::string& address, PeerGate::Waits waits) {
        auto ticket = gate->admit(address, verdict, nullptr, t0, waits);
        if (ticket)
            ticket->arm([&closed, address] {
                closed.push_back(address);
                return true;
            });
        return ticket;
    };
    auto tls = admit("tls", PeerGate::Waits::ForSetUp);
    auto plain = admit("plain", PeerGate::Waits::ForHello);
    EXPECT_EQ(gate->closeSilent(t0 + PeerGate::kHelloTime).hellos, 1u);
    EXPECT_EQ(closed, std::vector<std::string>{"plain"});
    EXPECT_EQ(gate->waitingFrom("tls"), 1u);
}

TEST(PeerGate, AnIPv6SourceIsMarkedByItsPrefix)
{
    const struct {
        const char* address;
        const char* key;
    } rows[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"2001:DB8:1:2:AAAA::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:DB8:1:3::1", "2001:db8:1:3::/64"},
        {"::FFFF:10.0.0.1", "::FFFF:10.0.0.1"},
        {"not an address", "not an address"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(PeerGate::markKey(r.address), r.key) << r.address;
}

TEST(PeerGate, TicketsKeepTheGateAliveAndLimitsApplyToLaterAdmissions)
{
    auto gate = PeerGate::create(PeerGate::Limits{1, 1});
    PeerGate::Verdict verdict;
    std::shared_ptr<PeerGate::Ticket> ticket = gate->admit("a", verdict);
    ASSERT_NE(ticket, nullptr);
    gate->setLimits(PeerGate::Limits{0, 0});
    EXPECT_EQ(gate->admit("b", verdict), nullptr);
    EXPECT_EQ(verdict, PeerGate::Verdict::TotalFull);
    std::weak_ptr<PeerGate> weak = gate;
    gate.reset();
    EXPECT_FALSE(weak.expired());  // the listener went, a connection still waits
    ticket.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(ReverseAcceptFailure, Table)
{
    using F = ReverseLookupService::AcceptFailure;
    struct Case {
        int error;
        F failure;
    } cases[] = {
        {EMFILE, F::Resources},     {ENFILE, F::Resources},   {ENOBUFS, F::Resources},   {ENOMEM, F::Resources},
        {ECONNABORTED, F::Peer},    {EPROTO, F::Peer},        {ENETDOWN, F::Peer},       {EHOSTUNREACH, F::Peer},
        {EPERM, F::Peer},           {EBADF, F::Listener},     {EINVAL, F::Listener},     {ENOTSOCK, F::Listener},
        {EOPNOTSUPP, F::Listener},  {EFAULT, F::Listener},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReverseLookupService::classifyAcceptError(c.error), c.failure) << c.error;
}

TEST(ThreadStart, AFailedStartLeavesTheThreadEmptyAndSaysWhy)
{
    ThreadStart::failNext(1);
    std::thread t;
    std::string why;
    bool ran = false;
    EXPECT_FALSE(ThreadStart::start(t, [&] { ran = true; }, &why));
    EXPECT_FALSE(t.joinable());
    EXPECT_NE(why.find("thread"), std::string::npos) << why;
    ASSERT_TRUE(ThreadStart::start(t, [&] { ran = true; }));
    t.join();
    EXPECT_TRUE(ran);
}
