#include "control/IPCClient.h"

#include "app/Platform.h"
#include "app/Utf8Text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int IPCClient::waitMs = 4000;
int IPCClient::readerWaitMs = 1000;

namespace {

const int kReaderPollMs = 5;

wxString errorText(const char* what, int err)
{
    return wxString::Format("%s, error %lu (%s)", what, static_cast<unsigned long>(err), strerror(err));
}

// A FIFO we may talk to: really a FIFO (not a link to something else) and owned by
// root or by us, so another user cannot plant one that captures our commands.
bool trustedFifo(const struct stat& st)
{
    return S_ISFIFO(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

bool IPCClient::sendIPCRequest(const wxString& request, wxString& reply, wxString& error)
{
    return sendFifoIPCRequest(request, reply, error);
}

bool IPCClient::sendFifoIPCRequest(const wxString& request, wxString& reply, wxString& error)
{
    const Platform& p = Platform::get();
    struct stat st;
    if (lstat(p.ipcRequestPath.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT)
            error = "An existing client is not running. Start the client first so it can be connected to";
        else
            error = errorText("IPC stat failed", err);
        return false;
    }
    if (!trustedFifo(st)) {
        error = wxString::Format("IPC stat failed, %s is not a FIFO of this user", p.ipcRequestPath);
        return false;
    }
    {
        // The server listens again only after its previous reply is out: a request that
        // follows a reply at once (SHOW after the probe) finds nobody for a moment. Wait a
        // little for the reader instead of losing the request; a FIFO left behind by a
        // client that is gone still fails, after that wait.
        Fd req(-1);
        for (int waited = 0;; waited += kReaderPollMs) {
            req.fd = open(p.ipcRequestPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
            if (req.fd >= 0 || errno != ENXIO || waited >= readerWaitMs)
                break;
            poll(nullptr, 0, kReaderPollMs);
        }
        if (req.fd < 0) {
            error = "No response from IPC server";
            return false;
        }
        wxScopedCharBuffer utf8 = request.utf8_str();
        ssize_t want = ssize_t(utf8.length());
        ssize_t n = write(req.fd, utf8.data(), size_t(want));
        if (n != want) {
            int err = errno;
            error = wxString::Format("IPC client write request failed (%d bytes written, %d expected), error %lu (%s)",
                                     int(n), int(want), static_cast<unsigned long>(err), strerror(err));
            return false;
        }
    }

    struct stat rst;
    if (lstat(p.ipcResponsePath.c_str(), &rst) == 0 && !trustedFifo(rst)) {
        error = wxString::Format("IPC client, server response open failed, %s is not a FIFO of this user",
                                 p.ipcResponsePath);
        return false;
    }
    Fd resp(open(p.ipcResponsePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (resp.fd < 0) {
        error = errorText("IPC client, server response open failed", errno);
        return false;
    }
    struct pollfd pfd = {resp.fd, POLLIN, 0};
    int ready = poll(&pfd, 1, waitMs);
    if (ready == 0) {
        error = "IPC client timeout waiting for server...";
        return false;
    }
    if (ready < 0 || !(pfd.revents & (POLLIN | POLLHUP))) {
        error = "IPC client unknown error";
        return false;
    }

    // A reply larger than the pipe arrives in parts: wait for each part instead of
    // giving up on the first empty read.
    std::string collected;
    char block[512];
    for (;;) {
        ssize_t n = read(resp.fd, block, sizeof block);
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
            error = errorText("IPC read failed", errno);
            return false;
        }
        pfd.revents = 0;
        int r = poll(&pfd, 1, waitMs);
        if (r <= 0) {
            error = errorText("IPC read failed", r == 0 ? EAGAIN : errno);
            return false;
        }
    }
}
