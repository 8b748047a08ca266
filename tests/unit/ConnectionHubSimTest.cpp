// Connection against the hub simulator: the state order and the login bytes the hub
// receives, the time reply, the ping time-out, connect refused and timed out, and closes
// that land during the connect and during the hello (run under ASan in the sanitizer
// build, where a handler left bound to a deleted object would show).
#include "AppFixture.h"
#include "HubSimProcess.h"
#include "LogCapture.h"

#include "app/EventBus.h"
#include "connection/Connection.h"
#include "connection/ConnectionMessages.h"
#include "connection/FrameCodec.h"
#include "connection/MessageTypes.h"
#include "connection/MessageHeader.h"
#include "connection/TCPTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

std::string hexOf(const uint8_t* p, size_t n)
{
    std::ostringstream s;
    for (size_t i = 0; i < n; ++i) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", p[i]);
        s << b;
    }
    return s.str();
}

// A loopback listener that never accepts and whose accept queue is full, so a further
// connect stays unanswered until it times out.
// A listening socket on a free loopback port (in `port`).
int loopbackListener(int backlog, int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, backlog);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

class FullListener {
public:
    FullListener()
    {
        fd = loopbackListener(0, port);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        for (int i = 0; i < 3; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~FullListener()
    {
        for (int c : fillers)
            ::close(c);
        ::close(fd);
    }
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
};

class ConnectionHub : public AppFixture {
protected:
    static constexpr uint16_t kId = 7;

    void SetUp() override
    {
        AppFixture::SetUp();
        if (!hub.start())
            GTEST_SKIP() << "hubsim not built";
    }
    void TearDown() override
    {
        if (conn)
            closeAndDelete();
        AppFixture::TearDown();
    }
    Connection* open(int port, uint32_t connectTimeoutMs = 7000)
    {
        auto* t = new TCPTransport(-1, &app, "127.0.0.1", port, false);
        t->connectTimeoutMs = connectTimeoutMs;
        conn = new Connection(t, kId, "found-name", &app, nullptr);
        return conn;
    }
    bool waitState(int state, double seconds = 15)
    {
        return pumpUntil([&] { return states.seen(kId, state); }, seconds);
    }
    void closeAndDelete()
    {
        EventBus::postInt(EVT_CLOSE_CONNECTION, kId);
        EXPECT_TRUE(waitState(8));
        delete conn;
        conn = nullptr;
    }

    HubSim hub;
    StateRecorder states;
    Connection* conn = nullptr;
};

}  // namespace

TEST_F(ConnectionHub, ConnectingConnectedHelloHandledThenClosed)
{
    open(hub.port);
    ASSERT_TRUE(waitState(3));
    closeAndDelete();
    EXPECT_EQ(states.statesOf(kId), (std::vector<int>{4, 1, 3, 8}));
    const ConnectionEvent* last = states.last(kId);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->serverName, "hubsim");
    EXPECT_EQ(last->serverSerial, "HUBSIM-0001");
    EXPECT_EQ(last->hostname, "hubsim.local");
    EXPECT_EQ(last->serverMajor, 5);
    EXPECT_EQ(last->host, "127.0.0.1");
    EXPECT_FALSE(last->error);
    EXPECT_NE(last->connectedTime, 0);
    EXPECT_NE(hub.waitForLog("END client=1"), "");
}

TEST_F(ConnectionHub, SerialIsTheFoundNameUntilTheHello)
{
    ASSERT_EQ(hub.command("set autohello=0"), "OK");
    open(hub.port);
    ASSERT_TRUE(waitState(1));
    EXPECT_EQ(states.last(kId)->serverSerial, "found-name");
    EXPECT_EQ(states.last(kId)->serverName, "");
}

TEST_F(ConnectionHub, LoginBytesAsTheHubReceivesThem)
{
    open(hub.port);
    MessagePtr expected(ConnectionMessages::buildLogin(ConnectionMessages::loginUserText(),
                                                       ConnectionMessages::loginMachineText()));
    EXPECT_EQ(hub.waitForLog("RX client=1 type=0 "),
              "RX client=1 type=0 timeoutMs=0 opaque=000000000000000000000000 requestId=0 address=0 length=128 "
              "compressed=0 payload=" + hexOf(MessageHeader::payload(expected.get()), 128));
}

TEST_F(ConnectionHub, TimeRequestIsAnsweredWithTheTime)
{
    ASSERT_EQ(hub.command("set autohello=0"), "OK");
    open(hub.port);
    ASSERT_TRUE(waitState(1));
    ASSERT_NE(hub.waitForLog("RX client=1 type=0 "), "");
    ASSERT_EQ(hub.command("timerequest"), "OK");  // before any hello
    const std::string line = hub.waitForLog("RX client=1 type=15 ");
    ASSERT_NE(line, "");
    EXPECT_NE(line.find("requestId=0 address=0 length=4 "), std::string::npos) << line;
    const std::string hex = line.substr(line.find("payload=") + 8, 8);
    uint32_t t = 0;
    for (int i = 3; i >= 0; --i)
        t = (t << 8) | uint32_t(std::stoul(hex.substr(size_t(i) * 2, 2), nullptr, 16));
    EXPECT_NEAR(double(t), double(time(nullptr)), 5.0);
}

// The time-out compares whole seconds of the clock, so it may strike up to a second short
// of PingTimeout: 3 s keeps the earliest close (past 2 s) apart from the 1 s interval.
// The server sends nothing at all, so the silence starts when the connection is made.
TEST_F(ConnectionHub, SilentServerIsClosedByThePingTimeout)
{
    app.writeConfigLong("/Transport/PingInterval", 1, true);
    app.writeConfigLong("/Transport/PingTimeout", 3, true);
    ASSERT_EQ(hub.command("set autohello=0 pong=0"), "OK");
    LogCapture log;
    const auto t0 = Clock::now();
    open(hub.port);
    ASSERT_TRUE(waitState(8, 60));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GT(took, 2.0);
    EXPECT_TRUE(log.has(wxLOG_Message, "Server ping timeout, shutting down connection 7..."));
    // Each check follows a ping and at least a second's sleep, so the check after the
    // third ping has seen three seconds of silence however slow the machine: no fourth.
    EXPECT_NE(hub.waitForLog("RX client=1 type=10 "), "");
    EXPECT_LE(hub.logLines("RX client=1 type=10 ").size(), 3u);
    delete conn;
    conn = nullptr;
}

TEST_F(ConnectionHub, AnsweredPingsKeepTheConnection)
{
    app.writeConfigLong("/Transport/PingInterval", 1, true);
    app.writeConfigLong("/Transport/PingTimeout", 3, true);
    open(hub.port);
    ASSERT_TRUE(waitState(3));
    // Five pings take at least four seconds, past the time-out, however slow the machine.
    ASSERT_TRUE(pumpUntil([&] { return states.seen(kId, 8) || hub.logLines("RX client=1 type=10 ").size() >= 5; }, 30));
    EXPECT_FALSE(states.seen(kId, 8));
}

TEST_F(ConnectionHub, RefusedConnectClosesAfterThreeSecondsWithError)
{
    LogCapture log;
    const int port = unusedPort();
    const auto t0 = Clock::now();
    open(port);
    ASSERT_TRUE(waitState(8, 20));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(took, 2.9);
    EXPECT_EQ(states.statesOf(kId), (std::vector<int>{4, 8}));
    EXPECT_TRUE(states.last(kId)->error);
    EXPECT_TRUE(log.has(wxLOG_Message, "Could not connect to 127.0.0.1:" + std::to_string(port)));
    delete conn;
    conn = nullptr;
}

// The user must set the CA file before any TLS connect can work: a warning naming the
// key, never a menu of a user interface this client does not have.
TEST_F(ConnectionHub, TlsWithoutCaFileIsAWarningNamingTheKey)
{
    LogCapture log;
    const int port = unusedPort();
    app.writeConfigString("/General/SSLCAFile", "");
    conn = new Connection(new TCPTransport(-1, &app, "127.0.0.1", port, true), kId, "found-name", &app, nullptr);
    ASSERT_TRUE(waitState(8, 20));
    EXPECT_TRUE(log.has(wxLOG_Warning, "No CA file for the TLS connection to 127.0.0.1:" + std::to_string(port) +
                                           ": set /General/SSLCAFile in the configuration file to the CA "
                                           "certificates the servers are checked against"));
    delete conn;
    conn = nullptr;
}

TEST_F(ConnectionHub, UnansweredConnectTimesOut)
{
    FullListener silent;
    LogCapture log;
    open(silent.port, 300);
    ASSERT_TRUE(waitState(8, 20));
    EXPECT_TRUE(states.last(kId)->error);
    EXPECT_TRUE(log.has(wxLOG_Message, "Could not connect to 127.0.0.1:" + std::to_string(silent.port)));
    delete conn;
    conn = nullptr;
}

TEST_F(ConnectionHub, CloseDuringConnectEndsAtOnce)
{
    FullListener silent;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        states.events.clear();
        // A connect time-out far beyond the wait: a close that waited for it fails.
        open(silent.port, 60000);
        if (round % 2) {
            ASSERT_TRUE(waitState(4));
        }
        const auto t0 = Clock::now();
        EventBus::postInt(EVT_CLOSE_CONNECTION, -1);
        ASSERT_TRUE(waitState(8, 20));
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 20.0);
        EXPECT_FALSE(states.last(kId)->error);
        delete conn;
        conn = nullptr;
    }
}

// A close that arrives while the main thread is creating the protocol handler (the
// receive thread waits in the hello rendezvous) must leave nothing bound or running.
namespace {
struct CloseOnCreate {
    CloseOnCreate() { wxTheApp->Bind(wxEVT_THREAD, &CloseOnCreate::onCreate, this, EVT_CREATE_PROTOCOL_HANDLER); }
    ~CloseOnCreate() { wxTheApp->Unbind(wxEVT_THREAD, &CloseOnCreate::onCreate, this, EVT_CREATE_PROTOCOL_HANDLER); }
    void onCreate(wxThreadEvent& ev)
    {
        ev.Skip();
        if (!armed)
            return;
        wxThreadEvent close(wxEVT_THREAD, EVT_CLOSE_CONNECTION);
        close.SetInt(ev.GetInt());
        wxTheApp->ProcessEvent(close);
    }
    bool armed = false;
};
}  // namespace

TEST_F(ConnectionHub, CloseDuringHelloInALoop)
{
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        states.events.clear();
        open(hub.port);
        // Bound after the connection, so it runs before the connection's own handler.
        std::unique_ptr<CloseOnCreate> closer;
        if (round % 3 == 0) {
            closer = std::make_unique<CloseOnCreate>();
            closer->armed = true;
        } else {
            if (round % 3 == 1) {
                ASSERT_TRUE(waitState(1));
            }
            EventBus::postInt(EVT_CLOSE_CONNECTION, kId);
        }
        ASSERT_TRUE(waitState(8, 15));
        if (closer) {
            EXPECT_EQ(conn->protocolHandler, nullptr);
        }
        delete conn;
        conn = nullptr;
        // Events for the deleted connection still queued reach nobody.
        wxTheApp->ProcessPendingEvents();
    }
}

TEST_F(ConnectionHub, HelloOfAnotherVersionIsLoggedAndGetsNoHandler)
{
    ASSERT_EQ(hub.command("set protocol=7"), "OK");
    LogCapture log;
    open(hub.port);
    ASSERT_TRUE(waitState(3));
    EXPECT_EQ(conn->protocolHandler, nullptr);
    EXPECT_TRUE(log.has(wxLOG_Error, "Protocol version 7 is not handled. You need to upgrade your client AND server. "
                                     "Please visit README.md of zkcl to download"));
}

TEST_F(ConnectionHub, HelloShorterThanItsFixedPartIsRefused)
{
    ASSERT_EQ(hub.command("set hellolen=100"), "OK");
    LogCapture log;
    open(hub.port);
    ASSERT_TRUE(waitState(3));
    EXPECT_EQ(conn->protocolHandler, nullptr);
    EXPECT_EQ(states.last(kId)->serverSerial, "found-name");
    EXPECT_TRUE(log.has(wxLOG_Error, "Server hello of 100 bytes is shorter than its fixed part of 187 bytes, refused"));
}

// Once only the ping time-out noticed a server's close, seconds later.
TEST_F(ConnectionHub, ServerThatClosesIsClosedAtOnceNotByThePingTimeout)
{
    app.writeConfigLong("/Transport/PingTimeout", 60, true);
    for (const char* verb : {"close", "reset"}) {
        LogCapture log;
        states.events.clear();
        open(hub.port);
        ASSERT_TRUE(waitState(3)) << verb;
        ASSERT_EQ(hub.command(verb), "OK");
        EXPECT_TRUE(waitState(8, 2)) << verb;
        EXPECT_TRUE(log.contains("lost (closed by the server)")) << verb;
        EXPECT_FALSE(log.contains("Server ping timeout")) << verb;
        delete conn;
        conn = nullptr;
    }
}

// A close this client begins is not logged as the server's ("remotely disconnected").
TEST_F(ConnectionHub, CloseWeBeginIsNotLoggedAsTheServers)
{
    LogCapture log;
    open(hub.port);
    ASSERT_TRUE(waitState(3));
    closeAndDelete();
    EXPECT_TRUE(log.contains("lost (closed by us)"));
    EXPECT_FALSE(log.contains("remotely disconnected"));
}

namespace {

// A server that accepts the connection and reads nothing until asked: the client's
// stream fills up.
class SilentServer {
public:
    SilentServer() : fd(loopbackListener(1, port)) {}
    ~SilentServer()
    {
        if (peer >= 0)
            ::close(peer);
        ::close(fd);
    }
    bool accept()
    {
        peer = ::accept(fd, nullptr, nullptr);
        return peer >= 0;
    }
    // The type byte and size of every message in the next `count` frames.
    bool readFrames(size_t count, std::vector<std::pair<int, uint32_t>>& out, std::vector<uint8_t>* last = nullptr)
    {
        for (size_t i = 0; i < count; ++i) {
            uint8_t prefixBytes[FRAME_PREFIX_SIZE];
            if (!readAll(prefixBytes, sizeof prefixBytes))
                return false;
            const FramePrefix prefix = FrameCodec::parsePrefix(prefixBytes);
            std::vector<uint8_t> body(FrameCodec::bodySize(prefix));
            if (!readAll(body.data(), body.size()))
                return false;
            uint8_t* m = nullptr;
            int lz4 = 0;
            if (FrameCodec::decode(prefix, body.data(), uint32_t(body.size()), m, lz4) != FrameCodec::DecodeStatus::Ok)
                return false;
            MessagePtr owned(m);
            out.emplace_back(MessageHeader::type(m), uint32_t(MessageHeader::totalSize(m)));
            if (last)
                last->assign(m, m + MessageHeader::totalSize(m));
        }
        return true;
    }
    // Bytes that have arrived and wait to be read.
    int pending()
    {
        int n = 0;
        return ioctl(peer, FIONREAD, &n) == 0 ? n : 0;
    }
    int port = 0;
    int fd = -1;
    int peer = -1;

private:
    bool readAll(uint8_t* p, size_t n)
    {
        while (n) {
            ssize_t r = recv(peer, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
};

// A bulk request of `payload` bytes that LZ4 cannot shrink, tagged by its request id.
uint8_t* noiseRequest(uint64_t requestId, uint32_t payload)
{
    uint8_t* m = MessageHeader::allocate(MSG_BULK_INT_TRANSFER, payload);
    MessageHeader::setRequestId(m, requestId);
    uint32_t x = 2463534242u + uint32_t(requestId);
    uint8_t* p = MessageHeader::payload(m);
    for (uint32_t i = 0; i < payload; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = uint8_t(x);
    }
    return m;
}

} // namespace

TEST_F(ConnectionHub, WriterBlockedOnAFullStreamHoldsBackOnlyItsOwnDevice)
{
    // Device A's request is far larger than the stream can hold while the server does not
    // read, so A's thread blocks in its write. Device B's request must not wait for it:
    // B's thread leaves it to A's writer and returns; it follows A's on the wire.
    SilentServer server;
    Connection* c = open(server.port);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitState(1));
    constexpr uint32_t kLarge = 48u << 20;
    std::atomic<bool> aReturned{false};
    ASSERT_TRUE(c->enterDirectSend());
    std::thread deviceA([&] {
        c->sendDirect(noiseRequest(1, kLarge));
        aReturned = true;
    });
    // On a failed assertion the stream is cut so that A's thread can be joined.
    struct Joiner {
        std::thread& t;
        SilentServer& s;
        ~Joiner()
        {
            if (t.joinable()) {
                shutdown(s.peer, SHUT_RDWR);
                t.join();
            }
        }
    } joiner{deviceA, server};
    // A's write is under way (its bytes arrive) and stuck once the stream is full.
    ASSERT_TRUE(pumpUntil([&] { return server.pending() >= (32 << 10); }));
    ASSERT_FALSE(aReturned.load()) << "the stream took 48 MiB without a reader";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->enterDirectSend());
    c->sendDirect(noiseRequest(2, 100));
    // A's write stays stuck until the server reads below: waiting for it never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "B waited for A's write";
    EXPECT_FALSE(aReturned.load());

    // The server reads now: the login first, then A's request whole, then B's.
    std::vector<std::pair<int, uint32_t>> frames;
    std::vector<uint8_t> last;
    size_t seen = 0;
    while (frames.size() < 16 && server.readFrames(1, frames, &last)) {
        if (frames.back().first == MSG_BULK_INT_TRANSFER && ++seen == 2)
            break;
    }
    deviceA.join();
    std::vector<uint32_t> bulkSizes;
    for (auto& f : frames)
        if (f.first == MSG_BULK_INT_TRANSFER)
            bulkSizes.push_back(f.second);
    EXPECT_EQ(frames.front().first, MSG_LOGIN);
    EXPECT_EQ(bulkSizes, (std::vector<uint32_t>{MESSAGE_HEADER_SIZE + kLarge, MESSAGE_HEADER_SIZE + 100}));
    ASSERT_EQ(last.size(), MESSAGE_HEADER_SIZE + 100u);
    std::unique_ptr<uint8_t, MessageFree> expected(noiseRequest(2, 100));
    EXPECT_EQ(memcmp(last.data(), expected.get(), last.size()), 0);
}

TEST_F(ConnectionHub, CloseEndsADirectSendBlockedOnAFullStream)
{
    SilentServer server;
    Connection* c = open(server.port);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitState(1));
    ASSERT_TRUE(c->enterDirectSend());
    std::atomic<bool> returned{false};
    std::thread device([&] {
        c->sendDirect(noiseRequest(1, 48u << 20));
        returned = true;
    });
    struct Joiner {
        std::thread& t;
        ~Joiner()
        {
            if (t.joinable())
                t.join();
        }
    } joiner{device};
    ASSERT_TRUE(pumpUntil([&] { return server.pending() >= (32 << 10); }));
    EventBus::postInt(EVT_CLOSE_CONNECTION, kId);
    EXPECT_TRUE(waitState(8));
    // The close waits until the send has left the connection; the thread then has yet to
    // run the store.
    EXPECT_TRUE(pumpUntil([&] { return returned.load(); }));
    EXPECT_FALSE(c->enterDirectSend()) << "a direct send began on a closed connection";
    delete conn;
    conn = nullptr;
}
