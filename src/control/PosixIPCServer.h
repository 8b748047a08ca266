// PosixIPCServer: the command channel's transports: the FIFO pair (one request at a
// time, on fifoThread) and the unix stream socket (socketThread accepts; one detached
// thread per client, at most maxSocketClients at once). Only the client's own user (and
// root) can reach either: the FIFOs and the socket directory are ours with owner-only
// modes (start takes back or replaces whatever it finds at their paths), and each socket
// peer's credentials are checked. Refused peers are logged at a bounded rate.
//
// Threads: constructed, started, stopped and deleted on the main thread; the thread
// bodies run on their own threads. `handlersMutex` guards `handlerFds` and
// `activeHandlers`; stop waits on `handlersDone` until every client thread has left, so
// none touches the server after it is deleted.
#pragma once

#include "control/IPCServer.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>

class PosixIPCServer : public IPCServer {
public:
    explicit PosixIPCServer(LocalApplication* app);
    ~PosixIPCServer() override;

    // Makes the FIFO pair and the listening socket (taking back what is ours at their
    // paths, taking anything else over: ChannelPath) and starts both threads. False, with `error` saying
    // which path and what is wrong there, when the channel cannot be had.
    bool start(wxString& error) override;
    // Unbinds the handlers, ends and joins both threads and every client thread.
    void stop() override;
    void connectionThreadRoutine() override;
    void afLocalConnectionThreadRoutine();
    void afSocketHandlerThreadRoutine(int fd);

    std::thread socketThread;
    int socketFd = -1;

    // The channel's paths; the defaults come from the platform record.
    std::string requestPath;
    std::string responsePath;
    std::string socketDir = defaultSocketDir;

    static constexpr const char* defaultSocketDir = "/tmp/zkclient_ipc";
    // The longest request line the FIFO takes, its newline included.
    static constexpr size_t maxRequestBytes = 65534;

    // How long, counted from its request, a reply waits for its reader to open the
    // response FIFO before it is dropped; tests shorten it.
    static long replyOpenWaitMs;
    // Socket clients served at once; further ones are closed at once.
    static int maxSocketClients;
    // How long a socket client has to send its whole request.
    static long socketRequestWaitMs;

private:
    enum class LineRead { Complete, Nothing, TooLong, CutOff, SeveralLines };
    // One line of at most maxRequestBytes from the request FIFO: complete at its newline
    // or at the writer's end; a line that is longer, or stalls, is never complete, nor
    // one the writer wrote more lines after (CommandText::holdsLineBreak).
    LineRead readRequestLine(int fd, std::string& line);
    // Makes the listening socket in its directory; false with `error` set.
    bool openSocket(wxString& error);
    // Writes `reply` once its client has the response FIFO open; drops it when no
    // client opened it within replyOpenWaitMs of the request's arrival.
    void writeReply(const wxString& reply, std::chrono::steady_clock::time_point arrived);
    // Waits up to `ms` (-1: no limit) for `fd` to be ready for `events` or for stop.
    // 1 ready, 0 time-out, -1 stop or error.
    int waitFor(int fd, short events, int ms);
    void wake();

    int wakeFds[2] = {-1, -1};
    wxMutex handlersMutex;
    wxCondition handlersDone;
    std::set<int> handlerFds;
    int activeHandlers = 0;
    bool started = false;
};
