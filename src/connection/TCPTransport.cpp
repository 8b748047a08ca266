/*
 * Does the plain-socket work of TCPTransport: resolving the host, a non-blocking connect polled in
 * slices, shutting the stream down from close() or the waiting place, releasing the descriptor,
 * and plain receive and send. Every change of `fd` happens under fdMutex, while the data path
 * reads it with acquire loads. connectWithTimeout and connectOne form a separate connect that
 * returns numeric codes instead of text.
 */
#include "connection/TCPTransport.h"
#include "app/ThreadLog.h"

#include "connection/StreamWriter.h"

#include "connection/TlsState.h"

#include <wx/log.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

const int kResolveFailed = -0x0052;
const int kSocketFailed = -0x0042;
const int kConnectFailed = -0x0044;
// recv retries an ENOBUFS failure at most this many times, sleeping enobufsSleepMs before each
// retry.
const int kMaxEnobufsRetries = 15;
// A connect waits in slices so that close() from another thread ends it early.
const uint32_t kConnectSliceMs = 100;

bool setBlocking(int socket, bool blocking)
{
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0)
        return false;
    // Only O_NONBLOCK changes; the other status flags are kept.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) == 0;
}

// Servers are not looked up by hardware address here.
bool macgetaddrinfo(const wxString& host)
{
    // A host of 17 characters with ':' at 2, 5, 8, 11 and 14 is refused (true) after a log line;
    // any other host goes on to the resolver.
    if (host.length() != 17)
        return false;
    for (size_t i : {2, 5, 8, 11, 14})
        if (host[i] != ':')
            return false;
    zkLogMessage("Looking up server by MAC not yet supported on this platform");
    return true;
}

int socketError(int socket)
{
    int error = 0;
    socklen_t length = sizeof(error);
    // When getsockopt itself fails its errno comes back, so non-zero always means the connect
    // failed.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

}  // namespace

wxString hostForResolver(const wxString& host)
{
    // "[::1]" becomes "::1" and "[]" becomes ""; text without both brackets is returned unchanged.
    if (host.length() >= 2 && host.StartsWith("[") && host.EndsWith("]"))
        return host.Mid(1, host.length() - 2);
    return host;
}

int TCPTransport::recvFlagsFor(int major, int minor)
{
    return (major == 5 && minor == 1) ? 0 : MSG_WAITALL;
}

TCPTransport::TCPTransport(int socketFd, LocalApplication* app, const wxString& h, int p, bool s,
                           std::shared_ptr<PeerGate::Ticket> place)
    : Transport(app, h, p, s, socketFd != -1), fd(socketFd)
{
    utsname name;
    int major = 0, minor = 0;
    // When uname fails or the release does not parse as major.minor, recvFlags keeps MSG_WAITALL.
    if (uname(&name) == 0 && sscanf(name.release, "%d.%d", &major, &minor) == 2)
        recvFlags = recvFlagsFor(major, minor);
    if (place) {
        waitingPlace = std::move(place);
        // Armed before any TLS set-up, so the gate can also cut short a handshake that stalls.
        waitingPlace->arm([this] { return shutDownWaiting(); });
    }
    if (ssl && socketFd != -1)
        setupPassedInSecureSocket();
}

TCPTransport::~TCPTransport()
{
    releaseDescriptor();
    freeSSL();
}

bool TCPTransport::isClosed()
{
    return streamSocket() == -1 || isClosing();
}

wxString TCPTransport::connect()
{
    return ssl ? connectSSL() : connectPlain();
}

wxString TCPTransport::connectPlain()
{
    const wxString portText = wxString::Format("%d", port);
    if (macgetaddrinfo(host))
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", "MAC error", host, portText);

    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // AI_NUMERICSERV because the port is always formatted as a number.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(hostForResolver(host).utf8_str(), portText.utf8_str(), &hints, &list);
    if (rc != 0)
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", gai_strerror(rc), host, portText);

    bool connected = false;
    // Tries each resolved address in turn until one connects or close() begins.
    for (addrinfo* ai = list; ai && !connected && !isClosing(); ai = ai->ai_next) {
        int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0)
            continue;
        {
            // Published under fdMutex so that close() on another thread can shut this socket down
            // while it connects.
            wxMutexLocker lock(fdMutex);
            fd.store(s, std::memory_order_release);
        }
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        bool ok = setBlocking(s, false);
        if (ok && ::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
            ok = false;
            if (errno == EINPROGRESS) {
                // Waits in slices of at most kConnectSliceMs: a connectTimeoutMs of 7000 is 70
                // selects of 100 ms, each followed by an isClosing check. An EINTR still counts
                // its slice as waited.
                for (uint32_t waited = 0; waited < connectTimeoutMs && !isClosing(); waited += kConnectSliceMs) {
                    const uint32_t slice = std::min(kConnectSliceMs, connectTimeoutMs - waited);
                    fd_set writable;
                    FD_ZERO(&writable);
                    FD_SET(s, &writable);
                    timeval tv{long(slice / 1000), long((slice % 1000) * 1000)};
                    int n = select(s + 1, nullptr, &writable, nullptr, &tv);
                    // Writable means the connect has finished either way; SO_ERROR tells which.
                    if (n == 1) {
                        ok = socketError(s) == 0;
                        break;
                    }
                    if (n < 0 && errno != EINTR)
                        break;
                }
            }
        }
        if (ok && !isClosing() && setBlocking(s, true)) {
            connected = true;
        } else {
            // A failed address closes its socket and clears fd under the lock, so close() never
            // shuts down a descriptor that has already been closed.
            wxMutexLocker lock(fdMutex);
            ::close(s);
            fd.store(-1, std::memory_order_release);
        }
    }
    freeaddrinfo(list);
    if (connected)
        return wxString();
    return wxString::Format("Could not connect to %s:%d", host, port);
}

void TCPTransport::close()
{
    // Set first, so the connect loops see it while the socket is being shut down.
    closing.store(true, std::memory_order_release);
    if (ssl)
        sendCloseNotify();
    wxMutexLocker lock(fdMutex);
    const int s = fd.load(std::memory_order_acquire);
    // shutdown rather than close: threads blocked in recv or send wake up with a failure, and the
    // descriptor stays valid until releaseDescriptor.
    if (s != -1)
        shutdown(s, SHUT_RDWR);
    if (tls && tls->net.fd != -1 && tls->net.fd != s)
        shutdown(tls->net.fd, SHUT_RDWR);
}

bool TCPTransport::shutDownWaiting()
{
    // A stream the peer ended, or this side is closing, has its own cause, said once. A read
    // failure is known only once the receive thread has ended: mid-message the read reads
    // as failed until the message is whole, and a peer stopped there is still closed here.
    const ReadEnd end = readEnded();
    if (isClosing() || receiveEnded() || end == ReadEnd::ClosedByPeer || end == ReadEnd::ClosedHere)
        return false;
    wxMutexLocker lock(fdMutex);
    const int s = fd.load(std::memory_order_acquire);
    if (s == -1)
        return false;
    // Set before the shutdown, so the failure that follows can be told apart from a peer's.
    waitingShut.store(true, std::memory_order_release);
    // A reverse TLS stream runs on this same socket.
    shutdown(s, SHUT_RDWR);
    return true;
}

void TCPTransport::releaseDescriptor()
{
    // Its closer shuts this socket down: the place goes before the descriptor does.
    waitingPlace.reset();
    wxMutexLocker lock(fdMutex);
    // The exchange ensures the descriptor is closed once, even if this runs twice.
    const int s = fd.exchange(-1, std::memory_order_acq_rel);
    if (s != -1)
        ::close(s);
    releaseTlsDescriptorLocked(s);
}

int TCPTransport::getLastSSLError()
{
    return lastSslError.load(std::memory_order_acquire);
}

ssize_t TCPTransport::systemRecv(int socket, void* buffer, size_t count, int flags)
{
    return ::recv(socket, buffer, count, flags);
}

int TCPTransport::recv(uint8_t* buffer, uint32_t count)
{
    for (int retries = 0;; ++retries) {
        ssize_t r = systemRecv(fd.load(std::memory_order_acquire), buffer, count, recvFlags);
        // Only ENOBUFS is retried; a closed peer (0), any other error and the last ENOBUFS are
        // returned at once.
        if (r >= 0 || errno != ENOBUFS || retries >= kMaxEnobufsRetries)
            return int(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(enobufsSleepMs));
        zkLogError("tcp recv unable to allocate buffer, you are running out of resources!");
        errno = ENOBUFS;
    }
}

int TCPTransport::send(const uint8_t* data, uint32_t count)
{
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE.
    return int(::send(fd.load(std::memory_order_acquire), data, count, MSG_NOSIGNAL));
}

int TCPTransport::sendVectors(std::vector<struct iovec>& iov)
{
    if (ssl)
        return Transport::sendVectors(iov);
    size_t want = 0;
    for (const struct iovec& v : iov)
        want += v.iov_len;
    // Cleared so that a short count is told apart from a failure: 1 when every byte went out, -1
    // when a write failed, 0 otherwise.
    errno = 0;
    const ssize_t n = StreamWriter::writeAll(fd.load(std::memory_order_acquire), iov);
    if (n >= 0 && size_t(n) == want)
        return 1;
    return errno ? -1 : 0;
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* addressLength)
{
    const int s = streamSocket();
    if (s == -1) {
        errno = ENOTCONN;
        return -1;
    }
    return getpeername(s, address, addressLength);
}

namespace {

int connectOne(int* socketFd, addrinfo* ai, uint32_t timeoutMs, bool& stop)
{
    // `stop` stays false only when the socket could not be made or the connect failed at once;
    // only those cases let the caller try the next address.
    stop = false;
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0)
        return kSocketFailed;
    *socketFd = s;
    // Closes the socket and clears `*socketFd`; when select fails (-1) this is skipped and the
    // socket is left to the caller.
    auto fail = [&](int code) {
        ::close(s);
        *socketFd = -1;
        return code;
    };
    if (!setBlocking(s, false)) {
        stop = true;
        return fail(kConnectFailed);
    }
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
        stop = true;
        return 0;
    }
    if (errno != EINPROGRESS)
        return fail(kConnectFailed);
    stop = true;
    for (;;) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        timeval tv{long(timeoutMs / 1000), long((timeoutMs % 1000) * 1000)};
        // A timeoutMs of 0 waits without limit; an EINTR restarts the wait with the full timeout.
        int n = select(s + 1, nullptr, &writable, nullptr, timeoutMs ? &tv : nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return fail(kConnectFailed);
        break;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    // When getsockopt itself fails, the connect counts as done.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
        return fail(kConnectFailed);
    return 0;
}

}  // namespace

int connectWithTimeout(int* socketFd, const char* host, const char* port, ConnectProtocol protocol,
                       uint32_t timeoutMs)
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = protocol == ConnectProtocol::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = protocol == ConnectProtocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0)
        return kResolveFailed;

    // With no address this stays kResolveFailed; otherwise it is the result of the last address
    // tried.
    int result = kResolveFailed;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        bool stop = false;
        result = connectOne(socketFd, ai, timeoutMs, stop);
        if (stop)
            break;
    }
    freeaddrinfo(list);
    // A connected socket is switched back to blocking; if that fails, it is closed and reported as
    // a connect failure.
    if (result == 0 && !setBlocking(*socketFd, true)) {
        ::close(*socketFd);
        *socketFd = -1;
        result = kConnectFailed;
    }
    return result;
}
