// PosixIPCServer: the command channel's transports: the FIFO pair (one request at a
// time, on fifoThread) and the unix stream socket (socketThread accepts; one detached
// thread per client). Only the client's own user (and root) can reach either: the FIFOs
// and the socket directory must be ours with owner-only modes, and each socket peer's
// credentials are checked.
//
// Threads: constructed, started, stopped and deleted on the main thread; the thread
// bodies run on their own threads. `handlersMutex` guards `handlerFds` and
// `activeHandlers`; stop waits on `handlersDone` until every client thread has left, so
// none touches the server after it is deleted.
#pragma once

#include "control/IPCServer.h"

#include <set>
#include <string>
#include <thread>

class PosixIPCServer : public IPCServer {
public:
    explicit PosixIPCServer(LocalApplication* app);
    ~PosixIPCServer() override;

    // Creates (or takes back) the FIFO pair and starts both threads; false when a FIFO
    // cannot be created or is not ours to use.
    bool start() override;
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
    std::string socketDir = "/tmp/zkclient_ipc";

    // How long a reply waits for its reader to open the response FIFO before it is
    // dropped; tests shorten it.
    static long replyOpenWaitMs;

private:
    // One line of at most 65,534 bytes from the request FIFO; false when nothing came.
    bool readRequestLine(int fd, std::string& line);
    void writeReply(const wxString& reply);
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
