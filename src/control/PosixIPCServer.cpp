#include "control/PosixIPCServer.h"

#include "app/Platform.h"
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

long PosixIPCServer::replyOpenWaitMs = 1000;

namespace {

const size_t kMaxRequest = 65534;

unsigned long errNo(int err)
{
    return static_cast<unsigned long>(err);
}

class Fd {
public:
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
    int get() const { return fd; }

private:
    int fd;
};

// Ours to use: the right type, owned by this user, exactly the owner-only mode. lstat
// sees a symlink as a link, so one planted in the place fails the type test.
bool ownedWithMode(const struct stat& st, mode_t type, mode_t mode)
{
    return (st.st_mode & S_IFMT) == type && st.st_uid == geteuid() && (st.st_mode & 07777) == mode;
}

// Creates the FIFO at `path` (an existing one is taken back only when it is ours, with
// mode 0600, and not a link); false after logging when it cannot be used.
bool makeFifo(const std::string& path, const char* failText)
{
    bool created = mknod(path.c_str(), S_IFIFO | 0600, 0) == 0;
    if (!created && errno != EEXIST) {
        int err = errno;
        wxLogError(failText, path, errNo(err), strerror(err));
        return false;
    }
    struct stat st;
    // A FIFO we just made in a sticky directory cannot be swapped by another user, so
    // undoing the file-creation mask by path is safe.
    if (created && lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid())
        chmod(path.c_str(), 0600);
    if (lstat(path.c_str(), &st) != 0 || !ownedWithMode(st, S_IFIFO, 0600)) {
        wxLogError("IPC Server refused %s: it is not a FIFO of this user with mode 0600", path);
        return false;
    }
    return true;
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

bool PosixIPCServer::start()
{
    if (!makeFifo(requestPath, "IPC Server (mknod server pipe %s) failed, error %lu (%s)"))
        return false;
    if (!makeFifo(responsePath, "IPC Server (mknod server response pipe %s) failed, error %lu (%s)")) {
        unlink(requestPath.c_str());
        return false;
    }
    started = true;
    fifoThread = std::thread([this] { connectionThreadRoutine(); });
    socketThread = std::thread([this] { afLocalConnectionThreadRoutine(); });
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

bool PosixIPCServer::readRequestLine(int fd, std::string& line)
{
    char chunk[4096];
    // No limit until the first byte (stop wakes the wait); then a writer that stalls
    // mid-line does not hold the channel for ever.
    int limit = -1;
    for (;;) {
        int r = waitFor(fd, POLLIN, limit);
        if (r <= 0)
            return r == 0 && !line.empty();
        ssize_t n = read(fd, chunk, std::min(sizeof chunk, kMaxRequest - line.size()));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return !line.empty();
        }
        if (n == 0)
            return !line.empty();
        line.append(chunk, size_t(n));
        limit = 5000;
        size_t nl = line.find('\n');
        if (nl != std::string::npos) {
            line.resize(nl + 1);
            return true;
        }
        if (line.size() >= kMaxRequest)
            return true;
    }
}

void PosixIPCServer::connectionThreadRoutine()
{
    while (!stopRequested.load()) {
        // Not blocking in open: the wait for a writer happens in poll, where stop can
        // reach it.
        Fd request(open(requestPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (request.get() < 0) {
            int err = errno;
            wxLogError("IPC Server failed to open server pipe, error %lu (%s)", errNo(err), strerror(err));
            break;
        }
        struct stat st;
        if (fstat(request.get(), &st) != 0 || !ownedWithMode(st, S_IFIFO, 0600)) {
            wxLogError("IPC Server refused %s: it is not a FIFO of this user with mode 0600", requestPath);
            break;
        }
        std::string line;
        bool got = readRequestLine(request.get(), line);
        if (stopRequested.load())
            break;
        // Closed before the reply: a client arriving while this request runs is told at
        // once that nobody listens, instead of later reading this request's reply.
        request.reset();
        if (!got) {
            int err = errno;
            wxLogMessage("IPC Server fgets failed, error %lu (%s)", errNo(err), strerror(err));
            continue;
        }
        wxString reply = processRequest(Utf8Text::decode(line.data(), line.size()));
        // A request cut off by stop has no reply; one that was answered (EXIT itself)
        // still reaches its client before the FIFOs go.
        if (stopRequested.load() && reply.empty())
            break;
        reply << wxUniChar(0x01);
        writeReply(reply);
    }
    unlink(requestPath.c_str());
    unlink(responsePath.c_str());
}

void PosixIPCServer::writeReply(const wxString& reply)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(replyOpenWaitMs);
    Fd response;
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
            wxLogMessage("IPC Server dropped a reply: no client waits for it");
        else
            wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", errNo(err), strerror(err));
        return;
    }
    struct stat st;
    if (fstat(response.get(), &st) != 0 || !ownedWithMode(st, S_IFIFO, 0600)) {
        wxLogError("IPC Server refused %s: it is not a FIFO of this user with mode 0600", responsePath);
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
        wxLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)", int(sent),
                     int(want), errNo(err), strerror(err));
}

// ---- unix socket -----------------------------------------------------------------------------

void PosixIPCServer::afLocalConnectionThreadRoutine()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", errNo(err), strerror(err));
        return;
    }
    socketFd = fd;
    bool created = mkdir(socketDir.c_str(), 0700) == 0;
    struct stat st;
    if (created && lstat(socketDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
        chmod(socketDir.c_str(), 0700);
    if (lstat(socketDir.c_str(), &st) != 0 || !ownedWithMode(st, S_IFDIR, 0700)) {
        // Someone else's directory (or a link to one): its owner could swap our socket.
        wxLogError("IPC Server refused socket directory %s: it is not a directory of this user with mode 0700",
                   socketDir);
        return;
    }
    std::string path = socketDir + "/socket";
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    bool bound = false;
    if (path.size() >= sizeof addr.sun_path) {
        wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", errNo(ENAMETOOLONG),
                   strerror(ENAMETOOLONG));
    } else {
        memcpy(addr.sun_path, path.c_str(), path.size());
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            int err = errno;
            wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", errNo(err), strerror(err));
        } else if (listen(fd, 5) != 0) {
            int err = errno;
            wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", errNo(err), strerror(err));
        } else {
            bound = true;
        }
    }
    while (bound && !stopRequested.load()) {
        if (waitFor(fd, POLLIN, -1) < 0)
            break;
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            int err = errno;
            wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", errNo(err), strerror(err));
            continue;
        }
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != 0 && cred.uid != geteuid())) {
            wxLogWarning("IPC Server refused a socket client of user %u (pid %d)", unsigned(cred.uid),
                         int(cred.pid));
            close(client);
            continue;
        }
        {
            wxMutexLocker lock(handlersMutex);
            ++activeHandlers;
            handlerFds.insert(client);
        }
        std::thread([this, client] { afSocketHandlerThreadRoutine(client); }).detach();
    }
    unlink(path.c_str());
    rmdir(socketDir.c_str());
}

void PosixIPCServer::afSocketHandlerThreadRoutine(int fd)
{
    std::string bytes;
    bool complete = false;
    char chunk[4096];
    while (!complete && bytes.size() <= kMaxRequest) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const char* end = static_cast<const char*>(memchr(chunk, 0x04, size_t(n)));
        bytes.append(chunk, end ? size_t(end - chunk) : size_t(n));
        complete = end != nullptr;
    }
    if (complete && bytes.size() <= kMaxRequest && !stopRequested.load()) {
        // The whole request is decoded at once, so characters of several bytes arrive intact.
        wxString reply = processRequest(Utf8Text::decode(bytes.data(), bytes.size()));
        wxScopedCharBuffer utf8 = reply.utf8_str();
        ssize_t n = send(fd, utf8.data(), utf8.length(), MSG_NOSIGNAL);
        if (n < 0 || size_t(n) < utf8.length()) {
            int err = errno;
            wxLogMessage("Failed to write ipc local response, %lu (%s)", errNo(err), strerror(err));
        }
    }
    wxMutexLocker lock(handlersMutex);
    handlerFds.erase(fd);
    close(fd);
    --activeHandlers;
    handlersDone.Signal();
}
