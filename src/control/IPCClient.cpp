#include "control/IPCClient.h"

#include "app/ErrnoText.h"
#include "app/Platform.h"
#include "control/CommandText.h"
#include "control/PosixIPCServer.h"
#include "app/Utf8Text.h"
#include "app/UniqueFd.h"
#include "app/WholeFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int IPCClient::waitMs = 4000;
int IPCClient::readerWaitMs = 1000;
int IPCClient::turnWaitMs = 30000;
std::string IPCClient::lockDir = PosixIPCServer::defaultSocketDir;

namespace {

const int kReaderPollMs = 5;
const char* const kBusyText = "IPC client timeout waiting for other requests to finish";

// A FIFO we may talk to: really a FIFO (not a link to something else), owned by root
// or by us, so another user cannot plant one that captures our commands, and open to
// its owner only, so nobody else can hold it open to read what goes through it.
bool trustedFifo(const struct stat& st)
{
    return S_ISFIFO(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 077) == 0;
}

// Waits for this process's turn on the FIFO pair and holds it in `lock`; false when it
// does not come in time. A directory that is missing, or neither root's nor ours, gives
// no turns and the exchange goes on without (another user could hold its lock for ever).
bool takeTurn(UniqueFd& lock, wxString& error)
{
    lock.reset(open(IPCClient::lockDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (lock.get() < 0 || fstat(lock.get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid()))
        return true;
    int pause = 1;
    for (int waited = 0;; waited += pause, pause = std::min(pause * 2, 10)) {
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (waited >= IPCClient::turnWaitMs) {
            error = kBusyText;
            return false;
        }
        poll(nullptr, 0, pause);
    }
}

// The request FIFO must be there and be one we may talk to.
bool checkRequestFifo(const std::string& path, wxString& error)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT)
            error = "An existing client is not running. Start the client first so it can be connected to";
        else
            error = wxString::Format("IPC stat failed, %s", ErrnoText::of(err));
        return false;
    }
    if (!trustedFifo(st)) {
        error = wxString::Format("IPC stat failed, %s is not a FIFO of this user with mode 0600", path);
        return false;
    }
    return true;
}

// True when a server accepts on the channel's socket: the client runs and is only busy.
// Only a directory of root's or ours is asked (nobody else can place a socket there);
// the connection is closed at once, and the server drops it without a word.
bool serverRuns()
{
    const std::string& dir = IPCClient::lockDir;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()))
        return false;
    const std::string path = dir + "/socket";
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    memcpy(addr.sun_path, path.c_str(), path.size());
    UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.get() < 0)
        return false;
    // A full backlog (EAGAIN) is a server all the same.
    return connect(s.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
}

// Opens the request FIFO once the server listens and writes the whole request.
bool writeRequest(const std::string& path, const wxScopedCharBuffer& utf8, wxString& error)
{
    using Clock = std::chrono::steady_clock;
    // The server listens again only once its previous request is answered or its reply
    // dropped: a request that follows a reply at once (SHOW after the probe) finds nobody
    // for a moment, and one that follows a request whose client gave up waits until the
    // server is done with it, as for its turn behind another client. A FIFO left behind
    // by a client that is gone fails after the short wait.
    const Clock::time_point start = Clock::now();
    const auto waited = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    UniqueFd req;
    bool runs = false;
    for (;;) {
        req.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW));
        if (req.get() >= 0 || errno != ENXIO)
            break;
        const auto ms = waited();
        if (ms >= IPCClient::readerWaitMs) {
            runs = runs || serverRuns();
            if (!runs || ms >= IPCClient::turnWaitMs) {
                errno = ENXIO;
                break;
            }
        }
        poll(nullptr, 0, kReaderPollMs);
    }
    if (req.get() < 0) {
        if (errno == EACCES || errno == EPERM)
            error = wxString::Format("Permission denied on %s: run as root or as the client's user", path);
        else if (runs)
            error = kBusyText;
        else
            error = "No response from IPC server";
        return false;
    }
    // The server reads while this writes: a request larger than the pipe's room
    // goes in parts rather than cut.
    size_t sent = 0;
    if (int err = WholeFile::writeAll(req.get(), std::string(utf8.data(), utf8.length()), &sent, IPCClient::waitMs)) {
        error = wxString::Format("IPC client write request failed (%d bytes written, %d expected), %s", int(sent),
                                 int(utf8.length()), ErrnoText::of(err));
        return false;
    }
    return true;
}

// Opens the response FIFO into `resp` and waits for the first part of the reply.
bool awaitResponse(const std::string& path, UniqueFd& resp, wxString& error)
{
    struct stat rst;
    if (lstat(path.c_str(), &rst) == 0 && !trustedFifo(rst)) {
        error = wxString::Format(
            "IPC client, server response open failed, %s is not a FIFO of this user with mode 0600", path);
        return false;
    }
    resp.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (resp.get() < 0) {
        error = wxString::Format("IPC client, server response open failed, %s", ErrnoText::of(errno));
        return false;
    }
    struct pollfd pfd = {resp.get(), POLLIN, 0};
    int ready = poll(&pfd, 1, IPCClient::waitMs);
    if (ready == 0) {
        error = "IPC client timeout waiting for server...";
        return false;
    }
    if (ready < 0 || !(pfd.revents & (POLLIN | POLLHUP))) {
        error = "IPC client unknown error";
        return false;
    }
    return true;
}

// Reads up to the reply's end marker and appends the text before it to `reply`.
bool readReply(int fd, wxString& reply, wxString& error)
{
    // A reply larger than the pipe arrives in parts: wait for each part instead of
    // giving up on the first empty read.
    struct pollfd pfd = {fd, POLLIN, 0};
    std::string collected;
    char block[512];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n > 0) {
            collected.append(block, size_t(n));
            if (collected.back() == '\x01') {
                collected.pop_back();
                reply += Utf8Text::decode(collected.data(), collected.size());
                return true;
            }
            continue;
        }
        if (n == 0) {
            error = "Error, IPC pipe was broken before finishing read";
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            error = wxString::Format("IPC read failed, %s", ErrnoText::of(errno));
            return false;
        }
        pfd.revents = 0;
        int r = poll(&pfd, 1, IPCClient::waitMs);
        if (r <= 0) {
            error = wxString::Format("IPC read failed, %s", ErrnoText::of(r == 0 ? EAGAIN : errno));
            return false;
        }
    }
}

}  // namespace

bool IPCClient::sendIPCRequest(const wxString& request, wxString& reply, wxString& error)
{
    return sendFifoIPCRequest(request, reply, error);
}

bool IPCClient::sendFifoIPCRequest(const wxString& request, wxString& reply, wxString& error)
{
    const Platform& p = Platform::get();
    // Refused before anything is sent: an empty request is a script's unset variable,
    // and the server would not take an oversized one, or one of several lines, whole.
    if (request.empty()) {
        error = "ERROR: empty command";
        return false;
    }
    wxScopedCharBuffer utf8 = request.utf8_str();
    if (utf8.length() > PosixIPCServer::maxRequestBytes) {
        error = "ERROR: request too long";
        return false;
    }
    if (CommandText::holdsLineBreak(utf8.data(), utf8.length())) {
        error = CommandText::lineBreakRefusal;
        return false;
    }
    if (!checkRequestFifo(p.ipcRequestPath, error))
        return false;
    // Two exchanges at once would glue their requests together and take each other's
    // replies: the turn is held until this reply is read, and the waits below count
    // from when it was taken.
    UniqueFd turn;
    if (!takeTurn(turn, error) || !writeRequest(p.ipcRequestPath, utf8, error))
        return false;
    UniqueFd resp;
    return awaitResponse(p.ipcResponsePath, resp, error) && readReply(resp.get(), reply, error);
}
