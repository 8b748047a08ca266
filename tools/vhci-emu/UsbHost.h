// UsbHost: the kernel's USB host on one attached socket. It enumerates the device as
// Linux does (device descriptor 64 then 18 bytes, each configuration 9 bytes then whole,
// strings, SET_CONFIGURATION; never SET_ADDRESS, which vhci_hcd keeps to itself), then
// carries the transfers and unlinks that the control socket submits, many in flight.
// It checks every reply against what the real kernel accepts and reports each breach as
// a fault; the breaches the kernel answers by dropping the device (unknown seqnum, a
// RET_SUBMIT after that request's RET_UNLINK, an actual length beyond the buffer, an
// isochronous reply that does not add up, an unknown command) also close the socket.
//
// Threads: a reader thread (`readLoop`) and, while it lasts, an enumeration thread; any
// other thread calls submit/unlink/wait/stream. `mutex_` guards the request tables and
// the device state, `cond_` signals completions; `writeMutex_` keeps one command's bytes
// together on the socket. The socket belongs to the caller (VhciPort), which closes it
// after `stop`. Callbacks run on the reader or enumeration thread without any lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "UsbipWire.h"

namespace vhci {

struct Transfer {
    uint8_t ep = 0;                    // 0-15; 0 is the control endpoint
    bool in = false;
    uint32_t length = 0;               // transfer_buffer_length
    std::string out;                   // OUT data, `length` bytes
    uint8_t setup[8] = {};             // control transfers only
    std::vector<uint32_t> isoLengths;  // not empty: isochronous, one entry per packet
    bool flagsGiven = false;           // else the flags Linux sets for this kind
    uint32_t flags = 0;
    int32_t interval = 0;
};

struct Completion {
    uint32_t seqnum = 0;
    bool unlinked = false;  // given back by a RET_UNLINK
    int32_t status = 0;
    int32_t actualLength = 0;
    int32_t startFrame = 0;
    int32_t errorCount = 0;
    std::string data;             // IN bytes as they arrived (isochronous: packed)
    std::vector<IsoPacket> iso;   // isochronous: the reply's descriptors
    uint64_t latencyUs = 0;
};

struct DeviceState {
    enum Phase { Enumerating, Ready, Failed };
    Phase phase = Enumerating;
    std::string why;                 // Failed: what went wrong
    std::string deviceDescriptor;    // 18 bytes once read
    std::vector<std::string> configurations;
    std::vector<std::string> strings;  // product, manufacturer, serial (when present)
    uint8_t configurationValue = 0;
};

struct StreamStats {
    uint64_t bytes = 0;
    uint64_t transfers = 0;
    double seconds = 0;
    uint64_t p50Us = 0;
    uint64_t p99Us = 0;
};

class UsbHost {
public:
    using FaultFn = std::function<void(const std::string&)>;
    using EventFn = std::function<void()>;

    // `seqnum` is the counter of the controller half the port belongs to.
    UsbHost(int sock, uint32_t devid, std::atomic<uint32_t>& seqnum, FaultFn onFault,
            EventFn onClosed, EventFn onEnumerated);
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    // Starts the reader and, with `enumerate`, the enumeration.
    bool start(bool enumerate, std::string& err);
    // Shuts the socket down and joins both threads. Safe to call twice.
    void stop();

    // Sends a CMD_SUBMIT; its seqnum, or 0 with `err`.
    uint32_t submit(const Transfer& t, std::string& err);
    // Sends a CMD_UNLINK for a pending request; the unlink's own seqnum, or 0 with `err`.
    uint32_t unlink(uint32_t seqnum, std::string& err);
    // Waits for the request's completion and takes it. False with `err` ("timeout",
    // "unknown seqnum", "connection closed").
    bool wait(uint32_t seqnum, int timeoutMs, Completion& out, std::string& err);
    size_t inFlight() const;
    DeviceState device() const;
    // Waits until enumeration has ended; false on time-out.
    bool waitEnumerated(int timeoutMs) const;
    bool closed() const;

    // Streams `total` bytes through bulk endpoint `ep` in transfers of `size` with
    // `depth` in flight: OUT sends the pattern from stream position `pos`, IN verifies
    // it. `pos` moves on by the bytes moved.
    bool stream(uint8_t ep, bool in, uint64_t total, uint32_t size, unsigned depth,
                uint64_t& pos, int timeoutMs, StreamStats& stats, std::string& err);

    // Runs the enumeration on the calling thread (start() runs it on its own thread).
    void enumerate(int timeoutMs);

private:
    struct Urb {
        uint32_t direction = 0;
        uint32_t ep = 0;
        int32_t length = 0;
        std::vector<IsoPacket> iso;
        std::chrono::steady_clock::time_point submitted;
    };

    void readLoop();
    bool readExactly(uint8_t* buf, size_t n);
    bool writeAll(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, const uint8_t* c,
                  size_t cn);
    bool handleRetSubmit(const ReplyHeader& h);
    bool handleRetUnlink(const ReplyHeader& h);
    void fault(const std::string& what);
    uint32_t nextSeqnum();
    bool control(const uint8_t setup[8], int timeoutMs, Completion& out, std::string& err);
    void finishEnumeration(DeviceState::Phase phase, const std::string& why);

    const int sock_;
    const uint32_t devid_;
    std::atomic<uint32_t>& seqnum_;
    FaultFn onFault_;
    EventFn onClosed_;
    EventFn onEnumerated_;
    int wakeFd_ = -1;
    std::thread reader_;
    std::thread enumerator_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    bool closed_ = false;
    std::unordered_map<uint32_t, Urb> pending_;
    std::unordered_map<uint32_t, Completion> done_;
    std::unordered_map<uint32_t, uint32_t> unlinks_;  // unlink seqnum -> request seqnum
    std::unordered_set<uint32_t> givenBack_;          // requests ended by a RET_UNLINK
    std::deque<uint32_t> givenBackOrder_;             // bounds givenBack_
    DeviceState device_;

    std::mutex writeMutex_;
};

}  // namespace vhci
