// VhciController: the stand-in's model of the kernel's virtual host controllers: every
// port's state, and the attach and detach rules the kernel applies. Port numbers are the
// kernel's: controller c has hs ports c*2N .. c*2N+N-1 and ss ports c*2N+N .. c*2N+2N-1,
// with N ports per hub half.
//
// Threads: the FUSE thread (statusText, attach, detach), control threads (the rest), and
// each port's own thread (its peer-closed callback). `mutex_` guards `slots_` and
// `finished_`; `changed_` is signalled on every state change. A VhciPort is stopped and
// destroyed only outside `mutex_` and never on its own thread (finished ports wait in
// `finished_` until another thread reaps them). `faultMutex_` guards the fault list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "VhciPort.h"
#include "VhciText.h"

namespace vhci {

struct PortInfo {
    unsigned port = 0;
    bool superSpeed = false;
    unsigned status = kStatusFree;
    unsigned speed = 0;
    uint32_t devid = 0;
    unsigned sockfd = 0;  // the writer's descriptor number, as the attach line named it
    size_t rxPending = 0;
    uint64_t rxTotal = 0;
    uint64_t txTotal = 0;
};

class VhciController {
public:
    // `strictHub`: refuse an attach whose port lies in the other hub half than its
    // speed selects (the kernel silently takes the same-numbered port of that half).
    // `usbHost`: every attached port gets a UsbHost that enumerates the device and carries
    // transfers (else the port keeps raw bytes for READ and SEND).
    VhciController(unsigned portsPerHub, unsigned controllers, bool strictHub, bool verbose,
                   bool threadPidfd = true, bool usbHost = false, bool enumerate = true);
    ~VhciController();

    unsigned portsPerHub() const { return hcPorts_; }
    unsigned controllers() const { return controllers_; }
    unsigned portCount() const { return 2 * hcPorts_ * controllers_; }

    // The text of "status" (controller 0) or "status.<c>".
    std::string statusText(unsigned controller) const;
    // The text of "nports".
    std::string nportsText() const;

    // Handles a write to "attach" by thread `writerTid`: 0 or the errno to fail with.
    int attach(const char* buf, size_t len, pid_t writerTid);
    // Handles a write to "detach": 0 or the errno to fail with.
    int detach(const char* buf, size_t len);

    bool info(unsigned port, PortInfo& out) const;
    std::vector<PortInfo> infoAll() const;
    // Attached -> in use, as the kernel does once the device has its address.
    bool markUsed(unsigned port);
    // Closes an attached port from the host side, as the kernel does on a protocol error.
    bool drop(unsigned port);
    // Waits until `port` has `status`; false on time-out or a bad port.
    bool waitStatus(unsigned port, unsigned status, int timeoutMs);
    bool takeReceived(unsigned port, size_t max, std::string& out, std::string& err);
    bool send(unsigned port, const std::string& bytes, std::string& err);
    // The port in USB host mode (its usb() is set), or null with `err`.
    std::shared_ptr<VhciPort> hostPort(unsigned port, std::string& err) const;

    // Faults the USB hosts found, each "port <n>: <what>"; `port` < 0 gives all.
    std::vector<std::string> faults(int port) const;
    void clearFaults();
    void addFault(unsigned port, const std::string& what);

    // Detaches every port and ends every port thread.
    void shutdown();

private:
    struct Slot {
        unsigned status = kStatusFree;
        unsigned speed = 0;
        uint32_t devid = 0;
        unsigned sockfd = 0;
        std::shared_ptr<VhciPort> host;
    };

    void peerClosed(VhciPort* port);
    void enumerated(VhciPort* port);
    std::shared_ptr<VhciPort> hostOf(unsigned port, std::string& err) const;
    void reap();
    PortInfo infoLocked(unsigned port) const;
    bool superSpeedPort(unsigned port) const { return (port / hcPorts_) % 2 == 1; }

    const unsigned hcPorts_;
    const unsigned controllers_;
    const bool strictHub_;
    const bool verbose_;
    const bool threadPidfd_;
    const bool usbHost_;
    const bool enumerate_;
    // One seqnum counter per controller half, as each vhci_hcd hcd keeps its own.
    std::unique_ptr<std::atomic<uint32_t>[]> seqnums_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::vector<std::shared_ptr<VhciPort>> finished_;

    mutable std::mutex faultMutex_;  // guards faults_; taken alone
    std::vector<std::pair<unsigned, std::string>> faults_;
};

}  // namespace vhci
