// The FIFO pair end to end: a started server and the `-t` client in one process, with
// the main thread's part played by the test, which can hold a request back as a busy
// main thread would.
#include "IPCTestSupport.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/Platform.h"
#include "app/ThreadStart.h"
#include "control/IPCClient.h"
#include "records/IPCRequestPayload.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Outcome {
    bool ok = false;
    wxString reply, error;
};

std::future<Outcome> ask(const wxString& request)
{
    return std::async(std::launch::async, [request] {
        Outcome o;
        o.ok = IPCClient::sendIPCRequest(request, o.reply, o.error);
        return o;
    });
}

// Holds back the first request that contains `marker`, as a main thread busy elsewhere
// would, until release() hands it to the server.
struct Holder {
    wxString marker;
    std::unique_ptr<wxThreadEvent> held;
    Clock::time_point heldAt;

    void on(wxThreadEvent& ev)
    {
        IPCRequestPayload p;
        if (!held && !marker.empty() && ev.GetId() == EVT_IPC_REQUEST && EventBus::payload(ev, p) &&
            p.request.Contains(marker)) {
            held.reset(static_cast<wxThreadEvent*>(ev.Clone()));
            heldAt = Clock::now();
            return;  // not skipped: the server's handler does not see it yet
        }
        ev.Skip();
    }
};

struct IPCFifoExchange : IPCFixture {
    Holder holder;
    std::string savedRequestPath = Platform::get().ipcRequestPath;
    std::string savedResponsePath = Platform::get().ipcResponsePath;
    int savedWait = IPCClient::waitMs, savedReaderWait = IPCClient::readerWaitMs, savedTurnWait = IPCClient::turnWaitMs;
    long savedReplyOpenWait = PosixIPCServer::replyOpenWaitMs;
    std::string savedLockDir = IPCClient::lockDir;

    void SetUp() override
    {
        IPCFixture::SetUp();
        Platform::get().ipcRequestPath = server->requestPath;
        Platform::get().ipcResponsePath = server->responsePath;
        IPCClient::lockDir = server->socketDir;
        wxTheApp->Bind(wxEVT_THREAD, &Holder::on, &holder);
    }
    void start()
    {
        wxString error;
        ASSERT_TRUE(server->start(error)) << error;
    }
    void TearDown() override
    {
        wxTheApp->Unbind(wxEVT_THREAD, &Holder::on, &holder);
        server->stop();
        holder.held.reset();
        Platform::get().ipcRequestPath = savedRequestPath;
        Platform::get().ipcResponsePath = savedResponsePath;
        IPCClient::waitMs = savedWait;
        IPCClient::readerWaitMs = savedReaderWait;
        IPCClient::turnWaitMs = savedTurnWait;
        IPCClient::lockDir = savedLockDir;
        PosixIPCServer::replyOpenWaitMs = savedReplyOpenWait;
        IPCFixture::TearDown();
    }

    // Plays the main thread until `done` holds (false after 30 s).
    template <class F> bool pumpUntil(F done)
    {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (Clock::now() > end)
                return false;
            wxTheApp->ProcessPendingEvents();
            std::this_thread::sleep_for(milliseconds(2));
        }
        return true;
    }
    template <class T> bool pumpUntilReady(std::future<T>& f)
    {
        return pumpUntil([&f] { return f.wait_for(milliseconds(0)) == std::future_status::ready; });
    }
    void pumpFor(milliseconds span)
    {
        const Clock::time_point end = Clock::now() + span;
        pumpUntil([end] { return Clock::now() >= end; });
    }
    // A client that writes its request and never opens the response FIFO.
    void writeAndLeave(const std::string& text)
    {
        ASSERT_TRUE(pumpUntil([this, &text] {
            int fd = open(server->requestPath.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                return false;
            EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
            close(fd);
            return true;
        }));
    }
    void release()
    {
        ASSERT_TRUE(holder.held);
        std::unique_ptr<wxThreadEvent> ev = std::move(holder.held);
        server->handleIPCRequest(*ev);
    }
};

}  // namespace

TEST_F(IPCFifoExchange, TheNextRequestWaitsForABusyServerAndGetsItsOwnReply)
{
    // The first client gives up while its request still runs; the next one comes while
    // the server is busy with it, longer than the short wait for a listening server. Its
    // request (an EXIT among them) is still taken and gets its own reply.
    IPCClient::readerWaitMs = 100;
    IPCClient::waitMs = 1500;
    start();
    holder.marker = "slow-a";
    struct Next {
        const char* request;
        const char* reply;
        int posts;  // an event the command posts, or 0
    };
    const Next table[] = {
        {"CONFIG_READ_STRING,/T/B,fast-b", "fast-b", 0},
        {"EXIT", "OK", EVT_EXIT_REQUEST},
    };
    for (const Next& next : table) {
        SCOPED_TRACE(next.request);
        std::future<Outcome> first = ask("CONFIG_READ_STRING,/T/A,slow-a");
        ASSERT_TRUE(pumpUntilReady(first));
        Outcome a = first.get();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, "IPC client timeout waiting for server...");
        ASSERT_TRUE(holder.held);

        std::future<Outcome> second = ask(next.request);
        pumpFor(milliseconds(300));
        release();
        ASSERT_TRUE(pumpUntilReady(second));
        Outcome b = second.get();
        EXPECT_TRUE(b.ok) << b.error;
        EXPECT_EQ(b.reply, next.reply);
        if (next.posts) {
            EXPECT_TRUE(rec.find(next.posts));
        }
        EXPECT_TRUE(log.contains("IPC Server dropped a reply: no client waits for it"));
    }
    // The channel goes on as before.
    std::future<Outcome> third = ask("CONFIG_READ_STRING,/T/C,next-c");
    ASSERT_TRUE(pumpUntilReady(third));
    EXPECT_EQ(third.get().reply, "next-c");
}

TEST_F(IPCFifoExchange, AReplyLaterThanItsReaderWaitIsDroppedAtOnceWhenNobodyReadsIt)
{
    // A writer that never opens the response FIFO, and a request that runs longer than
    // the reply's wait for its reader: the reply is dropped without a further wait, so the
    // next request (whose own wait is shorter) is heard.
    PosixIPCServer::replyOpenWaitMs = 2000;
    IPCClient::readerWaitMs = 100;
    IPCClient::turnWaitMs = 1000;
    start();
    holder.marker = "slow-a";
    writeAndLeave("CONFIG_READ_STRING,/T/A,slow-a\n");
    ASSERT_TRUE(pumpUntil([this] { return bool(holder.held); }));
    const Clock::time_point heldAt = holder.heldAt;
    pumpUntil([heldAt] { return Clock::now() - heldAt > milliseconds(PosixIPCServer::replyOpenWaitMs + 100); });
    release();
    std::future<Outcome> next = ask("CONFIG_READ_STRING,/T/B,fast-b");
    ASSERT_TRUE(pumpUntilReady(next));
    Outcome b = next.get();
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.reply, "fast-b");
    EXPECT_TRUE(log.contains("IPC Server dropped a reply: no client waits for it"));
}

TEST_F(IPCFifoExchange, ARequestBehindOneThatRunsTooLongSaysTheServerIsBusy)
{
    IPCClient::readerWaitMs = 100;
    IPCClient::turnWaitMs = 300;
    start();
    holder.marker = "slow-a";
    writeAndLeave("CONFIG_READ_STRING,/T/A,slow-a\n");
    ASSERT_TRUE(pumpUntil([this] { return bool(holder.held); }));
    std::future<Outcome> next = ask("CONFIG_READ_STRING,/T/B,fast-b");
    ASSERT_TRUE(pumpUntilReady(next));
    Outcome b = next.get();
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "IPC client timeout waiting for other requests to finish");
    release();
}

TEST_F(IPCFifoExchange, AReplyLaterThanItsReaderWaitReachesTheClientThatStillWaits)
{
    PosixIPCServer::replyOpenWaitMs = 200;
    IPCClient::waitMs = 5000;
    start();
    holder.marker = "slow-a";
    std::future<Outcome> first = ask("CONFIG_READ_STRING,/T/A,slow-a");
    ASSERT_TRUE(pumpUntil([this] { return bool(holder.held); }));
    const Clock::time_point heldAt = holder.heldAt;
    pumpUntil([heldAt] { return Clock::now() - heldAt > milliseconds(3 * PosixIPCServer::replyOpenWaitMs); });
    release();
    ASSERT_TRUE(pumpUntilReady(first));
    Outcome a = first.get();
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.reply, "slow-a");
}

TEST_F(IPCFifoExchange, AChannelLeftBehindByAClientThatIsGoneFailsWithoutTheLongWait)
{
    // FIFOs, directory and socket file as a crash leaves them: nothing listens on either.
    ASSERT_EQ(mkfifo(server->requestPath.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(server->responsePath.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(server->socketDir.c_str(), 0700), 0);
    const std::string socketPath = server->socketDir + "/socket";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    close(s);
    IPCClient::readerWaitMs = 100;
    IPCClient::turnWaitMs = 60000;
    std::future<Outcome> f = ask("VERSION");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waited as for a busy server";
    Outcome o = f.get();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "No response from IPC server");
    unlink(socketPath.c_str());
}

TEST_F(IPCFifoExchange, ASocketClientWithoutAThreadIsClosedAndTheServerGoesOn)
{
    start();
    const std::string socketPath = server->socketDir + "/socket";
    auto connectSocket = [&socketPath] {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
        EXPECT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        struct timeval wait = {30, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return s;
    };
    ThreadStart::failNext(1);
    int s = connectSocket();
    char c;
    EXPECT_EQ(recv(s, &c, 1, 0), 0) << "closed without an answer";
    close(s);
    ThreadStart::failNext(0);
    EXPECT_TRUE(pumpUntil([this] { return log.contains("IPC Server closed a socket client: no thread could be made"); }));
    // The next client is served as before.
    s = connectSocket();
    const char request[] = "VERSION\x04";
    ASSERT_EQ(send(s, request, sizeof request - 1, 0), ssize_t(sizeof request - 1));
    EXPECT_TRUE(pumpUntil([s] {
        struct pollfd p = {s, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }));
    EXPECT_GT(recv(s, &c, 1, 0), 0);
    close(s);
}
