// VhciPort: one attached port's side of the USB/IP connection: it owns the socket taken
// from the attach writer. In raw mode one thread keeps what the device side sends (for
// the control interface to read) and notices when the peer closes; in USB host mode a
// UsbHost plays the kernel's host on the socket instead (enumeration, transfers, checks).
//
// Threads: the port's own thread runs `run`; the FUSE and control threads call `send`,
// `takeReceived`, the counters and `stop`. `rxMutex_` guards the receive buffer and the
// counters, `writeMutex_` keeps whole writes from interleaving. `stop` must not be called
// from the port's own thread, nor with the controller's mutex held (the peer-closed
// callback takes it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vhci {

class UsbHost;

// What a port in USB host mode needs from its controller.
struct HostMode {
    bool enabled = false;
    bool enumerate = true;
    std::atomic<uint32_t>* seqnum = nullptr;  // the controller half's counter
    uint32_t devid = 0;
    std::function<void(const std::string&)> onFault;
};

// Blocks every signal on the calling thread, so that termination signals reach the FUSE
// loop's thread and end it.
void blockSignals();

class VhciPort {
public:
    // `onPeerClosed` runs once on the port's thread when the peer closes or resets the
    // socket (never after `stop` has begun).
    using ClosedFn = std::function<void(VhciPort*)>;

    using EnumeratedFn = std::function<void(VhciPort*)>;

    VhciPort(unsigned port, int socketFd, ClosedFn onPeerClosed, HostMode host = HostMode(),
             EnumeratedFn onEnumerated = nullptr);
    ~VhciPort();
    VhciPort(const VhciPort&) = delete;
    VhciPort& operator=(const VhciPort&) = delete;

    // Starts the thread; false with a reason when that fails.
    bool start(std::string& err);
    // Shuts the socket down (the peer sees end of stream), ends the thread, closes the
    // socket. Safe to call twice.
    void stop();

    // Moves out up to `max` bytes received so far.
    std::string takeReceived(size_t max);
    // Writes all of `bytes`, waiting out a full or non-blocking socket up to `timeoutMs`.
    bool send(const std::string& bytes, int timeoutMs, std::string& err);

    unsigned port() const { return port_; }
    // The USB host of this port; null in raw mode.
    UsbHost* usb() const { return usb_.get(); }
    // Where the next bulk stream on an endpoint (ep | 0x80 for IN) goes on.
    uint64_t streamPosition(unsigned endpoint);
    void setStreamPosition(unsigned endpoint, uint64_t pos);
    size_t pending() const;
    uint64_t rxTotal() const;
    uint64_t txTotal() const;

    // Bytes kept unread before the thread stops reading (the peer then blocks).
    static constexpr size_t kMaxBuffered = 1 << 20;

private:
    void run();

    const unsigned port_;
    int sock_;
    int wakeFd_ = -1;
    ClosedFn onPeerClosed_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex rxMutex_;
    std::string rx_;
    uint64_t rxTotal_ = 0;
    uint64_t txTotal_ = 0;

    std::mutex writeMutex_;

    HostMode hostMode_;
    EnumeratedFn onEnumerated_;
    std::unique_ptr<UsbHost> usb_;
    std::mutex streamMutex_;
    std::map<unsigned, uint64_t> streamPos_;
};

}  // namespace vhci
