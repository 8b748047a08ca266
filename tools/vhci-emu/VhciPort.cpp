/*
 * Runs one attached port's end of the socket. `start` either hands the socket to a UsbHost, whose
 * closed and enumerated callbacks forward to this port's own, or opens an eventfd and a reader
 * thread running `run`. In raw mode the thread appends incoming bytes to `rx_` until
 * `kMaxBuffered`, then watches only for hang-up until `takeReceived` drains the buffer and pokes
 * the eventfd. `stop` sets `stopping_` before anything else, so a deliberate stop is never
 * reported as a peer close. `writeMutex_` serializes senders, and `rxMutex_` also guards both byte
 * counters.
 */
#include "VhciPort.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "UsbHost.h"

namespace vhci {

void blockSignals()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

VhciPort::VhciPort(unsigned port, int socketFd, ClosedFn onPeerClosed, HostMode host,
                   EnumeratedFn onEnumerated)
    : port_(port), sock_(socketFd), onPeerClosed_(std::move(onPeerClosed)),
      hostMode_(std::move(host)), onEnumerated_(std::move(onEnumerated))
{
}

VhciPort::~VhciPort()
{
    stop();
    if (sock_ >= 0)
        close(sock_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool VhciPort::start(std::string& err)
{
    // Host mode needs both the flag and the controller half's seqnum counter. Without a counter
    // the port falls back to raw mode and its own thread.
    if (hostMode_.enabled && hostMode_.seqnum) {
        usb_ = std::make_unique<UsbHost>(
            sock_, hostMode_.devid, *hostMode_.seqnum, hostMode_.onFault,
            [this] {
                if (!stopping_.load() && onPeerClosed_)
                    onPeerClosed_(this);
            },
            [this] {
                if (onEnumerated_)
                    onEnumerated_(this);
            });
        return usb_->start(hostMode_.enumerate, err);
    }
    // The eventfd lets `stop` and `takeReceived` wake a poll that otherwise waits forever (timeout
    // -1).
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        err = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    try {
        thread_ = std::thread(&VhciPort::run, this);
    } catch (const std::exception& e) {
        err = std::string("thread: ") + e.what();
        return false;
    }
    return true;
}

void VhciPort::stop()
{
    // `exchange` lets only the first call proceed, so the destructor's call after an explicit
    // `stop` returns at once.
    if (stopping_.exchange(true))
        return;
    // In host mode there is no raw thread or eventfd, and UsbHost ends its own work.
    if (usb_) {
        usb_->stop();
        return;
    }
    // `shutdown` rather than `close` keeps the descriptor valid for the thread's poll while the
    // peer sees end of stream.
    if (sock_ >= 0)
        shutdown(sock_, SHUT_RDWR);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
    if (thread_.joinable())
        thread_.join();
}

void VhciPort::run()
{
    blockSignals();
    char buf[16384];
    for (;;) {
        bool room;
        {
            std::lock_guard<std::mutex> lock(rxMutex_);
            // With a full buffer POLLIN is left out, so unread data backs up in the socket and the
            // peer blocks. POLLRDHUP still reports a close.
            room = rx_.size() < kMaxBuffered;
        }
        pollfd fds[2] = {{sock_, static_cast<short>(POLLRDHUP | (room ? POLLIN : 0)), 0},
                         {wakeFd_, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // `stop` sets `stopping_` before writing the eventfd, so any wake during a stop ends the
        // loop here without calling `onPeerClosed_`.
        if (stopping_.load())
            return;
        // A wake from `takeReceived`: drain the counter, then recompute `room` on the next pass.
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(wakeFd_, &v, sizeof v);
            (void)r;
            continue;
        }
        bool closed = false;
        if (room && (fds[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
            // The socket may carry the writer's O_NONBLOCK: never block in recv.
            ssize_t got = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) {
                std::lock_guard<std::mutex> lock(rxMutex_);
                rx_.append(buf, static_cast<size_t>(got));
                rxTotal_ += static_cast<uint64_t>(got);
                continue;
            }
            // `got == 0` is an orderly close. EAGAIN or EINTR after a readiness report just loops
            // again; any other error counts as closed.
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                closed = true;
        } else if (!room && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            // While reading is paused, only hang-up or error flags can end the port.
            closed = true;
        }
        if (closed) {
            if (!stopping_.load() && onPeerClosed_)
                onPeerClosed_(this);
            return;
        }
    }
}

std::string VhciPort::takeReceived(size_t max)
{
    std::lock_guard<std::mutex> lock(rxMutex_);
    // Only a full-to-not-full change needs a wake, because otherwise the thread already polls with
    // POLLIN. For example, at exactly 1 MiB with `max` 4096, 4096 bytes leave, `room` becomes true
    // and the thread is woken.
    bool wasFull = rx_.size() >= kMaxBuffered;
    // A `max` above the buffer size takes everything. A `max` of 0 returns empty and never wakes
    // the thread.
    size_t n = rx_.size() < max ? rx_.size() : max;
    std::string out = rx_.substr(0, n);
    rx_.erase(0, n);
    if (wasFull && n > 0 && wakeFd_ >= 0) {
        // The thread stopped reading on a full buffer: let it look again.
        uint64_t one = 1;
        ssize_t w = write(wakeFd_, &one, sizeof one);
        (void)w;
    }
    return out;
}

bool VhciPort::send(const std::string& bytes, int timeoutMs, std::string& err)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    // The deadline is fixed once, so all partial sends together share `timeoutMs`.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT keeps a
        // blocking socket from stalling past the deadline.
        ssize_t n = ::send(sock_, bytes.data() + done, bytes.size() - done,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                err = "timed out writing";
                break;
            }
            pollfd p{sock_, POLLOUT, 0};
            // The poll result is not checked: the loop retries `send`, and the deadline check ends
            // it.
            poll(&p, 1, static_cast<int>(left));
            continue;
        }
        // `n == 0` with no error is reported as EPIPE.
        err = std::string("send: ") + std::strerror(n < 0 ? errno : EPIPE);
        break;
    }
    // `txTotal_` counts the bytes actually written, even when the send fails partway.
    std::lock_guard<std::mutex> rxLock(rxMutex_);
    txTotal_ += done;
    return done == bytes.size();
}

uint64_t VhciPort::streamPosition(unsigned endpoint)
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    // `operator[]` inserts zero for an endpoint not seen before, so a new stream starts at
    // position 0.
    return streamPos_[endpoint];
}

void VhciPort::setStreamPosition(unsigned endpoint, uint64_t pos)
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    streamPos_[endpoint] = pos;
}

size_t VhciPort::pending() const
{
    std::lock_guard<std::mutex> lock(rxMutex_);
    return rx_.size();
}

uint64_t VhciPort::rxTotal() const
{
    std::lock_guard<std::mutex> lock(rxMutex_);
    return rxTotal_;
}

uint64_t VhciPort::txTotal() const
{
    std::lock_guard<std::mutex> lock(rxMutex_);
    return txTotal_;
}

}  // namespace vhci
