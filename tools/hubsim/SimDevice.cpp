/*
 * Implements the request side of a simulated USB device. handle() takes one hub message under
 * mutex_ and dispatches control, bulk/interrupt, isochronous, clear-halt and cancel requests. Each
 * reply is built in the reused answer_ buffer as an 8-byte prefix, a kHeaderSize header and the
 * payload. finishAnswer() either passes that frame straight to the caller's AnswerFn or, when
 * serviceUs is above zero, copies it into a queue that a worker thread releases one service time
 * apart. Subclasses supply bulk(), isoPacket() and otherControl(). A bulk IN that finds no data
 * waits in parked_ until an OUT on its partner endpoint or a cancel answers it.
 */
#include "SimDevice.h"

#include "HubPayloads.h"
#include "HubSimulator.h"

#include <algorithm>
#include <cstring>

namespace hub {

namespace {

constexpr uint32_t kMaxTransfer = 64u << 20;  // larger requests are refused, not buffered
constexpr uint32_t kMaxIsoPackets = 1024;
// Caps the number of waiting bulk INs across all endpoints; a request beyond the cap is answered
// kErrOverflow.
constexpr size_t kMaxParked = 4096;

// Only grows, so answer_ keeps its largest size and its used length lives in answerSize_. A resize
// can move the data, which leaves any pointer taken before it stale.
uint8_t* growTo(std::vector<uint8_t>& v, size_t size)
{
    if (v.size() < size)
        v.resize(size);
    return v.data();
}

}  // namespace

SimDevice::SimDevice(const SimDeviceConfig& config) : config_(config)
{
    // Without a service time no worker is started, and answers are delivered synchronously inside
    // handle().
    if (config_.serviceUs > 0)
        worker_ = std::thread([this] { serviceLoop(); });
}

SimDevice::~SimDevice()
{
    stop();
}

// A second call finds the worker already joined and only sets the flag again; answers still queued
// are delivered before the worker exits.
void SimDevice::stop()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Setting the flag under queueMutex_ means the worker cannot miss it between checking the
        // flag and starting to wait.
        stopping_ = true;
        queueCond_.notify_all();
    }
    if (worker_.joinable())
        worker_.join();
}

uint16_t SimDevice::bulkMaxPacket() const
{
    // Returns 1024 for SuperSpeed, 512 for speed 2 and 64 for every other speed.
    return superSpeed() ? 1024 : config_.speed == 2 ? 512 : 64;
}

void SimDevice::setDescriptors(const std::vector<uint8_t>& configuration)
{
    const bool ss = superSpeed();
    // bcdUSB follows the speed: 3.00 for SuperSpeed, 2.00 for speed 2 and 1.10 otherwise.
    const uint16_t bcd = ss ? 0x0300 : config_.speed == 2 ? 0x0200 : 0x0110;
    // This is the standard 18-byte device descriptor. The class is left to each interface.
    // bMaxPacketSize0 is 9 on SuperSpeed (meaning 2^9 = 512), 8 at speed 0 and 64 otherwise.
    // bcdDevice is 1.00, string indexes 1 to 3 match stringDescriptor, and there is one
    // configuration.
    std::vector<uint8_t> d = {18,
                              1,
                              uint8_t(bcd),
                              uint8_t(bcd >> 8),
                              0,
                              0,
                              0,
                              uint8_t(ss ? 9 : config_.speed == 0 ? 8 : 64),
                              uint8_t(config_.vendorId),
                              uint8_t(config_.vendorId >> 8),
                              uint8_t(config_.productId),
                              uint8_t(config_.productId >> 8),
                              0x00,
                              0x01,
                              1,
                              2,
                              3,
                              1};
    // The configuration block follows directly, so everything from offset 18 is what
    // GET_DESCRIPTOR(configuration) returns and what firstInterface and interfaceCount scan.
    d.insert(d.end(), configuration.begin(), configuration.end());
    std::lock_guard<std::mutex> lock(mutex_);
    descriptors_ = std::move(d);
}

void SimDevice::addEndpoint(std::vector<uint8_t>& cfg, uint8_t address, uint8_t attributes,
                            uint16_t maxPacket, uint8_t interval, bool superSpeed,
                            uint8_t maxBurst)
{
    // A seven-byte endpoint descriptor with a little-endian wMaxPacketSize.
    cfg.insert(cfg.end(), {7, 5, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8),
                           interval});
    if (superSpeed) {
        // Every endpoint of a SuperSpeed device carries its companion descriptor.
        uint16_t perInterval = (attributes & 3) == 2 ? 0 : maxPacket;
        cfg.insert(cfg.end(), {6, 0x30, maxBurst, 0, uint8_t(perInterval), uint8_t(perInterval >> 8)});
    }
}

namespace {

// The class triple of the first interface descriptor in a descriptor block.
const uint8_t* firstInterface(const std::vector<uint8_t>& d)
{
    // Walks the descriptors by bLength from the end of the device descriptor. A zero length ends
    // the walk rather than looping forever, and an interface descriptor counts only when all 9 of
    // its bytes are present.
    size_t pos = 18;
    while (pos + 1 < d.size() && d[pos] != 0) {
        if (d[pos + 1] == 4 && pos + 9 <= d.size())
            return &d[pos];
        pos += d[pos];
    }
    return nullptr;
}

}  // namespace

uint8_t SimDevice::interfaceClass() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t* i = firstInterface(descriptors_);
    // Interface descriptor bytes 5, 6 and 7 hold class, subclass and protocol; this getter and the
    // next two return 0 when no interface exists.
    return i ? i[5] : 0;
}

uint8_t SimDevice::interfaceSubClass() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t* i = firstInterface(descriptors_);
    return i ? i[6] : 0;
}

uint8_t SimDevice::interfaceProtocol() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t* i = firstInterface(descriptors_);
    return i ? i[7] : 0;
}

uint8_t SimDevice::interfaceCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Byte 22 (18 + 4) is the configuration's bNumInterfaces; the result is 0 when no
    // configuration block is present.
    return descriptors_.size() > 22 ? descriptors_[22] : 0;
}

SimDevice::Stats SimDevice::stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void SimDevice::halt(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Until a clear-halt message or CLEAR_FEATURE removes the mark, bulk/interrupt transfers on
    // this endpoint fail with kErrPipe and GET_STATUS reports the endpoint halted.
    halted_[endpoint] = true;
}

uint8_t* SimDevice::beginAnswer(uint8_t type, uint64_t requestId, uint32_t address,
                                size_t payloadSize)
{
    // Reserves room for prefix, header and payload, but zeroes only the prefix and header, so the
    // caller writes the payload bytes it sends.
    uint8_t* a = growTo(answer_, 8 + kHeaderSize + payloadSize);
    std::memset(a, 0, 8 + kHeaderSize);
    a[8] = type;
    put64(a + 8 + 17, requestId);
    put32(a + 8 + 25, address);
    // answer_ is shared by every answer, so each one must reach finishAnswer before the next
    // beginAnswer; this is why cancelled and parked answers are finished one at a time.
    return a + 8 + kHeaderSize;
}

void SimDevice::finishAnswer(size_t payloadSize, const AnswerFn& answer)
{
    uint8_t* a = answer_.data();
    // The prefix is a zero word followed by the header-plus-payload length; the header's own
    // payload length goes at header offset 29.
    put32(a, 0);
    put32(a + 4, uint32_t(kHeaderSize + payloadSize));
    put32(a + 8 + 29, uint32_t(payloadSize));
    answerSize_ = 8 + kHeaderSize + payloadSize;
    if (config_.serviceUs == 0) {
        // The callback runs while handle() still holds mutex_.
        answer(a, answerSize_);
        return;
    }
    // Transfers are served one after another, each taking the service time.
    std::lock_guard<std::mutex> lock(queueMutex_);
    auto now = std::chrono::steady_clock::now();
    // Due times chain together: with serviceUs 100 and three answers at time t, they fall due at
    // t+100, t+200 and t+300. After an idle gap the chain restarts from now.
    lastDue_ = std::max(now, lastDue_) + std::chrono::microseconds(config_.serviceUs);
    Queued q;
    q.due = lastDue_;
    if (!spare_.empty()) {
        q.frame = std::move(spare_.back());
        spare_.pop_back();
    }
    // The frame is copied because the next request overwrites answer_; a recycled spare vector
    // avoids a fresh allocation.
    q.frame.assign(a, a + answerSize_);
    q.answer = answer;
    queue_.push_back(std::move(q));
    queueCond_.notify_all();
}

void SimDevice::serviceLoop()
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_)
                return;
            queueCond_.wait(lock);
            continue;
        }
        auto due = queue_.front().due;
        // Once stopping_ is set, due times are ignored, so the queue drains immediately and the
        // loop returns when the queue is empty.
        if (!stopping_ && std::chrono::steady_clock::now() < due) {
            queueCond_.wait_until(lock, due);
            continue;
        }
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        // The callback runs without queueMutex_ held, so finishAnswer can keep queueing in the
        // meantime; at most 64 spare frames are kept afterwards.
        lock.unlock();
        q.answer(q.frame.data(), q.frame.size());
        lock.lock();
        if (spare_.size() < 64)
            spare_.push_back(std::move(q.frame));
    }
}

// Builds a standalone frame through serialize() rather than in answer_. A type with no
// acknowledgement gets an empty vector.
std::vector<uint8_t> SimDevice::errorAnswer(const Message& m, int32_t status)
{
    Message a;
    a.requestId = m.requestId;
    a.address = m.address;
    switch (m.type) {
    case kMsgCtrlTransfer:
        a.type = kMsgCtrlTransferAck;
        a.payload.assign(16, 0);
        // The control acknowledgement echoes the request's 8 setup bytes and places the status
        // after them.
        if (m.payload.size() >= 16)
            std::memcpy(a.payload.data(), &m.payload[8], 8);
        put32(&a.payload[8], uint32_t(status));
        break;
    case kMsgBulkIntTransfer:
        a.type = kMsgBulkIntTransferAck;
        a.payload.assign(4, 0);
        put32(&a.payload[0], uint32_t(status));
        break;
    case kMsgIsoTransfer:
    case kMsgIsoTransfer2: {
        a.type = kMsgIsoTransferAck;
        // Uses the same bounds as isoTransfer. An unreadable or oversized packet count gives an
        // answer with no packets; otherwise each packet echoes its first word and carries the
        // status.
        uint32_t np = m.payload.size() >= 17 ? get32(&m.payload[13]) : 0;
        if (np > kMaxIsoPackets || 17 + 12 * size_t(np) > m.payload.size())
            np = 0;
        a.payload.assign(12 + 12 * size_t(np), 0);
        put32(&a.payload[0], uint32_t(status));
        for (uint32_t i = 0; i < np; ++i) {
            std::memcpy(&a.payload[12 + 12 * i], &m.payload[17 + 12 * i], 4);
            put32(&a.payload[12 + 12 * i + 8], uint32_t(status));
        }
        break;
    }
    case kMsgClearHalt:
        a.type = kMsgClearHaltAck;
        a.payload.assign(4, 0);
        put32(&a.payload[0], uint32_t(status));
        break;
    case kMsgCancelTransfer:
        a.type = kMsgCancelTransferAck;
        a.payload.assign(4, 0);
        put32(&a.payload[0], uint32_t(status));
        break;
    default:
        return {};
    }
    // The frame carries the same prefix as finishAnswer: a zero word, then the body length.
    std::vector<uint8_t> frame(8);
    std::vector<uint8_t> body = serialize(a);
    put32(&frame[0], 0);
    put32(&frame[4], uint32_t(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

void SimDevice::handle(const Message& m, AnswerFn answer)
{
    // Every request, and so every call into bulk(), isoPacket() and the control handlers, runs
    // under mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.requests;
    switch (m.type) {
    case kMsgCtrlTransfer:
        control(m, answer);
        return;
    case kMsgBulkIntTransfer:
        bulkTransfer(m, answer);
        return;
    case kMsgIsoTransfer:
    case kMsgIsoTransfer2:
        isoTransfer(m, answer);
        return;
    case kMsgClearHalt: {
        int32_t status = 0;
        if (m.payload.size() >= 4)
            halted_.erase(uint8_t(get32(&m.payload[0])));
        else
            status = kErrInvalid;
        ++stats_.clearHalts;
        uint8_t* p = beginAnswer(kMsgClearHaltAck, m.requestId, m.address, 4);
        put32(p, uint32_t(status));
        finishAnswer(4, answer);
        return;
    }
    case kMsgCancelTransfer: {
        ++stats_.cancels;
        int32_t status = m.payload.size() >= 4 ? 0 : kErrInvalid;
        if (status == 0) {
            // The cancel names only the endpoint: every request parked there ends.
            uint8_t ep = uint8_t(get32(&m.payload[0]));
            // Every request parked on the endpoint is answered kErrReset, oldest first, before the
            // cancel's own acknowledgement.
            for (auto it = parked_.begin(); it != parked_.end();) {
                if (it->endpoint != ep) {
                    ++it;
                    continue;
                }
                uint8_t* p = beginAnswer(kMsgBulkIntTransferAck, it->requestId, it->address, 4);
                put32(p, uint32_t(kErrReset));
                finishAnswer(4, it->answer);
                it = parked_.erase(it);
            }
        }
        uint8_t* p = beginAnswer(kMsgCancelTransferAck, m.requestId, m.address, 4);
        put32(p, uint32_t(status));
        finishAnswer(4, answer);
        return;
    }
    default:
        // Any other type gets no answer, and its AnswerFn is never called.
        break;
    }
}

void SimDevice::control(const Message& m, const AnswerFn& answer)
{
    const size_t size = m.payload.size();
    uint8_t setup[8] = {};
    // The acknowledgement payload holds the setup bytes, the status, the actual length and then
    // any IN data; room for wLength bytes is reserved up front.
    if (size >= 16)
        std::memcpy(setup, &m.payload[8], 8);
    const bool in = (setup[0] & 0x80) != 0;
    const uint16_t wLength = uint16_t(setup[6] | setup[7] << 8);
    uint8_t* p = beginAnswer(kMsgCtrlTransferAck, m.requestId, m.address, 16 + (in ? wLength : 0));
    std::memcpy(p, setup, 8);
    ControlResult r;
    // A payload too short to hold a setup packet leaves setup all zero, so in is false and the
    // 16-byte answer carries kErrInvalid.
    if (size < 16) {
        r.status = kErrInvalid;
    } else {
        // OUT data is capped at wLength: for example, 20 bytes after the setup with wLength 8
        // gives outLen 8.
        const uint8_t* out = !in && size > 16 ? &m.payload[16] : nullptr;
        size_t outLen = in ? 0 : std::min<size_t>(size - 16, wLength);
        uint8_t* inBuf = p + 16;
        // Standard requests are tried first; a request that neither handler takes stalls with
        // kErrPipe.
        if (!standardControl(setup, inBuf, r) && !otherControl(setup, out, outLen, inBuf, r))
            r.status = kErrPipe;
        if (!in)
            r.actual = r.status == 0 ? uint32_t(outLen) : 0;
        // For example, a device-descriptor read with wLength 64 gives actual 18 and a payload of
        // 16 + 18 = 34 bytes.
        r.actual = std::min<uint32_t>(r.actual, wLength);
    }
    if (r.status != 0)
        r.actual = 0;
    if (in)
        stats_.bytesIn += r.actual;
    put32(p + 8, uint32_t(r.status));
    put32(p + 12, r.actual);
    finishAnswer(16 + (in ? r.actual : 0), answer);
}

std::vector<uint8_t> SimDevice::stringDescriptor(uint8_t index) const
{
    // Index 0 is the language list, holding the single ID 0x0409.
    if (index == 0)
        return {4, 3, 0x09, 0x04};
    const std::string& text = index == 1   ? config_.manufacturer
                              : index == 2 ? config_.product
                                           : config_.serial;
    // Each character's byte becomes a little-endian code unit with a zero high byte. At most 126
    // characters are used, so bLength (2 + 252 = 254) fits in one byte.
    std::vector<uint8_t> d = {uint8_t(2 + 2 * std::min<size_t>(text.size(), 126)), 3};
    for (size_t i = 0; i < text.size() && i < 126; ++i) {
        d.push_back(uint8_t(text[i]));
        d.push_back(0);
    }
    return d;
}

std::vector<uint8_t> SimDevice::bosDescriptor() const
{
    // wTotalLength is filled in below from the final size of 22 bytes; the header's last byte says
    // two capabilities follow.
    std::vector<uint8_t> b = {5, 15, 0, 0, 2,
                              7, 16, 2, 0, 0, 0, 0,                  // USB 2.0 extension
                              10, 16, 3, 0, 0x0e, 0, 1, 10, 0xff, 0x07};  // SuperSpeed
    b[2] = uint8_t(b.size());
    return b;
}

bool SimDevice::standardControl(const uint8_t setup[8], uint8_t* in, ControlResult& r)
{
    const uint8_t type = setup[0], request = setup[1];
    const uint16_t value = uint16_t(setup[2] | setup[3] << 8);
    const uint16_t index = uint16_t(setup[4] | setup[5] << 8);
    const uint16_t wLength = uint16_t(setup[6] | setup[7] << 8);
    // Copies at most wLength bytes; a device answer shorter than wLength is not an error.
    auto give = [&](const uint8_t* data, size_t n) {
        r.actual = uint32_t(std::min<size_t>(n, wLength));
        std::memcpy(in, data, r.actual);
        return true;
    };
    // For GET_DESCRIPTOR, the high byte of wValue is the descriptor type and the low byte is its
    // index.
    if (type == 0x80 && request == 6) {
        const uint8_t kind = uint8_t(value >> 8), idx = uint8_t(value);
        if (kind == 1)
            return give(descriptors_.data(), 18);
        if (kind == 2 && idx == 0 && descriptors_.size() > 18)
            return give(descriptors_.data() + 18, descriptors_.size() - 18);
        if (kind == 3 && idx <= 3) {
            std::vector<uint8_t> s = stringDescriptor(idx);
            return give(s.data(), s.size());
        }
        // BOS is offered only on SuperSpeed and the device qualifier only at speed 2. Any other
        // descriptor request stalls but still returns true, so otherControl is never consulted for
        // it.
        if (kind == 15 && superSpeed()) {
            std::vector<uint8_t> b = bosDescriptor();
            return give(b.data(), b.size());
        }
        if (kind == 6 && config_.speed == 2) {
            const uint8_t q[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
            return give(q, sizeof q);
        }
        r.status = kErrPipe;
        return true;
    }
    if (type == 0x00 && request == 9) {  // SET_CONFIGURATION
        // Byte 23 is the configuration's bConfigurationValue. A value of 0 unconfigures the device
        // and is stored as such.
        const uint8_t ours = descriptors_.size() > 23 ? descriptors_[18 + 5] : 1;
        if (value != 0 && value != ours)
            r.status = kErrPipe;
        else
            configuration_ = uint8_t(value);
        return true;
    }
    if (type == 0x80 && request == 8) {
        return give(&configuration_, 1);
    }
    if (type == 0x01 && request == 11)  // SET_INTERFACE: every alternate setting is taken
        return true;
    // GET_INTERFACE always reports alternate setting 0, whichever setting SET_INTERFACE chose.
    if (type == 0x81 && request == 10) {
        const uint8_t zero = 0;
        return give(&zero, 1);
    }
    if ((type & 0xfc) == 0x80 && request == 0) {  // GET_STATUS
        uint8_t st[2] = {0, 0};
        // Only an endpoint recipient (low bits 2) reports the halt bit; device and interface
        // status are zero.
        if ((type & 3) == 2)
            st[0] = halted_.count(uint8_t(index)) ? 1 : 0;
        return give(st, 2);
    }
    // CLEAR_FEATURE and SET_FEATURE with selector 0 (ENDPOINT_HALT) change the same halted_ set
    // that halt() and clear-halt messages use.
    if (type == 0x02 && (request == 1 || request == 3) && value == 0) {  // endpoint halt
        if (request == 1)
            halted_.erase(uint8_t(index));
        else
            halted_[uint8_t(index)] = true;
        return true;
    }
    if (type == 0x00 && request == 5)  // SET_ADDRESS: the client keeps it, but answer anyway
        return true;
    // Returning false lets control() offer the request to otherControl.
    return false;
}

bool SimDevice::otherControl(const uint8_t*, const uint8_t*, size_t, uint8_t*, ControlResult&)
{
    return false;
}

void SimDevice::bulkTransfer(const Message& m, const AnswerFn& answer)
{
    const size_t size = m.payload.size();
    // Payload layout: the endpoint word at offset 0, the length at 9 to 12, and OUT data from
    // offset 13.
    if (size < 13) {
        uint8_t* p = beginAnswer(kMsgBulkIntTransferAck, m.requestId, m.address, 4);
        put32(p, uint32_t(kErrInvalid));
        finishAnswer(4, answer);
        return;
    }
    const uint8_t ep = uint8_t(get32(&m.payload[0]));
    const uint32_t length = get32(&m.payload[9]);
    const bool in = (ep & 0x80) != 0;
    int32_t result = 0;
    // Size is checked before the halt, so a malformed request reports kErrInvalid even on a halted
    // endpoint.
    if (length > kMaxTransfer || (!in && size - 13 < length))
        result = kErrInvalid;  // the OUT data must all be there
    else if (halted_.count(ep))
        result = kErrPipe;
    if (result < 0) {
        uint8_t* p = beginAnswer(kMsgBulkIntTransferAck, m.requestId, m.address, 4);
        put32(p, uint32_t(result));
        finishAnswer(4, answer);
        return;
    }
    if (!in) {
        bulk(ep, &m.payload[13], length, nullptr, result);
        if (result > 0)
            stats_.bytesOut += uint32_t(result);
        uint8_t* p = beginAnswer(kMsgBulkIntTransferAck, m.requestId, m.address, 4);
        put32(p, uint32_t(result));
        finishAnswer(4, answer);
        // Data accepted on an OUT can complete INs parked on the partner endpoint; their answers
        // follow this OUT's acknowledgement.
        if (result >= 0)
            answerParked(uint8_t(ep | 0x80));
        return;
    }
    uint8_t* p = beginAnswer(kMsgBulkIntTransferAck, m.requestId, m.address, 4 + size_t(length));
    // Requests that find nothing wait in arrival order, behind any already waiting.
    bool waiting = std::any_of(parked_.begin(), parked_.end(),
                               [&](const Parked& k) { return k.endpoint == ep; });
    // When the request parks, the answer space reserved above is abandoned; answerParked builds
    // the answer again later.
    if (waiting || !bulk(ep, nullptr, length, p + 4, result)) {
        if (parked_.size() >= kMaxParked) {
            put32(p, uint32_t(kErrOverflow));
            finishAnswer(4, answer);
            return;
        }
        parked_.push_back({m.requestId, m.address, ep, length, answer});
        return;
    }
    if (result > 0)
        stats_.bytesIn += uint32_t(result);
    // The result word has to be written before finishBulkIn, which may move answer_ when it adds
    // padding.
    put32(p, uint32_t(result));
    finishBulkIn(result, answer);
}

void SimDevice::setInPadding(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inPadding_ = bytes;
}

void SimDevice::finishBulkIn(int32_t result, const AnswerFn& answer)
{
    // For example, a result of 10 with inPadding_ 6 sends a 20-byte payload whose result word
    // still says 10; a negative result sends no data bytes.
    const size_t payload = 4 + size_t(result > 0 ? result : 0);
    if (inPadding_) {
        // Zeros after the data: the message says it carries them, the result does not.
        const size_t end = 8 + kHeaderSize + payload;
        growTo(answer_, end + inPadding_);
        std::memset(answer_.data() + end, 0, inPadding_);
    }
    finishAnswer(payload + inPadding_, answer);
}

void SimDevice::answerParked(uint8_t inEndpoint)
{
    // Serves the oldest parked request for the endpoint again and again until none remain or
    // bulk() has nothing for it. With LoopbackDevice, 700 stored bytes and two parked 512-byte INs
    // give 512 and then 188.
    while (true) {
        auto it = std::find_if(parked_.begin(), parked_.end(),
                               [&](const Parked& k) { return k.endpoint == inEndpoint; });
        if (it == parked_.end())
            return;
        int32_t result = 0;
        uint8_t* p = beginAnswer(kMsgBulkIntTransferAck, it->requestId, it->address,
                                 4 + size_t(it->length));
        if (!bulk(inEndpoint, nullptr, it->length, p + 4, result))
            return;
        if (result > 0)
            stats_.bytesIn += uint32_t(result);
        put32(p, uint32_t(result));
        // The callback is moved out before erase destroys its entry.
        AnswerFn answer = std::move(it->answer);
        parked_.erase(it);
        finishBulkIn(result, answer);
    }
}

void SimDevice::isoTransfer(const Message& m, const AnswerFn& answer)
{
    const size_t size = m.payload.size();
    // Payload layout: the endpoint word at 0, the total length at 5, the start frame at 9 and the
    // packet count at 13. Then come 12-byte packet descriptors whose first word is the packet
    // length, followed by any OUT data.
    uint32_t np = size >= 17 ? get32(&m.payload[13]) : 0;
    if (size < 17 || np > kMaxIsoPackets || 17 + 12 * size_t(np) > size) {
        // Malformed requests are answered through errorAnswer directly, which bypasses the
        // service-time queue.
        std::vector<uint8_t> e = errorAnswer(m, kErrInvalid);
        answer(e.data(), e.size());
        return;
    }
    const uint8_t ep = uint8_t(get32(&m.payload[0]));
    const bool in = (ep & 0x80) != 0;
    const uint32_t length = get32(&m.payload[5]);
    const uint32_t startFrame = get32(&m.payload[9]);
    const uint8_t* desc = &m.payload[17];
    uint64_t sum = 0;
    for (uint32_t i = 0; i < np; ++i)
        sum += get32(desc + 12 * i);
    const uint8_t* outData = &m.payload[17 + 12 * size_t(np)];
    const size_t outHave = size - 17 - 12 * size_t(np);
    // The packet lengths must fit within both the stated total and 64 MiB, and an OUT must carry
    // all of their data.
    if (sum > kMaxTransfer || sum > length || (!in && outHave < sum)) {
        std::vector<uint8_t> e = errorAnswer(m, kErrInvalid);
        answer(e.data(), e.size());
        return;
    }
    // Answer: result, error count, start frame, the packets, then (IN) each packet's
    // data in a slot of its full length.
    const size_t head = 12 + 12 * size_t(np);
    uint8_t* p = beginAnswer(kMsgIsoTransferAck, m.requestId, m.address, head + (in ? sum : 0));
    uint32_t errors = 0;
    // Each packet's IN data starts at the sum of the requested lengths before it. For example,
    // packets of 100 and 200 land at head and head + 100, so a short packet leaves the rest of its
    // slot unwritten.
    size_t offset = 0;
    for (uint32_t i = 0; i < np; ++i) {
        const uint32_t len = get32(desc + 12 * i);
        int32_t got = in ? isoPacket(ep, nullptr, len, p + head + offset)
                         : isoPacket(ep, outData + offset, len, nullptr);
        uint8_t* d = p + 12 + 12 * i;
        put32(d, len);
        put32(d + 4, got >= 0 ? uint32_t(got) : 0);
        // Each packet records its requested length, its actual length (0 on error) and its status.
        // A failed packet adds to the error total, but the overall result word stays 0.
        put32(d + 8, uint32_t(got >= 0 ? 0 : got));
        if (got < 0)
            ++errors;
        else if (in)
            stats_.bytesIn += uint32_t(got);
        else
            stats_.bytesOut += uint32_t(got);
        offset += len;
    }
    put32(p, 0);
    put32(p + 4, errors);
    put32(p + 8, startFrame);
    finishAnswer(head + (in ? sum : 0), answer);
}

std::shared_ptr<SimDevice> SimDeviceTable::find(uint32_t address) const
{
    // Returns a shared reference, so the device stays alive for the caller even if it is removed
    // from the table meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    return it == devices_.end() ? nullptr : it->second;
}

void SimDeviceTable::add(std::shared_ptr<SimDevice> device)
{
    std::shared_ptr<SimDevice> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // operator[] creates the slot for a new address; a device already at that address is
        // replaced.
        auto& slot = devices_[device->address()];
        old = std::move(slot);
        slot = std::move(device);
    }
    // The old device is stopped outside the table lock because stop() joins its worker thread.
    if (old)
        old->stop();
}

bool SimDeviceTable::remove(uint32_t address)
{
    std::shared_ptr<SimDevice> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(address);
        if (it == devices_.end())
            return false;
        old = std::move(it->second);
        devices_.erase(it);
    }
    old->stop();
    return true;
}

std::vector<std::shared_ptr<SimDevice>> SimDeviceTable::all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<SimDevice>> out;
    for (auto& [a, d] : devices_)
        out.push_back(d);
    return out;
}

SimDeviceTable::~SimDeviceTable()
{
    // all() copies the list first, so each stop runs without holding mutex_.
    for (auto& d : all())
        d->stop();
}

}  // namespace hub
