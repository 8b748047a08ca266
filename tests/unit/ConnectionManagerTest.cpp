// The connection manager: id choice as a table, duplicates by found name and by host
// text and port, ids not reused, the by-id lookups, pause/resume, the refresh period,
// and the shutdown with its mend (a server found during the shutdown is dropped, and one
// found after it, which no handler takes, is closed).
#include "AppFixture.h"
#include "LogCapture.h"

#include "app/EventBus.h"
#include "app/ThreadStart.h"
#include "connection/Connection.h"
#include "connection/ConnectionManager.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/TCPTransport.h"
#include "lookup/PeerGate.h"
#include "lookup/ReverseLookupService.h"
#include "records/HostPortPayload.h"
#include "records/LookupStateChangePayload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>

namespace {

// Accepts connections in the kernel and never says a word.
class SilentListener {
public:
    SilentListener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd, 64);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

// Counts events of one id (and passes them on).
class Counter {
public:
    explicit Counter(int id) : id(id) { wxTheApp->Bind(wxEVT_THREAD, &Counter::on, this, id); }
    ~Counter() { wxTheApp->Unbind(wxEVT_THREAD, &Counter::on, this, id); }
    int count = 0;

private:
    void on(wxThreadEvent& ev)
    {
        ev.Skip();
        ++count;
    }
    int id;
};

class Manager : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        created = std::chrono::steady_clock::now();
        manager = new ConnectionManager(&app, &driver);
    }
    void TearDown() override
    {
        if (manager)
            shutdown();
        letDelayedLookupPass(created);
        AppFixture::TearDown();
    }
    void offer(const wxString& host, int port, const wxString& name)
    {
        LookupStateChangePayload found;
        found.transport = std::make_shared<std::unique_ptr<Transport>>(new TCPTransport(-1, &app, host, port, false));
        found.foundName = name;
        EventBus::postPayload(EVT_SERVER_FOUND, found);
        wxTheApp->ProcessPendingEvents();
    }
    // A socket a server opened to us (connected to the silent server), as a reverse
    // listener hands it on.
    void offerConnected(const wxString& host, const wxString& name)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(server.port));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        LookupStateChangePayload found;
        found.transport =
            std::make_shared<std::unique_ptr<Transport>>(new TCPTransport(fd, &app, host, server.port, false));
        found.foundName = name;
        EventBus::postPayload(EVT_SERVER_FOUND, found);
        wxTheApp->ProcessPendingEvents();
    }
    size_t count()
    {
        wxMutexLocker lock(manager->mutex);
        return manager->connections.size();
    }
    bool has(uint16_t id)
    {
        wxMutexLocker lock(manager->mutex);
        return manager->connections.count(id) == 1;
    }
    // Runs the connection half of the exit chain up to EVT_APP_EXIT, then deletes.
    void shutdown()
    {
        Counter appExit(EVT_APP_EXIT);
        EventBus::post(EVT_SHUTDOWN_CONNECTIONS);
        EXPECT_TRUE(pumpUntil([&] { return appExit.count == 1; }, 30));
        delete manager;
        manager = nullptr;
    }

    // The manager's plain reverse listener.
    ReverseLookupService* plainReverse()
    {
        for (LookupService* s : manager->services())
            if (s->name == "Reverse")
                return static_cast<ReverseLookupService*>(s);
        return nullptr;
    }

    ClientDriverSlot driver;
    ConnectionManager* manager = nullptr;
    std::chrono::steady_clock::time_point created;
    SilentListener server;
    StateRecorder states;
};

}  // namespace

TEST(ConnectionIds, ChoiceTable)
{
    Connection* const used = nullptr;
    struct Case {
        uint16_t next;
        std::vector<uint16_t> inUse;
        uint16_t chosen;
    } cases[] = {
        {1, {}, 1},
        {1, {1, 2, 3}, 4},
        {4, {1, 3}, 4},
        {0, {}, 1},
        {0, {1}, 2},
        {65535, {}, 65535},
        {65535, {65535}, 1},
        {65535, {65535, 1, 2}, 3},
        {65534, {65534, 65535}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next);
        std::unordered_map<uint16_t, Connection*> map;
        for (uint16_t id : c.inUse)
            map[id] = used;
        uint16_t next = c.next;
        EXPECT_EQ(ConnectionManager::chooseConnectionId(next, map), c.chosen);
        EXPECT_EQ(next, c.chosen);
    }
}

TEST_F(Manager, IdsCountUpAndAreNotReusedAfterAClose)
{
    offer("127.0.0.1", server.port, "a");
    offer("127.0.0.2", server.port, "b");
    offer("127.0.0.3", server.port, "c");
    EXPECT_TRUE(has(1) && has(2) && has(3));
    ASSERT_TRUE(pumpUntil([&] { return states.seen(2, 1); }));
    EventBus::postInt(EVT_CLOSE_CONNECTION, 2);
    ASSERT_TRUE(pumpUntil([&] { return count() == 2; }));
    offer("127.0.0.4", server.port, "d");
    EXPECT_TRUE(has(4));
    EXPECT_FALSE(has(2));
}

TEST_F(Manager, DuplicatesAreDroppedByFoundNameOrHostAndPort)
{
    offer("127.0.0.1", server.port, "hub-a");
    struct Case {
        const char* host;
        int portDelta;
        const char* name;
        bool kept;
    } cases[] = {
        {"127.0.0.9", 0, "hub-a", false},    // same found name
        {"127.0.0.1", 0, "hub-b", false},    // same host text and port
        {"127.0.0.1", 1, "hub-c", true},     // another port
        {"127.000.0.1", 0, "hub-d", true},   // another host text for the same address
    };
    size_t expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offer(c.host, server.port + c.portDelta, c.name);
        expected += c.kept ? 1 : 0;
        EXPECT_EQ(count(), expected);
    }
}

TEST_F(Manager, UnknownIdLeavesTheMessageWithTheCaller)
{
    offer("127.0.0.1", server.port, "a");
    ASSERT_TRUE(pumpUntil([&] { return states.seen(1, 1); }));
    MessagePtr kept(MessageHeader::allocate(MSG_PING, 0));
    EXPECT_FALSE(manager->sendMsgToConnection(9, kept.get()));
    EXPECT_TRUE(manager->sendMsgToConnection(1, MessageHeader::allocate(MSG_PING, 0)));
    EXPECT_EQ(manager->getConnectionIPAsString(9), "");
    EXPECT_EQ(manager->getConnectionIPAsString(1), "127.0.0.1");
}

TEST_F(Manager, PausedOffersAreDroppedUntilResumed)
{
    EventBus::post(EVT_PAUSE_NEW_CONNECTIONS);
    offer("127.0.0.1", server.port, "a");
    EXPECT_EQ(count(), 0u);
    EventBus::post(EVT_RESUME_NEW_CONNECTIONS);
    offer("127.0.0.1", server.port, "a");
    EXPECT_EQ(count(), 1u);
}

TEST_F(Manager, ManualRemoveClosesTheExactHostOnly)
{
    offer("myhub", server.port, "x");  // never resolves; stays connecting meanwhile
    offer("127.0.0.1", server.port, "y");
    ASSERT_TRUE(pumpUntil([&] { return states.seen(2, 1); }));
    HostPortPayload removed;
    removed.host = "127.0.0.1";
    removed.port = server.port;
    EventBus::postPayload(EVT_MANUAL_HUB_REMOVE, removed);
    ASSERT_TRUE(pumpUntil([&] { return !has(2); }));
    EXPECT_TRUE(has(1) || states.seen(1, 8));
}

TEST_F(Manager, ShutdownClosesEveryConnectionAndDropsLateServers)
{
    offer("127.0.0.1", server.port, "a");
    offer("127.0.0.2", server.port, "b");
    ASSERT_TRUE(pumpUntil([&] { return states.seen(1, 1) && states.seen(2, 1); }));
    Counter closed(EVT_CONNECTIONS_CLOSED);
    Counter appExit(EVT_APP_EXIT);
    EventBus::post(EVT_SHUTDOWN_CONNECTIONS);
    offer("127.0.0.3", server.port, "late");  // found while shutting down
    ASSERT_TRUE(pumpUntil([&] { return appExit.count == 1; }, 30));
    EXPECT_EQ(closed.count, 1);
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(states.seen(1, 8));
    EXPECT_TRUE(states.seen(2, 8));
    EXPECT_TRUE(states.statesOf(3).empty());
    EXPECT_TRUE(manager->services().empty());
    delete manager;
    manager = nullptr;
}

// A search that only hands over what the test gives it.
class HandingSearch : public LookupService {
public:
    explicit HandingSearch(LocalApplication* app) : LookupService(app, "Handing", "Hands over given servers") {}
    void start() override {}
    void stop() override {}
    void restart() override {}
};

TEST_F(Manager, AServerFoundThatNobodyTakesIsClosed)
{
    // A server found as the exit ends the searches arrives behind them: its event finds no
    // handler, and its transport (a descriptor, a waiting place) must still go, whichever
    // thread drops the last hold on it.
    struct Row {
        bool managerGone;  // else its handlers are unbound but it still exists
        bool fromWorker;   // posted by another thread while this one handles events
    } rows[] = {{false, false}, {false, true}, {true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "gone " << row.managerGone << ", worker " << row.fromWorker);
        if (!manager)
            manager = new ConnectionManager(&app, &driver);
        Counter appExit(EVT_APP_EXIT);
        EventBus::post(EVT_SHUTDOWN_CONNECTIONS);
        ASSERT_TRUE(pumpUntil([&] { return appExit.count == 1; }, 30));
        if (row.managerGone) {
            delete manager;
            manager = nullptr;
        }
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const std::shared_ptr<PeerGate> gate = PeerGate::create();
        PeerGate::Verdict verdict;
        std::shared_ptr<PeerGate::Ticket> place = gate->admit("127.0.0.9", verdict);
        ASSERT_TRUE(place);
        auto* transport = new TCPTransport(pair[0], &app, "127.0.0.9", server.port, false, std::move(place));
        {
            HandingSearch search(&app);
            if (row.fromWorker) {
                std::atomic<bool> posted{false};
                std::thread worker([&] {
                    search.postServerFound(transport, "late");
                    posted = true;
                });
                EXPECT_TRUE(pumpUntil([&] { return posted.load(); }, 30));
                worker.join();
            } else {
                search.postServerFound(transport, "late");
            }
            wxTheApp->ProcessPendingEvents();
            search.unbindHandlers();
        }
        EXPECT_TRUE(peerClosed(pair[1]));
        EXPECT_EQ(gate->waiting(), 0u);
        ::close(pair[1]);
        delete manager;
        manager = nullptr;
    }
}

TEST_F(Manager, ShutdownWithoutConnectionsEndsAtOnce)
{
    Counter appExit(EVT_APP_EXIT);
    const auto t0 = std::chrono::steady_clock::now();
    EventBus::post(EVT_SHUTDOWN_CONNECTIONS);
    ASSERT_TRUE(pumpUntil([&] { return appExit.count == 1; }, 30));
    // Well before the wait for open connections would give up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, manager->shutdownWaitLimit / 2);
    delete manager;
    manager = nullptr;
}

TEST_F(Manager, RefreshComesEveryPeriod)
{
    shutdown();
    app.writeConfigLong("/General/AutoRefreshLookupPeriod", 1, true);
    manager = new ConnectionManager(&app, &driver);
    // Bound after the manager, so they run before its handler (which ends the event).
    Counter refresh(EVT_REFRESH_LOOKUPS);
    Counter control(EVT_LOOKUP_CONTROL);
    created = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return refresh.count >= 2; }, 10));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count(), 1.9);
    EXPECT_GE(control.count, 1);
}

TEST_F(Manager, NonPositiveRefreshPeriodDoesNotSpin)
{
    shutdown();
    app.writeConfigLong("/General/AutoRefreshLookupPeriod", 0, true);
    manager = new ConnectionManager(&app, &driver);
    Counter refresh(EVT_REFRESH_LOOKUPS);
    created = std::chrono::steady_clock::now();
    const auto until = created + std::chrono::milliseconds(1500);
    pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(refresh.count, 0);
}

TEST_F(Manager, AThreadThatCannotBeMadeClosesThatConnectionOnly)
{
    struct Case {
        const char* what;
        const char* host;  // one per case: a peer's repeated lines are only counted
        bool connected;    // a socket a server opened, else one still to dial
        int after;         // thread starts that succeed first
        int failures;      // thread starts that then fail in a row
    } cases[] = {
        {"receive thread", "127.0.0.5", true, 0, 1},
        {"ping thread", "127.0.0.7", true, 1, 1},
        // The close thread cannot be made either: the close is asked for again.
        {"receive and close threads", "127.0.0.8", true, 0, 2},
        {"connect thread", "127.0.0.9", false, 0, 1},
        // No thread at all, for as long as it takes: a connection that has none of its own
        // closes on the main thread.
        {"receive thread and every close thread", "127.0.0.11", true, 0, 1000},
        {"connect thread and every close thread", "127.0.0.12", false, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string where = std::string(c.host) + ":" + std::to_string(server.port);
        // A peer that opened the connection and never logged in is no server: it is gone, not lost.
        const std::string line = c.connected ? "Reverse peer " + where + " gone before its login (no thread could be made)"
                                             : "Could not connect to " + where + ": no thread could be made";
        LogCapture log;
        ThreadStart::failNext(c.failures, c.after);
        if (c.connected)
            offerConnected(c.host, c.host);
        else
            offer(c.host, server.port, c.host);
        ASSERT_TRUE(pumpUntil([&] { return count() == 0; }, 30));
        ThreadStart::failNext(0);
        size_t lines = 0;
        for (const auto& l : log.lines())
            lines += l.text.find(line) == 0 ? 1 : 0;
        EXPECT_EQ(lines, 1u) << line;
    }
    // Connections go on as before (ids are not reused: the seventh).
    offerConnected("127.0.0.6", "127.0.0.6");
    ASSERT_TRUE(pumpUntil([&] { return states.seen(7, 1); }));
    EXPECT_EQ(count(), 1u);
}

// While no thread can be made for its close, a connection with threads of its own asks
// again once at once, then only after a pause: the queue does not spin. A close asked for
// once threads are back closes it.
TEST_F(Manager, ACloseWithoutAThreadDoesNotSpin)
{
    Counter closes(EVT_CLOSE_CONNECTION);
    ThreadStart::failNext(1000, 1);  // the ping thread, then every close thread
    offerConnected("127.0.0.10", "127.0.0.10");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
    ThreadStart::failNext(0);
    EXPECT_LE(closes.count, 4) << "the close was asked for again without a pause";
    EXPECT_EQ(count(), 1u);
    EventBus::postInt(EVT_CLOSE_CONNECTION, -1);
    ASSERT_TRUE(pumpUntil([&] { return count() == 0; }, 30));
}

// ON starts a listener that is not running, whatever the setting reads: one enabled whose
// thread could not be made reads TRUE and listens after the next ON. An ON that cannot
// start it fails and leaves the setting as it was.
TEST_F(Manager, OnStartsAListenerThatIsNotRunningWhateverTheSettingReads)
{
    app.writeConfigLong("/General/ReverseLookupPort", 0, true);
    app.connectionManager = manager;
    ReverseLookupService* plain = plainReverse();
    ASSERT_NE(plain, nullptr);
    const wxString key = "/General/ReverseLookup";
    // Enabled at start, but no thread could be made for it.
    app.writeConfigBool(key, true);
    ASSERT_FALSE(plain->isRunning());
    ThreadStart::failNext(1);
    EXPECT_FALSE(app.switchLookup(LocalApplication::LookupSwitch::Reverse, true));
    ThreadStart::failNext(0);
    EXPECT_FALSE(plain->isRunning());
    EXPECT_TRUE(app.getConfigBool(key, false));
    EXPECT_TRUE(app.switchLookup(LocalApplication::LookupSwitch::Reverse, true));
    EXPECT_TRUE(pumpUntil([&] { return plain->boundPort() > 0; }));
    EXPECT_TRUE(app.switchLookup(LocalApplication::LookupSwitch::Reverse, false));
    EXPECT_FALSE(plain->isRunning());
    EXPECT_FALSE(app.getConfigBool(key, true));
    ThreadStart::failNext(1);
    EXPECT_FALSE(app.switchLookup(LocalApplication::LookupSwitch::Reverse, true));
    ThreadStart::failNext(0);
    EXPECT_FALSE(app.getConfigBool(key, true));
    app.connectionManager = nullptr;
}

// An ON while another socket holds the port answers that the listener could not start;
// an ON once the port is free starts it, and it accepts.
TEST_F(Manager, OnStartsAListenerThatCouldNotListen)
{
    SilentListener holder;
    app.writeConfigLong("/General/ReverseLookupPort", holder.port, true);
    app.connectionManager = manager;
    ReverseLookupService* plain = plainReverse();
    ASSERT_NE(plain, nullptr);
    const wxString key = "/General/ReverseLookup";
    EXPECT_FALSE(app.switchLookup(LocalApplication::LookupSwitch::Reverse, true));
    EXPECT_FALSE(plain->isRunning());
    EXPECT_FALSE(app.getConfigBool(key, false));
    const int port = holder.port;
    ::close(holder.fd);
    holder.fd = -1;
    EXPECT_TRUE(app.switchLookup(LocalApplication::LookupSwitch::Reverse, true));
    EXPECT_TRUE(plain->isRunning());
    ASSERT_TRUE(pumpUntil([&] { return plain->boundPort() == port; }));
    const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
    ::close(peer);
    EXPECT_TRUE(app.switchLookup(LocalApplication::LookupSwitch::Reverse, false));
    app.connectionManager = nullptr;
}

namespace {

// A service whose worker ends by itself at once, counting its runs.
class EndingService : public LookupService {
public:
    explicit EndingService(LocalApplication* a) : LookupService(a, "Ending", "Ending") {}
    ~EndingService() override { stopWorker(); }
    void start() override { startWorker([this] { ++runs; }); }
    void stop() override { stopWorker(); }
    void restart() override {}
    std::atomic<int> runs{0};
};

}  // namespace

// A worker that has ended by itself is not running, and a start makes a new one.
TEST_F(Manager, AStartAfterTheWorkerEndedByItselfRunsItAgain)
{
    EndingService service(&app);
    service.start();
    ASSERT_TRUE(pumpUntil([&] { return !service.isRunning(); }));
    EXPECT_EQ(service.runs.load(), 1);
    service.start();
    ASSERT_TRUE(pumpUntil([&] { return service.runs.load() == 2; }));
    EXPECT_TRUE(pumpUntil([&] { return !service.isRunning(); }));
    service.unbindHandlers();
}
