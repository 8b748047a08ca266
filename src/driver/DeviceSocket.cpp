#include "driver/DeviceSocket.h"

#include "connection/HeapPages.h"
#include "connection/StreamWriter.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

// The reply's header, data and descriptors from byte `skip` on, as write pieces.
size_t gather(const UsbipReply& reply, size_t skip, std::vector<struct iovec>& iov)
{
    size_t total = 0;
    auto add = [&](const uint8_t* p, size_t n) {
        total += n;
        if (skip >= n) {
            skip -= n;
            return;
        }
        iov.push_back({const_cast<uint8_t*>(p + skip), n - skip});
        skip = 0;
    };
    iov.reserve(2 + reply.data.size());
    add(reply.header, sizeof reply.header);
    for (const UsbipReply::Segment& s : reply.data)
        if (s.size)
            add(s.data, s.size);
    if (!reply.isoDescriptors.empty())
        add(reply.isoDescriptors.data(), reply.isoDescriptors.size());
    return total;
}

bool socketFull(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK;
}

} // namespace

DeviceSocket::DeviceSocket(int descriptor, uint64_t key, size_t limit, std::shared_ptr<BacklogLedger> allBacklogs)
    : fd(descriptor), deviceKey(key), backlogLimit(limit), ledger(std::move(allBacklogs))
{
}

DeviceSocket::~DeviceSocket()
{
    dropBacklog(); // what it kept leaves the ledger
    if (fd >= 0)
        close(fd);
}

bool DeviceSocket::fits(size_t queued, size_t more, size_t limit)
{
    return queued == 0 || (more <= limit && queued <= limit - more);
}

size_t DeviceSocket::charge(const UsbipReply& reply, size_t answerBytes)
{
    return sizeof(Queued) + reply.data.capacity() * sizeof(UsbipReply::Segment) + reply.isoDescriptors.capacity() +
           answerBytes;
}

bool DeviceSocket::sendRest(Queued& q, int& err)
{
    std::vector<struct iovec> iov;
    gather(q.reply, q.sent, iov);
    errno = 0;
    const ssize_t n = StreamWriter::writeAll(fd, iov, MSG_DONTWAIT);
    err = errno;
    if (n > 0)
        q.sent += size_t(n);
    if (q.sent == q.total)
        return true;
    return socketFull(err);
}

ssize_t DeviceSocket::writeBriefly(std::vector<struct iovec>& iov, int& err)
{
    // A reply larger than the socket's buffer is the normal case for bulk IN: a kernel
    // side that reads keeps taking it within a moment, and writing it here keeps the
    // answer's buffer short-lived. Only a side that takes nothing for kBriefWait leaves
    // the rest to the backlog.
    const auto deadline = std::chrono::steady_clock::now() + kBriefWait;
    ssize_t total = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = StreamWriter::writeAll(fd, iov, MSG_DONTWAIT);
        err = errno;
        if (n > 0)
            total += n;
        if (iov.empty() || !socketFull(err))
            return n < 0 && total == 0 ? -1 : total;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return total;
        struct pollfd p = {fd, POLLOUT, 0};
        const int ready = poll(&p, 1, int(left.count()));
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            err = EAGAIN; // the backlog takes the rest
            return total;
        }
    }
}

DeviceSocket::Write DeviceSocket::write(UsbipReply&& reply, MessagePtr answer, int& err)
{
    err = 0;
    if (failed)
        return Write::Failed;
    Queued q;
    q.reply = std::move(reply);
    if (backlog.empty()) {
        // The common case: one system call, nothing kept.
        std::vector<struct iovec> iov;
        q.total = gather(q.reply, 0, iov);
        const ssize_t n = writeBriefly(iov, err);
        if (n >= 0 && size_t(n) == q.total)
            return Write::Done;
        if (!socketFull(err)) {
            // A stream cut inside a reply cannot carry another one.
            failed = true;
            return Write::Failed;
        }
        q.sent = n > 0 ? size_t(n) : 0;
    } else {
        std::vector<struct iovec> none;
        q.total = gather(q.reply, SIZE_MAX, none);
    }
    // The whole answer stays while any byte of the reply waits: a small result in a large
    // message keeps the large message.
    q.charge = charge(q.reply, answer ? malloc_usable_size(answer.get()) : 0);
    if (!fits(queuedBytes, q.charge, backlogLimit)) {
        shutDown();
        return Write::Overflow;
    }
    err = 0;
    q.answer = std::move(answer);
    queuedBytes += q.charge;
    const size_t charged = q.charge;
    backlog.push_back(std::move(q));
    return ledger && ledger->add(charged) ? Write::QueuedPastAll : Write::Queued;
}

bool DeviceSocket::flush(int& err)
{
    err = 0;
    while (!backlog.empty() && !failed) {
        Queued& q = backlog.front();
        if (!sendRest(q, err)) {
            failed = true;
            dropBacklog();
            return false;
        }
        if (q.sent < q.total)
            return true; // full again
        popFront();
    }
    return !failed;
}

void DeviceSocket::popFront()
{
    Queued& q = backlog.front();
    const size_t charged = q.charge;
    // Its pages go back now; the block itself is freed after, whatever its size.
    HeapPages::giveBack(q.answer.get());
    backlog.pop_front();
    queuedBytes -= charged;
    if (ledger)
        ledger->remove(charged);
}

void DeviceSocket::dropBacklog()
{
    while (!backlog.empty())
        popFront();
}

void DeviceSocket::shutDown()
{
    failed = true;
    dropBacklog();
    shutdown(fd, SHUT_RDWR);
}
