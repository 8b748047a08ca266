#include "control/PosixIPCServer.h"
#include "app/ThreadLog.h"

#include "app/ErrnoText.h"
#include "app/Platform.h"
#include "app/ThreadStart.h"
#include "control/ChannelPath.h"
#include "control/ChannelPathPolicy.h"
#include "control/CommandText.h"
#include "control/LogThrottle.h"
#include "app/UniqueFd.h"
#include "app/Utf8Text.h"

#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

long PosixIPCServer::replyOpenWaitMs = 1000;
int PosixIPCServer::maxSocketClients = 32;
long PosixIPCServer::socketRequestWaitMs = 10000;

namespace {

const size_t kMaxRequest = PosixIPCServer::maxRequestBytes;
// A writer that stops in the middle of a line is given up after this long.
const int kLineStallMs = 5000;
// At most one record per kind of refusal in this time.
const auto kRefusalLogInterval = std::chrono::seconds(10);
const char* const kTooLong = "ERROR: request too long";

bool ownedWithMode(const struct stat& st, mode_t type, mode_t mode)
{
    return ChannelPathPolicy::isOurs(st, type, mode, geteuid());
}

// Makes `path` an entry of `type` (a FIFO or a directory) that this user owns with
// exactly `mode`, taking over whatever else is there. "" on success, else what is wrong
// there; both logged.
wxString takeChannelPath(const std::string& path, mode_t type, mode_t mode, const char* makeFailText)
{
    std::vector<wxString> notes;
    wxString error = ChannelPath::take(path, type, mode, makeFailText, notes);
    for (const wxString& note : notes)
        zkLogWarning("%s", note);
    if (!error.empty())
        zkLogError("%s", error);
    return error;
}

}  // namespace

PosixIPCServer::PosixIPCServer(LocalApplication* app)
    : IPCServer(app),
      requestPath(Platform::get().ipcRequestPath),
      responsePath(Platform::get().ipcResponsePath),
      handlersDone(handlersMutex)
{
    if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        wakeFds[0] = wakeFds[1] = -1;
}

PosixIPCServer::~PosixIPCServer()
{
    PosixIPCServer::stop();
    for (int fd : wakeFds)
        if (fd >= 0)
            close(fd);
}

bool PosixIPCServer::start(wxString& error)
{
    error = takeChannelPath(requestPath, S_IFIFO, 0600, "IPC Server (mknod server pipe %s) failed, %s");
    if (!error.empty())
        return false;
    error = takeChannelPath(responsePath, S_IFIFO, 0600,
                            "IPC Server (mknod server response pipe %s) failed, %s");
    if (error.empty() && !openSocket(error))
        unlink(responsePath.c_str());
    if (!error.empty()) {
        unlink(requestPath.c_str());
        return false;
    }
    started = true;
    // Each thread takes its paths away when it ends; what no thread took is taken here.
    std::string failure;
    if (!ThreadStart::start(fifoThread, [this] { connectionThreadRoutine(); }, &failure)) {
        unlink(requestPath.c_str());
        unlink(responsePath.c_str());
    } else if (ThreadStart::start(socketThread, [this] { afLocalConnectionThreadRoutine(); }, &failure)) {
        return true;
    }
    close(socketFd);
    socketFd = -1;
    unlink((socketDir + "/socket").c_str());
    rmdir(socketDir.c_str());
    error = wxString::Format("IPC Server cannot start: no thread could be made (%s)", failure);
    zkLogError("%s", error);
    return false;
}

bool PosixIPCServer::openSocket(wxString& error)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        int err = errno;
        error = wxString::Format("IPC Server AF_UNIX socket create failed, %s", ErrnoText::of(err));
        zkLogError("%s", error);
        return false;
    }
    error = takeChannelPath(socketDir, S_IFDIR, 0700, "IPC Server (mkdir socket directory %s) failed, %s");
    if (!error.empty())
        return false;
    std::string path = socketDir + "/socket";
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int err = 0;
    const char* what = "bind";
    if (path.size() >= sizeof addr.sun_path) {
        err = ENAMETOOLONG;
    } else {
        memcpy(addr.sun_path, path.c_str(), path.size());
        // The directory is ours alone, so whatever is left in it is an old socket of ours.
        unlink(path.c_str());
        if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
            err = errno;
        else if (listen(fd.get(), 5) != 0)
            err = errno, what = "listen";
    }
    if (err != 0) {
        error = wxString::Format("IPC Server %s AF_LOCAL socket %s failed, %s", what, path, ErrnoText::of(err));
        zkLogError("%s", error);
        unlink(path.c_str());
        rmdir(socketDir.c_str());
        return false;
    }
    socketFd = fd.release();
    return true;
}

void PosixIPCServer::wake()
{
    if (wakeFds[1] >= 0) {
        char b = 1;
        ssize_t n = write(wakeFds[1], &b, 1);
        (void)n;  // a full pipe already wakes everyone
    }
}

int PosixIPCServer::waitFor(int fd, short events, int ms)
{
    struct pollfd p[2] = {{fd, events, 0}, {wakeFds[0], POLLIN, 0}};
    for (;;) {
        if (stopRequested.load())
            return -1;
        int n = poll(p, wakeFds[0] >= 0 ? 2 : 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || stopRequested.load() || (p[1].revents & POLLIN))
            return -1;
        if (n == 0)
            return 0;
        return 1;
    }
}

void PosixIPCServer::stop()
{
    unbindHandlers();
    stopRequested.store(true);
    if (!started)
        return;
    started = false;
    wake();
    if (socketThread.joinable())
        socketThread.join();
    if (socketFd >= 0) {
        shutdown(socketFd, SHUT_RDWR);
        close(socketFd);
        socketFd = -1;
    }
    if (fifoThread.joinable())
        fifoThread.join();
    wxMutexLocker lock(handlersMutex);
    for (int fd : handlerFds)
        shutdown(fd, SHUT_RDWR);
    while (activeHandlers > 0)
        handlersDone.Wait();
}

// ---- FIFO pair -----------------------------------------------------------------------------

PosixIPCServer::LineRead PosixIPCServer::readRequestLine(int fd, std::string& line)
{
    char chunk[4096];
    // No limit until the first byte (stop wakes the wait); then a writer that stalls
    // mid-line does not hold the channel for ever, and what it sent is not a request.
    int limit = -1;
    for (;;) {
        int r = waitFor(fd, POLLIN, limit);
        if (r < 0)
            return LineRead::Nothing;
        if (r == 0)
            return line.empty() ? LineRead::Nothing : LineRead::CutOff;
        // One byte past the limit tells a line that ends with the writer from a longer one.
        ssize_t n = read(fd, chunk, std::min(sizeof chunk, kMaxRequest + 1 - line.size()));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return line.empty() ? LineRead::Nothing : LineRead::CutOff;
        }
        if (n == 0)
            return line.empty() ? LineRead::Nothing : LineRead::Complete;
        line.append(chunk, size_t(n));
        limit = kLineStallMs;
        size_t nl = line.find('\n');
        if (nl != std::string::npos && nl < kMaxRequest) {
            // What the writer wrote with its line is in the pipe by now: more lines after
            // it mean a command with a line break, which must not run cut at the break.
            while (line.size() <= kMaxRequest && waitFor(fd, POLLIN, 0) > 0) {
                n = read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                line.append(chunk, size_t(n));
            }
            if (CommandText::holdsLineBreak(line.data(), line.size()))
                return LineRead::SeveralLines;
            line.resize(nl + 1);
            return LineRead::Complete;
        }
        if (line.size() > kMaxRequest)
            return LineRead::TooLong;
    }
}

void PosixIPCServer::connectionThreadRoutine()
{
    while (!stopRequested.load()) {
        // Not blocking in open: the wait for a writer happens in poll, where stop can
        // reach it.
        UniqueFd request(open(requestPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (request.get() < 0) {
            int err = errno;
            zkLogError("IPC Server failed to open server pipe, %s", ErrnoText::of(err));
            break;
        }
        struct stat st;
        if (fstat(request.get(), &st) != 0 || !ownedWithMode(st, S_IFIFO, 0600)) {
            zkLogError("IPC Server refused %s: it is not a FIFO of this user with mode 0600", requestPath);
            break;
        }
        std::string line;
        LineRead got = readRequestLine(request.get(), line);
        if (stopRequested.load())
            break;
        const auto arrived = std::chrono::steady_clock::now();
        // Closed before the reply: a client arriving while this request runs is told at
        // once that nobody listens, instead of later reading this request's reply.
        request.reset();
        if (got == LineRead::Nothing) {
            int err = errno;
            zkLogMessage("IPC Server fgets failed, %s", ErrnoText::of(err));
            continue;
        }
        if (got == LineRead::CutOff) {
            // Executing part of a line could store a cut value: it is dropped whole.
            zkLogMessage("IPC Server dropped a request cut off after %lu bytes",
                         static_cast<unsigned long>(line.size()));
            continue;
        }
        wxString reply;
        if (got == LineRead::SeveralLines) {
            zkLogMessage("IPC Server refused a request of several lines");
            reply = CommandText::lineBreakRefusal;
        } else if (got == LineRead::TooLong) {
            zkLogMessage("IPC Server dropped a request longer than %lu bytes", static_cast<unsigned long>(kMaxRequest));
            reply = kTooLong;
        } else {
            reply = processRequest(Utf8Text::decode(line.data(), line.size()));
            // A request cut off by stop has no reply; one that was answered (EXIT itself)
            // still reaches its client before the FIFOs go.
            if (stopRequested.load() && reply.empty())
                break;
        }
        reply << wxUniChar(0x01);
        writeReply(reply, arrived);
    }
    unlink(requestPath.c_str());
    unlink(responsePath.c_str());
}

void PosixIPCServer::writeReply(const wxString& reply, std::chrono::steady_clock::time_point arrived)
{
    using Clock = std::chrono::steady_clock;
    // A client opens the response FIFO right after its request: counted from the
    // request, so a reply that took longer than this finds its client or drops at once
    // rather than keeping the next client from being heard.
    const Clock::time_point deadline = arrived + std::chrono::milliseconds(replyOpenWaitMs);
    UniqueFd response;
    // Never a blocking open: a client that gave up would leave this reply waiting for
    // the next reader, who would then read it as its own.
    for (;;) {
        response.reset(open(responsePath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (response.get() >= 0)
            break;
        int err = errno;
        // Bounded, and not cut short by stop: the reply to EXIT must still go out.
        if (err == ENXIO && Clock::now() < deadline) {
            poll(nullptr, 0, 5);
            continue;
        }
        if (err == ENXIO)
            zkLogMessage("IPC Server dropped a reply: no client waits for it");
        else
            zkLogMessage("IPC Server failed to open client pipe, %s", ErrnoText::of(err));
        return;
    }
    struct stat st;
    if (fstat(response.get(), &st) != 0 || !ownedWithMode(st, S_IFIFO, 0600)) {
        zkLogError("IPC Server refused %s: it is not a FIFO of this user with mode 0600", responsePath);
        return;
    }
    wxScopedCharBuffer utf8 = reply.utf8_str();
    size_t want = utf8.length(), sent = 0;
    int err = 0;
    while (sent < want) {
        ssize_t n = write(response.get(), utf8.data() + sent, want - sent);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        err = errno;
        if (n < 0 && err == EINTR)
            continue;
        // A reply larger than the pipe waits for the reader to drain it, within reason.
        if (n < 0 && err == EAGAIN) {
            struct pollfd out = {response.get(), POLLOUT, 0};
            if (poll(&out, 1, 4000) > 0)
                continue;
        }
        break;
    }
    if (sent < want)
        zkLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), %s", int(sent),
                     int(want), ErrnoText::of(err));
}

// ---- unix socket -----------------------------------------------------------------------------

void PosixIPCServer::afLocalConnectionThreadRoutine()
{
    using Clock = LogThrottle::Clock;
    // Peers can connect as fast as they like: what they cause is counted, and logged at
    // a bounded rate, so they can neither fill the log nor swamp the main thread.
    LogThrottle refused(kRefusalLogInterval), overLimit(kRefusalLogInterval), failed(kRefusalLogInterval);
    const int intervalS = int(std::chrono::duration_cast<std::chrono::seconds>(kRefusalLogInterval).count());
    auto summarise = [&](Clock::time_point now) {
        if (unsigned long n = refused.takeSummary(now))
            zkLogWarning("IPC Server refused %lu more socket clients of other users in the last %d s", n, intervalS);
        if (unsigned long n = overLimit.takeSummary(now))
            zkLogWarning("IPC Server closed %lu more socket clients over the limit of %d in the last %d s", n,
                         maxSocketClients, intervalS);
        if (unsigned long n = failed.takeSummary(now))
            zkLogMessage("IPC Server accept AF_LOCAL socket failed %lu more times in the last %d s", n, intervalS);
    };
    const int fd = socketFd;
    while (!stopRequested.load()) {
        Clock::time_point now = Clock::now();
        int wait = -1;
        for (const LogThrottle* t : {&refused, &overLimit, &failed}) {
            int ms = t->msUntilSummary(now);
            if (ms >= 0 && (wait < 0 || ms < wait))
                wait = ms;
        }
        int ready = waitFor(fd, POLLIN, wait);
        if (ready < 0)
            break;
        now = Clock::now();
        summarise(now);
        if (ready == 0)
            continue;
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            int err = errno;
            if (failed.note(now))
                zkLogMessage("IPC Server accept AF_LOCAL socket failed, %s", ErrnoText::of(err));
            continue;
        }
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != 0 && cred.uid != geteuid())) {
            close(client);
            if (refused.note(now))
                zkLogWarning("IPC Server refused a socket client of user %u (pid %d)", unsigned(cred.uid),
                             int(cred.pid));
            continue;
        }
        {
            wxMutexLocker lock(handlersMutex);
            if (activeHandlers >= maxSocketClients) {
                close(client);
                client = -1;
            } else {
                ++activeHandlers;
                handlerFds.insert(client);
            }
        }
        if (client < 0) {
            if (overLimit.note(now))
                zkLogWarning("IPC Server closed a socket client: %d clients are connected already", maxSocketClients);
            continue;
        }
        std::string failure;
        if (!ThreadStart::startDetached([this, client] { afSocketHandlerThreadRoutine(client); }, &failure)) {
            // This client goes; the server and the process stay.
            {
                wxMutexLocker lock(handlersMutex);
                handlerFds.erase(client);
                --activeHandlers;
                handlersDone.Signal();
            }
            close(client);
            zkLogWarning("IPC Server closed a socket client: no thread could be made (%s)", failure);
        }
    }
    summarise(Clock::now() + kRefusalLogInterval);
    unlink((socketDir + "/socket").c_str());
    rmdir(socketDir.c_str());
}

void PosixIPCServer::afSocketHandlerThreadRoutine(int fd)
{
    using Clock = std::chrono::steady_clock;
    // The whole request must come within the wait: a client that sends nothing, or
    // a byte now and then, gives its place up to others.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(socketRequestWaitMs);
    std::string bytes;
    bool complete = false, tooLong = false;
    char chunk[4096];
    while (!complete) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || waitFor(fd, POLLIN, int(left)) <= 0)
            break;
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        const char* end = static_cast<const char*>(memchr(chunk, 0x04, size_t(n)));
        // An over-long request is read to its end all the same, so that its sender gets
        // the error instead of a reset connection.
        if (!tooLong)
            bytes.append(chunk, end ? size_t(end - chunk) : size_t(n));
        if (bytes.size() > kMaxRequest) {
            tooLong = true;
            bytes.clear();
        }
        complete = end != nullptr;
    }
    if (complete && !stopRequested.load()) {
        // The whole request is decoded at once, so characters of several bytes arrive intact.
        wxString reply = tooLong ? wxString(kTooLong) : processRequest(Utf8Text::decode(bytes.data(), bytes.size()));
        wxScopedCharBuffer utf8 = reply.utf8_str();
        ssize_t n = send(fd, utf8.data(), utf8.length(), MSG_NOSIGNAL);
        if (n < 0 || size_t(n) < utf8.length()) {
            int err = errno;
            zkLogMessage("Failed to write ipc local response, %lu (%s)", static_cast<unsigned long>(err),
                         strerror(err));
        }
    }
    wxMutexLocker lock(handlersMutex);
    handlerFds.erase(fd);
    close(fd);
    --activeHandlers;
    handlersDone.Signal();
}
