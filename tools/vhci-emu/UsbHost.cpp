/*
 * Plays the host side of a USB/IP connection over one socket. Requests are encoded as submit or
 * unlink headers and written under writeMutex_. One reader thread decodes each reply, checks it
 * against the request kept in pending_, and moves it into done_, where wait collects it. mutex_
 * and cond_ guard pending_, done_, unlinks_, givenBack_, device_ and closed_, and every change
 * notifies waiters. start must run first, since it creates the eventfd used to wake the reader and
 * may launch an enumerator thread that fetches descriptors and sets a configuration. stream
 * pipelines bulk transfers on top of submit and wait.
 */
#include "UsbHost.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VhciPort.h"

namespace vhci {

namespace {

using Clock = std::chrono::steady_clock;

// Caps a request's buffer at 64 MiB; submit checks it before the length is stored as an int32 in
// the header.
constexpr int32_t kMaxBuffer = 64 << 20;   // larger requests are the caller's mistake
constexpr int kMaxIsoPackets = 1024;
// Number of seqnums given back by RET_UNLINK that are remembered, so a late RET_SUBMIT for one of
// them is reported as coming after its unlink rather than as unknown.
constexpr size_t kGivenBackKept = 4096;
constexpr int kEnumerateTimeoutMs = 5000;  // USB_CTRL_GET_TIMEOUT

// Lays out an 8-byte setup packet: bmRequestType, bRequest, then wValue, wIndex and wLength
// little-endian; value 0x0100 gives bytes 2 and 3 as 00 01.
void setupPacket(uint8_t out[8], uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                 uint16_t length)
{
    out[0] = type;
    out[1] = request;
    out[2] = uint8_t(value);
    out[3] = uint8_t(value >> 8);
    out[4] = uint8_t(index);
    out[5] = uint8_t(index >> 8);
    out[6] = uint8_t(length);
    out[7] = uint8_t(length >> 8);
}

std::string num(long long v)
{
    return std::to_string(v);
}

}  // namespace

// The seqnum counter is held by reference and may be shared; nothing runs until start.
UsbHost::UsbHost(int sock, uint32_t devid, std::atomic<uint32_t>& seqnum, FaultFn onFault,
                 EventFn onClosed, EventFn onEnumerated)
    : sock_(sock), devid_(devid), seqnum_(seqnum), onFault_(std::move(onFault)),
      onClosed_(std::move(onClosed)), onEnumerated_(std::move(onEnumerated))
{
}

UsbHost::~UsbHost()
{
    stop();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool UsbHost::start(bool enumerate, std::string& err)
{
    // The eventfd is made before the reader starts because readExactly polls it.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        err = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    try {
        reader_ = std::thread(&UsbHost::readLoop, this);
        if (enumerate)
            enumerator_ = std::thread([this] {
                blockSignals();
                this->enumerate(kEnumerateTimeoutMs);
            });
    } catch (const std::exception& e) {
        err = std::string("thread: ") + e.what();
        return false;
    }
    return true;
}

void UsbHost::stop()
{
    // exchange lets stop run once only, so the destructor's second call returns at once.
    if (stopping_.exchange(true))
        return;
    // Shutting the socket down ends a blocked send or recv, and the eventfd write wakes a reader
    // sitting in poll.
    shutdown(sock_, SHUT_RDWR);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With closed_ set, submit refuses new requests and every waiter in wait or waitEnumerated
        // wakes up.
        closed_ = true;
        cond_.notify_all();
    }
    if (reader_.joinable())
        reader_.join();
    if (enumerator_.joinable())
        enumerator_.join();
}

// Zero is never handed out, because submit and unlink use 0 for failure; with the counter at
// 0xFFFFFFFF the first fetch gives 0, so a second one is taken and yields 1.
uint32_t UsbHost::nextSeqnum()
{
    uint32_t s = seqnum_.fetch_add(1) + 1;
    if (s == 0)
        s = seqnum_.fetch_add(1) + 1;
    return s;
}

// Sends up to three pieces back to back while holding writeMutex_, so one request's header, data
// and iso table are never interleaved with another thread's. On EAGAIN it polls for at most 200 ms
// and retries; it gives up once stop has begun or on any other error.
bool UsbHost::writeAll(const uint8_t* a, size_t an, const uint8_t* b, size_t bn,
                       const uint8_t* c, size_t cn)
{
    const uint8_t* parts[3] = {a, b, c};
    size_t sizes[3] = {an, bn, cn};
    std::lock_guard<std::mutex> lock(writeMutex_);
    for (int i = 0; i < 3; ++i) {
        size_t done = 0;
        while (done < sizes[i]) {
            // The socket may carry the attach writer's O_NONBLOCK.
            ssize_t n = ::send(sock_, parts[i] + done, sizes[i] - done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping_.load()) {
                pollfd p{sock_, POLLOUT, 0};
                poll(&p, 1, 200);
                continue;
            }
            return false;
        }
    }
    return true;
}

// Reads without blocking; when nothing is ready it polls the socket and the wake eventfd with no
// timeout. Returns false on end of stream, on an error, or once stop has started.
bool UsbHost::readExactly(uint8_t* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = recv(sock_, buf + done, n - done, MSG_DONTWAIT);
        if (got > 0) {
            done += size_t(got);
            continue;
        }
        if (got == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd fds[2] = {{sock_, POLLIN | POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return false;
        if (stopping_.load())
            return false;
    }
    return true;
}

void UsbHost::fault(const std::string& what)
{
    if (onFault_)
        onFault_(what);
}

// Reader thread: each reply header is dispatched by its command, and any handler returning false
// (a fault or a short read) ends the loop.
void UsbHost::readLoop()
{
    blockSignals();
    uint8_t header[kUsbipHeaderSize];
    bool ok = true;
    while (ok && readExactly(header, sizeof header)) {
        ReplyHeader h = decodeReply(header);
        if (h.command == kUsbipRetSubmit)
            ok = handleRetSubmit(h);
        else if (h.command == kUsbipRetUnlink)
            ok = handleRetUnlink(h);
        else {
            fault("unknown command " + num(h.command) + " in a reply header");
            ok = false;
        }
    }
    // Like the kernel after a protocol error: the device's socket is shut down.
    shutdown(sock_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cond_.notify_all();
    }
    // onClosed_ fires only when the connection ended by itself, not when stop ended it.
    if (!stopping_.load() && onClosed_)
        onClosed_();
}

// Checks a RET_SUBMIT against its pending request: actual_length must fit the buffer, and
// number_of_packets must be zero, or equal to the request's packet count for isochronous requests.
// It then reads IN data and the iso table from the stream. The request is copied under the lock
// and checked outside it. Each mismatch is reported as a fault and returns false, which stops the
// reader.
bool UsbHost::handleRetSubmit(const ReplyHeader& h)
{
    Urb urb;
    bool found = false, afterUnlink = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(h.seqnum);
        if (it != pending_.end()) {
            // It stays pending until its bytes are in, so waiters never miss it.
            urb = it->second;
            found = true;
        } else {
            afterUnlink = givenBack_.count(h.seqnum) != 0;
        }
    }
    if (!found) {
        fault(afterUnlink ? "RET_SUBMIT for seqnum " + num(h.seqnum) + " after its RET_UNLINK"
                          : "RET_SUBMIT with unknown seqnum " + num(h.seqnum));
        return false;
    }
    const bool iso = !urb.iso.empty();
    const std::string what = "RET_SUBMIT seqnum " + num(h.seqnum) + ": ";
    if (h.actualLength < 0 || h.actualLength > urb.length) {
        fault(what + "actual_length " + num(h.actualLength) + " beyond the buffer of " +
              num(urb.length));
        return false;
    }
    if (!iso && h.numberOfPackets != 0) {
        fault(what + "number_of_packets " + num(h.numberOfPackets) +
              " for a request that is not isochronous");
        return false;
    }
    if (iso && h.numberOfPackets != int32_t(urb.iso.size())) {
        fault(what + "number_of_packets " + num(h.numberOfPackets) + ", the request had " +
              num(urb.iso.size()));
        return false;
    }
    Completion c;
    c.seqnum = h.seqnum;
    c.status = h.status;
    c.actualLength = h.actualLength;
    if (iso) {
        c.startFrame = h.startFrame;
        c.errorCount = h.errorCount;
    }
    // Only IN replies carry data bytes; an OUT reply reads none even when actual_length is
    // nonzero.
    if (urb.direction == 1 && h.actualLength > 0) {
        c.data.resize(size_t(h.actualLength));
        if (!readExactly(reinterpret_cast<uint8_t*>(&c.data[0]), c.data.size()))
            return false;
    }
    if (iso) {
        // The iso table follows the data, one entry per packet sent.
        std::vector<uint8_t> raw(urb.iso.size() * kUsbipIsoSize);
        if (!readExactly(raw.data(), raw.size()))
            return false;
        uint64_t sum = 0;
        for (size_t i = 0; i < urb.iso.size(); ++i) {
            IsoPacket p = decodeIso(&raw[i * kUsbipIsoSize]);
            // Each packet must echo the offset and length that were sent, and the actual lengths
            // must add up to the header's actual_length, e.g. 3 and 5 for 8.
            if (p.offset != urb.iso[i].offset || p.length != urb.iso[i].length) {
                fault(what + "isochronous packet " + num(i) + " came back with offset " +
                      num(p.offset) + " length " + num(p.length) + ", sent " +
                      num(urb.iso[i].offset) + "/" + num(urb.iso[i].length));
                return false;
            }
            if (p.actualLength > p.length) {
                fault(what + "isochronous packet " + num(i) + " actual_length " +
                      num(p.actualLength) + " beyond its length " + num(p.length));
                return false;
            }
            sum += p.actualLength;
            c.iso.push_back(p);
        }
        if (sum != uint64_t(h.actualLength)) {
            fault(what + "isochronous packets add up to " + num(int64_t(sum)) +
                  ", actual_length is " + num(h.actualLength));
            return false;
        }
    }
    // Latency runs from the submit timestamp to the moment the whole reply has been read.
    c.latencyUs = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                               Clock::now() - urb.submitted)
                               .count());
    // Removing from pending_ and storing in done_ in one locked step means wait always sees the
    // seqnum in one map or the other.
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(h.seqnum);
    done_[h.seqnum] = std::move(c);
    cond_.notify_all();
    return true;
}

// Maps the unlink's own seqnum back to its target through unlinks_. If the target is still
// pending, it completes as unlinked with the unlink's status, and its seqnum is remembered in
// givenBack_.
bool UsbHost::handleRetUnlink(const ReplyHeader& h)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto u = unlinks_.find(h.seqnum);
    if (u == unlinks_.end()) {
        lock.unlock();
        // The kernel only logs this one ("cannot find the pending unlink") and goes on.
        fault("RET_UNLINK with seqnum " + num(h.seqnum) + " that names no unlink");
        return true;
    }
    uint32_t target = u->second;
    unlinks_.erase(u);
    auto it = pending_.find(target);
    if (it == pending_.end())
        return true;  // its RET_SUBMIT came first: the kernel has already given it back
    Completion c;
    c.seqnum = target;
    c.unlinked = true;
    c.status = h.status;
    c.latencyUs = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                               Clock::now() - it->second.submitted)
                               .count());
    pending_.erase(it);
    givenBack_.insert(target);
    givenBackOrder_.push_back(target);
    // Keeps at most kGivenBackKept seqnums; the 4097th insertion drops the oldest.
    if (givenBackOrder_.size() > kGivenBackKept) {
        givenBack_.erase(givenBackOrder_.front());
        givenBackOrder_.pop_front();
    }
    done_[target] = std::move(c);
    cond_.notify_all();
    return true;
}

// All arguments are checked before any state changes; returns the new seqnum, or 0 with `err` set.
uint32_t UsbHost::submit(const Transfer& t, std::string& err)
{
    if (t.ep > 15) {
        err = "endpoint out of range";
        return 0;
    }
    if (t.length > uint32_t(kMaxBuffer)) {
        err = "buffer too large";
        return 0;
    }
    if (!t.in && t.out.size() != t.length) {
        err = "OUT data must be exactly the buffer length";
        return 0;
    }
    if (t.isoLengths.size() > size_t(kMaxIsoPackets)) {
        err = "too many isochronous packets";
        return 0;
    }
    SubmitHeader h;
    h.devid = devid_;
    h.direction = t.in ? 1 : 0;
    h.ep = t.ep;
    h.bufferLength = int32_t(t.length);
    h.interval = t.interval;
    std::vector<uint8_t> isoBytes;
    Urb urb;
    urb.direction = h.direction;
    urb.ep = h.ep;
    urb.length = h.bufferLength;
    if (!t.isoLengths.empty()) {
        // Packets are laid out back to back: lengths 100 and 200 give offsets 0 and 100, and their
        // 300 bytes must fit the buffer.
        uint64_t offset = 0;
        isoBytes.resize(t.isoLengths.size() * kUsbipIsoSize);
        for (size_t i = 0; i < t.isoLengths.size(); ++i) {
            IsoPacket p;
            p.offset = uint32_t(offset);
            p.length = t.isoLengths[i];
            // usb_submit_urb primes every packet with -EXDEV before the HCD sees it.
            p.status = -18;
            encodeIso(p, &isoBytes[i * kUsbipIsoSize]);
            // The kept copy is compared only on offset and length when the reply comes back.
            p.status = 0;
            urb.iso.push_back(p);
            offset += t.isoLengths[i];
        }
        if (offset > t.length) {
            err = "isochronous packets longer than the buffer";
            return 0;
        }
        h.numberOfPackets = int32_t(t.isoLengths.size());
        h.transferFlags = kUrbIsoAsap;
    }
    if (t.ep == 0)
        std::memcpy(h.setup, t.setup, 8);
    if (t.in)
        h.transferFlags |= kUrbDirIn;
    // Given flags replace the computed ones entirely, including the ISO_ASAP and direction bits.
    if (t.flagsGiven)
        h.transferFlags = t.flags;

    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) {
        err = "connection closed";
        return 0;
    }
    // The seqnum is taken under the lock, after the closed_ check.
    h.seqnum = nextSeqnum();
    urb.submitted = Clock::now();
    // Stored before the bytes leave, so that the reply always finds it.
    pending_[h.seqnum] = std::move(urb);
    lock.unlock();

    uint8_t header[kUsbipHeaderSize];
    encodeSubmit(h, header);
    const uint8_t* data = t.in ? nullptr : reinterpret_cast<const uint8_t*>(t.out.data());
    if (!writeAll(header, sizeof header, data, t.in ? 0 : t.out.size(), isoBytes.data(),
                  isoBytes.size())) {
        err = "write failed";
        // On a failed write the pending entry is dropped again; the lock is retaken because it was
        // released before sending.
        lock.lock();
        pending_.erase(h.seqnum);
        return 0;
    }
    return h.seqnum;
}

// Only a pending request can be unlinked. The mapping from the unlink's own seqnum to its target
// is stored before the header is sent, so the RET_UNLINK can find it. Returns the unlink's own
// seqnum.
uint32_t UsbHost::unlink(uint32_t seqnum, std::string& err)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_.find(seqnum) == pending_.end()) {
        err = "request not pending";
        return 0;
    }
    uint32_t own = nextSeqnum();
    unlinks_[own] = seqnum;
    lock.unlock();
    uint8_t header[kUsbipHeaderSize];
    // vhci_hcd sends direction and ep as 0 in an unlink.
    encodeUnlink(own, devid_, 0, 0, seqnum, header);
    if (!writeAll(header, sizeof header, nullptr, 0, nullptr, 0)) {
        err = "write failed";
        return 0;
    }
    return own;
}

// Takes a finished completion out of done_, so each seqnum can be collected only once. It fails at
// once for a seqnum that is neither done nor pending, or once the connection is closed; otherwise
// it sleeps on cond_ until the deadline, counted from the call.
bool UsbHost::wait(uint32_t seqnum, int timeoutMs, Completion& out, std::string& err)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto it = done_.find(seqnum);
        if (it != done_.end()) {
            out = std::move(it->second);
            done_.erase(it);
            return true;
        }
        // This is checked after done_, because a reply moves its seqnum from pending_ to done_ in
        // one step.
        if (pending_.find(seqnum) == pending_.end()) {
            err = closed_ ? "connection closed" : "unknown seqnum";
            return false;
        }
        if (closed_) {
            err = "connection closed";
            return false;
        }
        // On timeout done_ is checked once more, so a reply that lands at the deadline is still
        // taken on the next pass.
        if (cond_.wait_until(lock, deadline) == std::cv_status::timeout &&
            done_.find(seqnum) == done_.end()) {
            err = "timeout";
            return false;
        }
    }
}

size_t UsbHost::inFlight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

DeviceState UsbHost::device() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
}

// True once the phase has left Enumerating, false when the timeout passes first.
bool UsbHost::waitEnumerated(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return device_.phase != DeviceState::Enumerating; });
}

bool UsbHost::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// Builds an endpoint-0 transfer from the setup packet: the direction comes from bit 7 of
// bmRequestType and the length from wLength, and OUT data is zeros. Setup 80 06 00 01 00 00 12 00
// thus reads 18 bytes. A nonzero completion status fails with err "status N".
bool UsbHost::control(const uint8_t setup[8], int timeoutMs, Completion& out, std::string& err)
{
    Transfer t;
    t.ep = 0;
    t.in = (setup[0] & 0x80) != 0;
    t.length = uint32_t(setup[6] | setup[7] << 8);
    std::memcpy(t.setup, setup, 8);
    if (!t.in)
        t.out.assign(t.length, '\0');
    uint32_t seq = submit(t, err);
    if (!seq)
        return false;
    if (wait(seq, timeoutMs, out, err)) {
        if (out.status != 0) {
            err = "status " + num(out.status);
            return false;
        }
        return true;
    }
    if (err == "timeout") {
        // As usb_start_wait_urb does: a request that timed out is unlinked.
        std::string ignored;
        unlink(seq, ignored);
    }
    return false;
}

// onEnumerated_ runs before the phase is published, so waiters see its effect.
void UsbHost::finishEnumeration(DeviceState::Phase phase, const std::string& why)
{
    // The port is marked used before anyone waiting on the phase can look at it.
    if (phase == DeviceState::Ready && onEnumerated_)
        onEnumerated_();
    std::lock_guard<std::mutex> lock(mutex_);
    device_.phase = phase;
    device_.why = why;
    cond_.notify_all();
}

// Runs on its own thread: device descriptor, configurations, strings, then SET_CONFIGURATION. The
// first failure ends it in the Failed phase with the step and the error.
void UsbHost::enumerate(int timeoutMs)
{
    uint8_t setup[8];
    Completion c;
    std::string err;
    auto fail = [&](const std::string& step) { finishEnumeration(DeviceState::Failed, step + ": " + err); };

    // hub_port_init: 64 bytes first, then (after the address vhci_hcd answers itself)
    // the 18-byte descriptor.
    setupPacket(setup, 0x80, 6, 0x0100, 0, 64);
    if (!control(setup, timeoutMs, c, err))
        return fail("device descriptor (64)");
    // Fewer than 8 bytes would not even reach bMaxPacketSize0.
    if (c.actualLength < 8) {
        err = "only " + num(c.actualLength) + " bytes";
        return fail("device descriptor (64)");
    }
    setupPacket(setup, 0x80, 6, 0x0100, 0, 18);
    if (!control(setup, timeoutMs, c, err))
        return fail("device descriptor (18)");
    // Byte 1 is bDescriptorType, and 1 means a device descriptor.
    if (c.actualLength != 18 || uint8_t(c.data[1]) != 1) {
        err = "short or not a device descriptor";
        return fail("device descriptor (18)");
    }
    const std::string dev = c.data;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device_.deviceDescriptor = dev;
    }

    // Byte 17 is bNumConfigurations; at most 8 are fetched.
    unsigned configs = std::min<unsigned>(uint8_t(dev[17]), 8);
    std::vector<std::string> all;
    for (unsigned i = 0; i < configs; ++i) {
        // The 9-byte header gives wTotalLength in bytes 2 and 3 (0x20 0x00 is 32), and the whole
        // configuration is then asked for with exactly that length.
        setupPacket(setup, 0x80, 6, uint16_t(0x0200 | i), 0, 9);
        if (!control(setup, timeoutMs, c, err))
            return fail("configuration " + num(i) + " (9)");
        if (c.actualLength < 9 || uint8_t(c.data[1]) != 2) {
            err = "short or not a configuration descriptor";
            return fail("configuration " + num(i) + " (9)");
        }
        uint16_t total = uint16_t(uint8_t(c.data[2]) | uint8_t(c.data[3]) << 8);
        if (total < 9) {
            err = "wTotalLength " + num(total);
            return fail("configuration " + num(i));
        }
        setupPacket(setup, 0x80, 6, uint16_t(0x0200 | i), 0, total);
        if (!control(setup, timeoutMs, c, err))
            return fail("configuration " + num(i) + " (" + num(total) + ")");
        if (c.actualLength != total) {
            err = "got " + num(c.actualLength) + " of " + num(total) + " bytes";
            return fail("configuration " + num(i));
        }
        all.push_back(c.data);
    }

    // Strings: the language list, then product, manufacturer and serial number in the
    // first language, each asked for with 255 bytes as usb_string does.
    std::vector<std::string> strings;
    // Bytes 15, 14 and 16 are iProduct, iManufacturer and iSerialNumber; an index of 0 means the
    // string is absent.
    uint8_t indices[3] = {uint8_t(dev[15]), uint8_t(dev[14]), uint8_t(dev[16])};
    if (indices[0] || indices[1] || indices[2]) {
        setupPacket(setup, 0x80, 6, 0x0300, 0, 255);
        // String failures do not fail enumeration. Bytes 2 and 3 of string descriptor 0 hold the
        // first language id.
        if (control(setup, timeoutMs, c, err) && c.actualLength >= 4) {
            uint16_t lang = uint16_t(uint8_t(c.data[2]) | uint8_t(c.data[3]) << 8);
            for (uint8_t index : indices) {
                if (!index)
                    continue;
                setupPacket(setup, 0x80, 6, uint16_t(0x0300 | index), lang, 255);
                if (control(setup, timeoutMs, c, err))
                    strings.push_back(c.data);
            }
        }
    }

    // Byte 5 of the first configuration is its bConfigurationValue.
    uint8_t value = all.empty() ? 0 : uint8_t(all[0][5]);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device_.configurations = all;
        device_.strings = strings;
    }
    if (!all.empty()) {
        // SET_CONFIGURATION is request 9, host to device, with no data; it is sent only when a
        // configuration was read.
        setupPacket(setup, 0x00, 9, value, 0, 0);
        if (!control(setup, timeoutMs, c, err))
            return fail("SET_CONFIGURATION " + num(value));
        std::lock_guard<std::mutex> lock(mutex_);
        device_.configurationValue = value;
    }
    finishEnumeration(DeviceState::Ready, "");
}

// Keeps up to `depth` transfers in flight and takes completions in submit order. OUT transfers
// carry the pattern from `pos`, and IN data is checked against it. `pos` advances by the bytes
// moved, even when the stream fails.
bool UsbHost::stream(uint8_t ep, bool in, uint64_t total, uint32_t size, unsigned depth,
                     uint64_t& pos, int timeoutMs, StreamStats& stats, std::string& err)
{
    // Endpoint 0 is excluded because it is the control endpoint; depth must be between 1 and 1024.
    if (ep == 0 || ep > 15 || size == 0 || depth == 0 || depth > 1024) {
        err = "bad stream arguments";
        return false;
    }
    struct Slot {
        uint32_t seqnum;
        uint32_t length;
    };
    std::deque<Slot> queue;
    std::vector<uint64_t> latencies;
    uint64_t requested = 0;  // bytes asked for by the requests sent so far
    uint64_t moved = 0;
    uint64_t outPos = pos;
    const auto begin = Clock::now();
    Transfer t;
    t.ep = ep;
    t.in = in;
    bool ok = true;
    while (ok && (moved < total || !queue.empty())) {
        while (queue.size() < depth && requested < total) {
            uint32_t len = uint32_t(std::min<uint64_t>(size, total - requested));
            t.length = len;
            if (!in) {
                t.out.resize(len);
                // OUT data continues the pattern from outPos, which moves on by each request's
                // length.
                fillPattern(reinterpret_cast<uint8_t*>(&t.out[0]), len, outPos);
                outPos += len;
            }
            uint32_t seq = submit(t, err);
            if (!seq) {
                ok = false;
                break;
            }
            queue.push_back({seq, len});
            requested += len;
        }
        if (queue.empty())
            break;
        Slot s = queue.front();
        queue.pop_front();
        Completion c;
        if (!wait(s.seqnum, timeoutMs, c, err)) {
            // Put back so that the loop below unlinks it with the rest.
            queue.push_front(s);
            ok = false;
            break;
        }
        if (c.status != 0) {
            err = "seqnum " + num(s.seqnum) + " ended with status " + num(c.status);
            ok = false;
            break;
        }
        latencies.push_back(c.latencyUs);
        if (in) {
            int64_t bad = checkPattern(reinterpret_cast<const uint8_t*>(c.data.data()),
                                       c.data.size(), pos + moved);
            if (bad >= 0) {
                err = "data differs at stream position " + num(bad);
                ok = false;
                break;
            }
            if (c.actualLength == 0) {
                err = "empty IN transfer";
                ok = false;
                break;
            }
            // A short packet leaves bytes that a later request must fetch.
            requested -= s.length - uint32_t(c.actualLength);
        } else if (uint32_t(c.actualLength) != s.length) {
            err = "OUT seqnum " + num(s.seqnum) + " moved " + num(c.actualLength) + " of " +
                  num(s.length);
            ok = false;
            break;
        }
        moved += uint64_t(c.actualLength);
    }
    // Requests left in flight after a failure are unlinked, as a driver would.
    for (const Slot& s : queue) {
        std::string ignored;
        unlink(s.seqnum, ignored);
    }
    stats.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    stats.bytes = moved;
    stats.transfers = latencies.size();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        stats.p50Us = latencies[latencies.size() / 2];
        // With n latencies the indices are n/2 and min(n-1, n*99/100); for 10 that is 5 and 9.
        stats.p99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    pos += moved;
    return ok;
}

}  // namespace vhci
