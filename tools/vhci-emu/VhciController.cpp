/*
 * Emulates the vhci_hcd attach, detach and status interface over a table of port slots: each
 * controller owns 2 × portsPerHub slots, the high-speed half first and then the super-speed half.
 * attach takes the USB/IP socket from the writing thread and starts a VhciPort on it. The port
 * reports back through peerClosed, enumerated and addFault. mutex_ guards the slots and finished_,
 * changed_ wakes waitStatus, and faultMutex_ guards only the fault list. Ports are always stopped
 * or destroyed outside mutex_, because their threads call back into methods that take it.
 */
#include "VhciController.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "SocketGrab.h"

namespace vhci {

VhciController::VhciController(unsigned portsPerHub, unsigned controllers, bool strictHub,
                               bool verbose, bool threadPidfd, bool usbHost, bool enumerate)
    : hcPorts_(portsPerHub), controllers_(controllers), strictHub_(strictHub),
      verbose_(verbose), threadPidfd_(threadPidfd), usbHost_(usbHost), enumerate_(enumerate),
      seqnums_(new std::atomic<uint32_t>[2u * controllers]),
      slots_(2u * portsPerHub * controllers)
{
    for (unsigned i = 0; i < 2u * controllers; ++i)
        seqnums_[i].store(0);
}

VhciController::~VhciController()
{
    shutdown();
}

std::string VhciController::statusText(unsigned controller) const
{
    std::vector<StatusRow> rows;
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned i = 0; i < 2 * hcPorts_; ++i) {
        unsigned port = controller * 2 * hcPorts_ + i;
        // A controller index past the last one yields no rows instead of reading beyond the table.
        if (port >= slots_.size())
            break;
        const Slot& s = slots_[port];
        StatusRow r;
        r.superSpeed = i >= hcPorts_;
        r.port = port;
        r.status = s.status;
        r.speed = s.speed;
        r.devid = s.devid;
        r.sockfd = s.sockfd;
        // usbcore names the device "<bus>-<root port>"; each hub half is its own bus.
        r.busid = std::to_string(2 * controller + (r.superSpeed ? 2 : 1)) + "-" +
                  std::to_string(i % hcPorts_ + 1);
        rows.push_back(r);
    }
    return formatStatus(rows);
}

std::string VhciController::nportsText() const
{
    return std::to_string(portCount()) + "\n";
}

int VhciController::attach(const char* buf, size_t len, pid_t writerTid)
{
    reap();
    AttachRequest req;
    if (!parseAttachLine(buf, len, req)) {
        if (verbose_)
            std::fprintf(stderr, "vhci-emu: attach: unreadable line\n");
        return EINVAL;
    }
    uint32_t pdev = req.port / (2 * hcPorts_);
    // Only the root-port number comes from req.port; the half is chosen by speed below. Without
    // strictHub, port 3 attached at super speed lands in slot 0 + 8 + 3 = 11 when there are 8
    // ports per hub.
    uint32_t rhport = req.port % hcPorts_;
    if (pdev >= controllers_ || !validSpeed(req.speed)) {
        if (verbose_)
            std::fprintf(stderr, "vhci-emu: attach: port %u or speed %u refused\n", req.port,
                         req.speed);
        return EINVAL;
    }
    bool ss = req.speed >= kSpeedSuper;
    if (strictHub_ && ss != superSpeedPort(req.port)) {
        std::fprintf(stderr, "vhci-emu: attach: port %u is %s but speed %u needs %s\n",
                     req.port, superSpeedPort(req.port) ? "ss" : "hs", req.speed,
                     ss ? "ss" : "hs");
        return EINVAL;
    }
    unsigned target = pdev * 2 * hcPorts_ + (ss ? hcPorts_ : 0) + rhport;

    // Take the socket while the writer is still blocked in write(): it closes its copy
    // right afterwards.
    int fd = grabDescriptor(writerTid, static_cast<int>(req.sockfd), threadPidfd_);
    if (fd < 0) {
        std::fprintf(stderr, "vhci-emu: attach: cannot take descriptor %u of thread %d: %s\n",
                     req.sockfd, static_cast<int>(writerTid), std::strerror(errno));
        return EINVAL;
    }
    if (!isStreamSocket(fd)) {
        std::fprintf(stderr, "vhci-emu: attach: descriptor %u is not a stream socket\n",
                     req.sockfd);
        close(fd);
        return EINVAL;
    }

    // The lock stays held until the slot is filled, so a callback from the new port's threads
    // blocks until it can find its own slot.
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[target];
    if (slot.status != kStatusFree) {
        lock.unlock();
        close(fd);
        if (verbose_)
            std::fprintf(stderr, "vhci-emu: attach: port %u already used\n", target);
        return EBUSY;
    }
    HostMode mode;
    mode.enabled = usbHost_;
    mode.enumerate = enumerate_;
    // target / hcPorts_ picks this hub half's counter.
    mode.seqnum = &seqnums_[target / hcPorts_];
    mode.devid = req.devid;
    mode.onFault = [this, target](const std::string& what) { addFault(target, what); };
    auto host = std::make_shared<VhciPort>(
        target, fd, [this](VhciPort* p) { peerClosed(p); }, mode,
        [this](VhciPort* p) { enumerated(p); });
    std::string err;
    if (!host->start(err)) {
        lock.unlock();
        std::fprintf(stderr, "vhci-emu: attach: %s\n", err.c_str());
        return ENOMEM;
    }
    slot.status = kStatusAttached;
    slot.speed = req.speed;
    slot.devid = req.devid;
    slot.sockfd = req.sockfd;
    slot.host = std::move(host);
    changed_.notify_all();
    if (verbose_)
        std::fprintf(stderr, "vhci-emu: port %u attached (devid %u speed %u sockfd %u)\n",
                     target, req.devid, req.speed, req.sockfd);
    return 0;
}

int VhciController::detach(const char* buf, size_t len)
{
    reap();
    uint32_t port;
    if (!parseDetachLine(buf, len, port))
        return EINVAL;
    if (port / (2 * hcPorts_) >= controllers_)
        return EINVAL;
    // The port is moved out under the lock and stopped after it is released, since stopping joins
    // threads that may be waiting in peerClosed or enumerated for mutex_.
    std::shared_ptr<VhciPort> host;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[port];
        if (slot.status == kStatusFree) {
            if (verbose_)
                std::fprintf(stderr, "vhci-emu: detach: port %u not connected\n", port);
            return EINVAL;
        }
        host = std::move(slot.host);
        slot = Slot();
        changed_.notify_all();
    }
    if (host)
        host->stop();
    if (verbose_)
        std::fprintf(stderr, "vhci-emu: port %u detached\n", port);
    return 0;
}

// Runs on the closing port's own thread, which can't join itself, so the port is parked in
// finished_ for reap. If the slot was already cleared by detach or drop, nothing matches and
// nothing happens.
void VhciController::peerClosed(VhciPort* port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.host.get() != port)
            continue;
        // Destroyed later by another thread: this one is still running.
        finished_.push_back(std::move(slot.host));
        slot = Slot();
        changed_.notify_all();
        if (verbose_)
            std::fprintf(stderr, "vhci-emu: port %u: connection closed\n", i);
        return;
    }
}

void VhciController::enumerated(VhciPort* port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot& slot : slots_) {
        if (slot.host.get() != port)
            continue;
        // The kernel marks the port used once the device has its address.
        slot.status = kStatusUsed;
        changed_.notify_all();
        if (verbose_)
            std::fprintf(stderr, "vhci-emu: port %u: device enumerated\n", port->port());
        return;
    }
}

void VhciController::addFault(unsigned port, const std::string& what)
{
    // Faults are printed whether or not verbose output is on.
    std::fprintf(stderr, "vhci-emu: port %u: fault: %s\n", port, what.c_str());
    // A separate mutex lets a port record faults without waiting for mutex_.
    std::lock_guard<std::mutex> lock(faultMutex_);
    faults_.emplace_back(port, what);
}

std::vector<std::string> VhciController::faults(int port) const
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    std::vector<std::string> out;
    for (const auto& f : faults_)
        if (port < 0 || unsigned(port) == f.first)
            out.push_back("port " + std::to_string(f.first) + ": " + f.second);
    return out;
}

void VhciController::clearFaults()
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    faults_.clear();
}

std::shared_ptr<VhciPort> VhciController::hostPort(unsigned port, std::string& err) const
{
    std::shared_ptr<VhciPort> host = hostOf(port, err);
    if (host && !host->usb()) {
        err = "port is not in USB host mode";
        return nullptr;
    }
    return host;
}

void VhciController::reap()
{
    std::vector<std::shared_ptr<VhciPort>> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping under the lock and destroying at the end of the scope keeps joins outside
        // mutex_.
        done.swap(finished_);
    }
    // Destroying them joins threads that have already left their loop.
}

// The caller holds mutex_ and has checked that port is in range.
PortInfo VhciController::infoLocked(unsigned port) const
{
    const Slot& s = slots_[port];
    PortInfo out;
    out.port = port;
    out.superSpeed = superSpeedPort(port);
    out.status = s.status;
    out.speed = s.speed;
    out.devid = s.devid;
    out.sockfd = s.sockfd;
    if (s.host) {
        out.rxPending = s.host->pending();
        out.rxTotal = s.host->rxTotal();
        out.txTotal = s.host->txTotal();
    }
    return out;
}

bool VhciController::info(unsigned port, PortInfo& out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (port >= slots_.size())
        return false;
    out = infoLocked(port);
    return true;
}

std::vector<PortInfo> VhciController::infoAll() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PortInfo> all;
    for (unsigned i = 0; i < slots_.size(); ++i)
        all.push_back(infoLocked(i));
    return all;
}

bool VhciController::markUsed(unsigned port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A free slot can't be marked used; this fails instead.
    if (port >= slots_.size() || slots_[port].status == kStatusFree)
        return false;
    slots_[port].status = kStatusUsed;
    changed_.notify_all();
    return true;
}

bool VhciController::drop(unsigned port)
{
    reap();
    std::shared_ptr<VhciPort> host;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (port >= slots_.size() || slots_[port].status == kStatusFree)
            return false;
        host = std::move(slots_[port].host);
        slots_[port] = Slot();
        changed_.notify_all();
    }
    if (host)
        host->stop();
    return true;
}

bool VhciController::waitStatus(unsigned port, unsigned status, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (port >= slots_.size())
        return false;
    // The predicate is checked under the lock before the first wait and after each wake, so a slot
    // already in the status returns true at once; the result is false on time-out.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return slots_[port].status == status; });
}

std::shared_ptr<VhciPort> VhciController::hostOf(unsigned port, std::string& err) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (port >= slots_.size()) {
        err = "no such port";
        return nullptr;
    }
    if (!slots_[port].host) {
        err = "port not attached";
        return nullptr;
    }
    // The caller gets its own reference, so the port outlives a detach that happens after the lock
    // is released.
    return slots_[port].host;
}

bool VhciController::takeReceived(unsigned port, size_t max, std::string& out,
                                  std::string& err)
{
    std::shared_ptr<VhciPort> host = hostOf(port, err);
    if (!host)
        return false;
    // Raw byte access is only for ports not in USB host mode; those ports go through hostPort
    // instead.
    if (host->usb()) {
        err = "port is in USB host mode";
        return false;
    }
    out = host->takeReceived(max);
    return true;
}

bool VhciController::send(unsigned port, const std::string& bytes, std::string& err)
{
    std::shared_ptr<VhciPort> host = hostOf(port, err);
    if (!host)
        return false;
    if (host->usb()) {
        err = "port is in USB host mode";
        return false;
    }
    return host->send(bytes, 5000, err);
}

void VhciController::shutdown()
{
    // Ports are taken from both the slots and finished_, then stopped after the lock is released,
    // for the same reason as in detach.
    std::vector<std::shared_ptr<VhciPort>> hosts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot& s : slots_) {
            if (s.host)
                hosts.push_back(std::move(s.host));
            s = Slot();
        }
        for (auto& h : finished_)
            hosts.push_back(std::move(h));
        finished_.clear();
        changed_.notify_all();
    }
    for (auto& h : hosts)
        h->stop();
}

}  // namespace vhci
