#include "driver/LinuxClientDriver.h"
#include "app/ThreadLog.h"

#include "app/ErrnoText.h"
#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/ThreadStart.h"
#include "app/Utf8Text.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/StreamWriter.h"
#include "connection/WorkBuffer.h"
#include "driver/AddressTable.h"
#include "driver/DriverMessages.h"
#include "driver/UsbDescriptorWalker.h"
#include "driver/UsbipSubmitTranslator.h"
#include "driver/VhciSysfs.h"
#include "records/MessageBoxEvent.h"
#include "records/QualifiedAddressPayload.h"
#include "records/SetDebugLevelPayload.h"

#include <wx/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Reads exactly `size` bytes; returns the count read (less at end of stream) or -1.
ssize_t readExactly(int fd, uint8_t* buf, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv(fd, buf + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// A socket that its peer has closed: expected once the kernel has detached the device.
bool peerGone(int err)
{
    return err == EPIPE || err == ECONNRESET || err == EBADF || err == ENOTCONN;
}

// Reads one sysfs status file into `text`; 0, the open's errno, or minus the read's errno.
int readStatusFile(const std::string& path, std::string& text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buf[VhciSysfs::kMaxStatusRead];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (n < 0)
        return -err;
    text.assign(buf, size_t(n));
    return 0;
}

// Writes `text` in one write to a sysfs file. 0, or the failing step's errno with
// `openFailed` telling which.
int writeSysfsFile(const std::string& path, const std::string& text, bool& openFailed)
{
    openFailed = false;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        openFailed = true;
        return errno;
    }
    ssize_t n;
    do {
        n = write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : (size_t(n) != text.size() ? EIO : 0);
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

unsigned long ulErr(int e)
{
    return static_cast<unsigned long>(e);
}

} // namespace

LinuxClientDriver::LinuxClientDriver(LocalApplication* app) : ClientDriver(app) {}

LinuxClientDriver::~LinuxClientDriver()
{
    // stop() has run, or start() failed before any thread existed.
    stop();
}

// ---- start and stop --------------------------------------------------------------------

bool LinuxClientDriver::start()
{
    struct utsname uts;
    if (uname(&uts) != 0) {
        int e = errno;
        zkLogError("Error %d calling uname, %s", e, strerror(e));
        return false;
    }
    VhciSysfs::parseKernelRelease(uts.release, kernelMajor, kernelMinor);

    if (!drainer.start(backlogs, [this](const DeviceSocket& s, size_t held) { detachStalledDevice(s, true, held); }))
        return false;
    std::string failure;
    if (!ThreadStart::start(driverTxThread, [this] { driverTxThreadRoutine(); }, &failure)) {
        zkLogError("Cannot start the driver thread: no thread could be made (%s)", failure);
        drainer.stop();
        return false;
    }
    return true;
}

void LinuxClientDriver::stop()
{
    // Unbind notices for every device first: the driver thread detaches them all before
    // it reaches the end marker.
    releaseDevicesInUse(true, 0);
    if (driverTxThread.joinable()) {
        driverTxPut(nullptr, 0);
        driverTxThread.join();
    }
    // A kernel that never closes a device socket (a failed detach) would keep its thread
    // reading for ever: every device is detached by now, so shut the rest down.
    {
        std::lock_guard<std::mutex> lock(rxThreadsMutex);
        for (RxThread& rx : rxThreads)
            if (std::shared_ptr<DeviceSocket> s = rx.socket.lock())
                shutdown(s->fd, SHUT_RDWR);
    }
    reapRxThreads(true);
    drainer.stop();
}

void LinuxClientDriver::reapRxThreads(bool all)
{
    std::list<RxThread> finished;
    {
        std::lock_guard<std::mutex> lock(rxThreadsMutex);
        for (auto it = rxThreads.begin(); it != rxThreads.end();) {
            auto next = std::next(it);
            if (all || it->done)
                finished.splice(finished.end(), rxThreads, it);
            it = next;
        }
    }
    for (RxThread& rx : finished)
        if (rx.thread.joinable())
            rx.thread.join();
}

size_t LinuxClientDriver::liveDeviceThreads()
{
    std::lock_guard<std::mutex> lock(rxThreadsMutex);
    size_t n = 0;
    for (const RxThread& rx : rxThreads)
        n += rx.done ? 0 : 1;
    return n;
}

size_t LinuxClientDriver::pendingRequestCount()
{
    std::lock_guard<std::mutex> lock(pendingRequestsMutex);
    return pendingRequests.size();
}

bool LinuxClientDriver::isAttached(uint16_t connectionId, uint32_t address, int* vhciPort)
{
    wxMutexLocker lock(attachedDevicesMutex);
    auto it = attachedDevices.find(AddressTable::deviceKey(connectionId, address));
    if (it == attachedDevices.end())
        return false;
    if (vhciPort)
        *vhciPort = it->second->vhciPort;
    return true;
}

bool LinuxClientDriver::servesDevice(uint16_t connectionId, uint32_t address)
{
    wxMutexLocker lock(attachedDevicesMutex);
    auto it = attachedDevices.find(AddressTable::deviceKey(connectionId, address));
    return it != attachedDevices.end() && it->second->served;
}

// ---- debug level -----------------------------------------------------------------------

void LinuxClientDriver::handleSetDebugLevel(wxThreadEvent& ev)
{
    SetDebugLevelPayload payload;
    if (!EventBus::payload(ev, payload))
        return;
    const bool on = payload.level == 1;
    const std::string marker(payload.startMarker.utf8_str());
    char line[1024];
    snprintf(line, sizeof line, on ? "zkcl debug on %s, %d" : "zkcl debug off %s, %d", marker.c_str(),
             on ? 1 : int(payload.level));

    // The tool runs directly with the line as its one argument: no shell ever sees the marker.
    char toolName[] = "logger";
    char* argv[] = {toolName, line, nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "logger", nullptr, nullptr, argv, environ);
    if (rc != 0) {
        fprintf(stderr, "Error %d setting driver debug level, %s\n", rc, strerror(rc));
    } else {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    bool openFailed = false;
    int err = writeSysfsFile("/sys/module/usbcore/parameters/usbfs_snoop", on ? "Y\n" : "N\n", openFailed);
    if (err != 0)
        fprintf(stderr, "Error %d setting driver debug level, %s\n", err, strerror(err));
}

// ---- device sockets --------------------------------------------------------------------

std::shared_ptr<DeviceSocket> LinuxClientDriver::startDeviceReceiver(int fd, uint64_t deviceKey)
{
    auto socket = std::make_shared<DeviceSocket>(fd, deviceKey, replyBacklogLimit, backlogs);
    if (!startDeviceReceiver(socket))
        return nullptr;
    return socket;
}

bool LinuxClientDriver::startDeviceReceiver(const std::shared_ptr<DeviceSocket>& socket, std::string* failure)
{
    reapRxThreads(false);
    std::lock_guard<std::mutex> lock(rxThreadsMutex);
    rxThreads.emplace_back();
    RxThread& rx = rxThreads.back();
    rx.socket = socket;
    if (ThreadStart::start(rx.thread, [this, socket, &rx]() mutable {
            usbipRxThreadRoutine(std::move(socket));
            rx.done = true;
        }, failure))
        return true;
    rxThreads.pop_back();
    return false;
}

// ---- a device's receive thread ---------------------------------------------------------

namespace {

// Reads the `size` bytes that follow a request's header. False when they did not all
// arrive: a read error is logged with `failedText`, a stream that ended early with
// `partialText` when errno tells why (an orderly end is not logged).
bool readBody(int fd, uint8_t* dest, size_t size, const char* failedText, const char* partialText)
{
    errno = 0;
    const ssize_t n = readExactly(fd, dest, size);
    if (size_t(n) == size)
        return true;
    const int e = errno;
    if (n < 0)
        zkLogError(failedText, ErrnoText::of(e));
    else if (e != 0)
        zkLogError(partialText, ErrnoText::of(e));
    return false;
}

} // namespace

void LinuxClientDriver::usbipRxThreadRoutine(std::shared_ptr<DeviceSocket> socket)
{
    const int fd = socket->fd;
    // Grown, never shrunk and never zero-filled: steady traffic allocates nothing here.
    WorkBuffer outData;
    WorkBuffer iso;
    uint8_t raw[UsbipCodec::kHeaderSize];
    for (;;) {
        errno = 0;
        ssize_t n = readExactly(fd, raw, sizeof raw);
        if (n < 0) {
            int e = errno;
            if (!peerGone(e) && e != ESHUTDOWN)
                zkLogError("Receive usbip header failed, %s", ErrnoText::of(e));
            break;
        }
        if (size_t(n) < sizeof raw) {
            int e = errno;
            if (e != 0)
                zkLogError("Received partial usbip header, %s", ErrnoText::of(e));
            break;
        }
        UsbipHeader h;
        UsbipCodec::decodeHeader(raw, sizeof raw, h);
        if (h.command == USBIP_CMD_UNLINK) {
            handleUnlink(socket, h);
            continue;
        }
        if (h.command != USBIP_CMD_SUBMIT) {
            zkLogError("Unknown usbip header.base.command %u ", h.command);
            continue;
        }
        // Lengths from the kernel are bounded before anything that follows is read: a
        // refused header leaves the stream unreadable, so the device's socket ends.
        std::string refusal = UsbipCodec::checkCmdSubmit(h);
        if (!refusal.empty()) {
            zkLogError("%s", refusal);
            break;
        }
        const size_t outSize = UsbipCodec::submitOutDataSize(h);
        const size_t isoSize = UsbipCodec::submitIsoDescriptorsSize(h);
        const bool isIso = h.numberOfPackets != 0;
        if (!outData.reserve(uint32_t(outSize)) || !iso.reserve(uint32_t(isoSize))) {
            zkLogError("No memory for a usbip request of %u bytes", unsigned(outSize + isoSize));
            break;
        }
        // Bulk and interrupt OUT data goes straight into its message: no copy after it.
        MessagePtr prepared;
        uint8_t* outPtr = outData.data();
        if (outSize && h.ep != 0 && !isIso) {
            prepared = UsbipSubmitTranslator::prepareBulkOut(outSize);
            if (prepared)
                outPtr = UsbipSubmitTranslator::bulkOutData(prepared.get());
        }
        if (outSize && !readBody(fd, outPtr, outSize,
                                 isIso ? "Receive submit usbip (iso out) data failed, %s"
                                       : "Receive submit usbip out data failed, %s",
                                 isIso ? "Received partial usbip (iso out) data, %s"
                                       : "Received partial usbip out data, %s"))
            break;
        if (isoSize && !readBody(fd, iso.data(), isoSize,
                                 "Receive submit usbip (iso in packet setup) data failed, %s",
                                 "Received partial usbip (iso packet setup) data, %s"))
            break;
        if (!translateCmdSubmitToQuillfathom(outSize ? outPtr : nullptr, outSize, isoSize ? iso.data() : nullptr,
                                             isoSize, socket, h, prepared))
            break;
    }
    // Requests that came from this socket can no longer be answered.
    dropPendingRequestsOf(socket.get());
}

bool LinuxClientDriver::translateCmdSubmitToQuillfathom(const uint8_t* outData, size_t outSize, const uint8_t* iso,
                                                        size_t isoSize, const std::shared_ptr<DeviceSocket>& socket,
                                                        const UsbipHeader& h, MessagePtr& prepared)
{
    const uint32_t localId = h.devid & 0xFF;
    uint64_t key = 0;
    int endpointType = USB_ENDPOINT_UNKNOWN;
    bool attached = false;
    if (h.ep != 0) {
        const uint8_t epAddress = UsbipCodec::endpointAddress(h);
        wxMutexLocker lock(attachedDevicesMutex);
        key = deviceKeyOf(localId);
        auto it = key ? attachedDevices.find(key) : attachedDevices.end();
        if (it != attachedDevices.end()) {
            attached = true;
            AttachedDevice& dev = *it->second;
            auto cached = dev.endpointTypes.find(epAddress);
            if (cached != dev.endpointTypes.end()) {
                endpointType = cached->second;
            } else {
                endpointType = UsbDescriptorWalker::endpointType(dev.descriptors.data(), dev.descriptors.size(),
                                                                 dev.configurationValue, epAddress);
                if (endpointType >= 0)
                    dev.endpointTypes[epAddress] = uint8_t(endpointType);
            }
        }
    } else {
        key = deviceKeyOf(localId);
    }
    if (h.ep != 0 && !attached) {
        zkLogInfo("Unknown endpoint type for device %u, ep %u", h.devid, h.ep);
        return answerLocally(socket, h, iso, isoSize, -ENODEV, "RET_SUBMIT (no device)");
    }

    const uint32_t address = AddressTable::addressOf(key);
    const uint16_t connectionId = AddressTable::connectionOf(key);
    SubmitTranslation t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(h, outData, outSize, iso, isoSize,
                                                                                 address, endpointType, &prepared);
    switch (t.outcome) {
    case SubmitTranslation::Outcome::SetAddress: {
        std::lock_guard<std::mutex> lock(socket->writeMutex);
        return writeReply(socket, UsbipReplyBuilder::buildStatusReply(h, nullptr, 0, 0), nullptr,
                          "RET_SUBMIT (SET_ADDRESS)");
    }
    case SubmitTranslation::Outcome::UnknownEndpoint:
        zkLogInfo("%s", t.error);
        return answerLocally(socket, h, iso, isoSize, -EPIPE, "RET_SUBMIT (unknown endpoint)");
    case SubmitTranslation::Outcome::Refused:
        zkLogError("%s", t.error);
        return answerLocally(socket, h, iso, isoSize, -EPIPE, "RET_SUBMIT (refused request)");
    case SubmitTranslation::Outcome::Message:
        break;
    }

    // Stored before the message leaves, so that its answer always finds it.
    {
        auto pending = std::make_unique<PendingRequest>();
        pending->header = h;
        pending->deviceAddress = address;
        if (isoSize)
            pending->isoDescriptors.assign(iso, iso + isoSize);
        pending->socket = socket;
        std::lock_guard<std::mutex> lock(pendingRequestsMutex);
        pendingRequests[PendingKey{key, h.seqnum}] = std::move(pending);
    }
    if (handleDriverRxMsg(t.message.release(), connectionId))
        return true;

    // Nobody took it (its connection is gone): the kernel still gets exactly one reply,
    // unless an unlink has already answered it.
    std::lock_guard<std::mutex> lock(socket->writeMutex);
    std::unique_ptr<PendingRequest> pending = takePendingRequest(key, h.seqnum);
    if (!pending)
        return true;
    return writeReply(socket, UsbipReplyBuilder::buildStatusReply(h, iso, isoSize, -ENODEV), nullptr,
                      "RET_SUBMIT (no connection)");
}

void LinuxClientDriver::handleUnlink(const std::shared_ptr<DeviceSocket>& socket, const UsbipHeader& h)
{
    const uint64_t key = deviceKeyOf(h.devid & 0xFF);
    std::unique_ptr<PendingRequest> pending;
    {
        // Taken under the write lock: whoever takes a request writes its only reply, so
        // no RET_SUBMIT can follow this RET_UNLINK.
        std::lock_guard<std::mutex> lock(socket->writeMutex);
        pending = takePendingRequest(key, h.unlinkSeqnum);
        UsbipReply ret;
        if (pending)
            UsbipCodec::encodeRetUnlink(h, pending->header.direction, pending->header.ep, -ECONNRESET, ret.header);
        else
            UsbipCodec::encodeRetUnlink(h, h.direction, h.ep, 0, ret.header); // already answered
        writeReply(socket, std::move(ret), nullptr, "manual RET_UNLINK");
    }
    if (!pending)
        return;
    MessagePtr cancel = UsbipSubmitTranslator::buildCancelTransfer(pending->deviceAddress,
                                                                   UsbipCodec::endpointAddress(pending->header));
    if (cancel)
        handleDriverRxMsg(cancel.release(), AddressTable::connectionOf(key));
}

std::unique_ptr<PendingRequest> LinuxClientDriver::takePendingRequest(uint64_t deviceKey, uint32_t seqnum)
{
    std::lock_guard<std::mutex> lock(pendingRequestsMutex);
    auto it = pendingRequests.find(PendingKey{deviceKey, seqnum});
    if (it == pendingRequests.end())
        return nullptr;
    std::unique_ptr<PendingRequest> p = std::move(it->second);
    pendingRequests.erase(it);
    return p;
}

std::shared_ptr<DeviceSocket> LinuxClientDriver::pendingSocket(uint64_t deviceKey, uint32_t seqnum)
{
    std::lock_guard<std::mutex> lock(pendingRequestsMutex);
    auto it = pendingRequests.find(PendingKey{deviceKey, seqnum});
    return it == pendingRequests.end() ? nullptr : it->second->socket;
}

void LinuxClientDriver::dropPendingRequestsOf(const DeviceSocket* socket)
{
    std::vector<std::unique_ptr<PendingRequest>> dropped;
    std::lock_guard<std::mutex> lock(pendingRequestsMutex);
    for (auto it = pendingRequests.begin(); it != pendingRequests.end();) {
        if (it->second->socket.get() == socket) {
            dropped.push_back(std::move(it->second));
            it = pendingRequests.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- replies ---------------------------------------------------------------------------

bool LinuxClientDriver::writeReply(const std::shared_ptr<DeviceSocket>& socket, UsbipReply&& reply,
                                   MessagePtr answer, const char* what)
{
    int e = 0;
    const DeviceSocket::Write result = socket->write(std::move(reply), std::move(answer), e);
    switch (result) {
    case DeviceSocket::Write::Done:
        return true;
    case DeviceSocket::Write::Queued:
    case DeviceSocket::Write::QueuedPastAll:
        if (!socket->draining) {
            socket->draining = true;
            drainer.watch(socket);
        } else if (result == DeviceSocket::Write::QueuedPastAll) {
            drainer.wake();
        }
        return true;
    case DeviceSocket::Write::Overflow:
        detachStalledDevice(*socket);
        return false;
    case DeviceSocket::Write::Failed:
        break;
    }
    if (e != 0 && !peerGone(e))
        zkLogError("Send %s to vhci_hcd failed, %s", what, ErrnoText::of(e));
    return false;
}

bool LinuxClientDriver::answerLocally(const std::shared_ptr<DeviceSocket>& socket, const UsbipHeader& request,
                                      const uint8_t* iso, size_t isoSize, int32_t status, const char* what)
{
    std::lock_guard<std::mutex> lock(socket->writeMutex);
    return writeReply(socket, UsbipReplyBuilder::buildStatusReply(request, iso, isoSize, status), nullptr, what);
}

void LinuxClientDriver::detachStalledDevice(const DeviceSocket& socket, bool pastAll, size_t held)
{
    const uint32_t address = AddressTable::addressOf(socket.deviceKey);
    const uint16_t connectionId = AddressTable::connectionOf(socket.deviceKey);
    if (pastAll)
        zkLogError("Devices left more than %zu bytes of replies unread together; detaching device %u of connection "
                   "%u, which left the most (%zu bytes)",
                   backlogs->limit(), address, unsigned(connectionId), held);
    else
        zkLogError("Device %u of connection %u left more than %zu bytes of replies unread; detaching it", address,
                   unsigned(connectionId), socket.backlogLimit);
    if (socket.deviceKey != 0 && queueLocalDetach(socket.deviceKey))
        postStopUsing(address, connectionId);
}

void LinuxClientDriver::endDeviceSocket(const AttachedDevice& dev)
{
    if (std::shared_ptr<DeviceSocket> s = dev.socket.lock()) {
        std::lock_guard<std::mutex> lock(s->writeMutex);
        s->shutDown();
    }
}

bool LinuxClientDriver::deviceSocketEnded(const AttachedDevice& dev)
{
    std::shared_ptr<DeviceSocket> s = dev.socket.lock();
    if (!s)
        return true; // its receive thread saw the stream end, and no request is left
    std::lock_guard<std::mutex> lock(s->writeMutex);
    return s->ended();
}

void LinuxClientDriver::translateToUSBIP(MessagePtr& answer, uint16_t connectionId)
{
    uint8_t* msg = answer.get();
    const uint8_t type = MessageHeader::type(msg);
    if (!UsbipReplyBuilder::isTransferAnswer(type)) {
        // Answers to a cancel complete nothing: the unlink has already been answered.
        if (type != MSG_CANCEL_TRANSFER_ACK && type != MSG_DRIVER_28_ACK)
            zkLogError("Unexpected msg->type %u response to usbip request", unsigned(type));
        return;
    }
    const uint64_t requestId = MessageHeader::requestId(msg);
    if (requestId > UINT32_MAX)
        return;
    const uint32_t seqnum = uint32_t(requestId);
    const uint64_t key = AddressTable::deviceKey(connectionId, MessageHeader::address(msg));

    std::shared_ptr<DeviceSocket> socket = pendingSocket(key, seqnum);
    if (!socket)
        return; // unlinked, its socket ended, or never asked for
    std::lock_guard<std::mutex> lock(socket->writeMutex);
    std::unique_ptr<PendingRequest> pending = takePendingRequest(key, seqnum);
    if (!pending)
        return; // an unlink took it meanwhile and has answered it
    if (pending->socket != socket) {
        // The device came back on a new socket between the two looks; write nothing
        // rather than write under the wrong lock.
        return;
    }
    const uint8_t* iso = pending->isoDescriptors.empty() ? nullptr : pending->isoDescriptors.data();
    UsbipReply reply = UsbipReplyBuilder::buildRetSubmit(pending->header, iso, pending->isoDescriptors.size(), msg,
                                                         MessageHeader::totalSize(msg));
    if (!reply.answerAccepted)
        zkLogError("%s", reply.error);
    if (reply.newConfigurationValue >= 0) {
        wxMutexLocker devLock(attachedDevicesMutex);
        auto it = attachedDevices.find(key);
        if (it != attachedDevices.end())
            it->second->configurationValue = reply.newConfigurationValue;
    }
    const char* what = type == MSG_ISO_TRANSFER_ACK   ? "RET_SUBMIT (ISO_ACK)"
                       : type == MSG_CLEAR_HALT_ACK ? "RET_SUBMIT (CLEAR_HALT ACK)"
                                                    : "RET_SUBMIT (ACK)";
    // The reply points into the answer: a reply that has to wait keeps it.
    writeReply(socket, std::move(reply), std::move(answer), what);
}

// ---- the driver thread -----------------------------------------------------------------

void LinuxClientDriver::driverTxThreadRoutine()
{
    for (;;) {
        DriverQueueEntry e = driverTxBlockingTake();
        MessagePtr msg(e.message);
        if (!msg)
            return;
        const uint8_t type = MessageHeader::type(msg.get());
        traceDown(msg.get());
        switch (type) {
        case MSG_DRIVER_STOP:
            return;
        case MSG_CONNECTION_CLOSED:
            handleConnectionClosed(msg.get());
            break;
        case MSG_BIND_ACK:
            bindDevice(msg.get(), e.connectionId);
            break;
        case MSG_UNBIND_ACK:
            handleDeviceUnbindAckMsg(msg.get(), e.connectionId);
            break;
        default:
            translateToUSBIP(msg, e.connectionId);
            break;
        }
    }
}

void LinuxClientDriver::postStopUsing(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    EventBus::postPayload(EVT_PERFORM_STOP_USING_DEVICE, p);
}

void LinuxClientDriver::handleConnectionClosed(uint8_t* msg)
{
    const uint16_t connectionId = uint16_t(MessageHeader::address(msg) & 0xFFFF);
    // Detach whatever of this connection is still attached before its ids are freed,
    // so that no port is left attached under an id another device may get.
    std::vector<std::pair<uint32_t, std::unique_ptr<AttachedDevice>>> gone;
    {
        wxMutexLocker lock(attachedDevicesMutex);
        for (auto it = attachedDevices.begin(); it != attachedDevices.end();) {
            if (AddressTable::connectionOf(it->first) == connectionId) {
                gone.emplace_back(AddressTable::addressOf(it->first), std::move(it->second));
                it = attachedDevices.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [address, dev] : gone) {
        usbip_vhci_detach_device(dev->vhciPort, deviceSocketEnded(*dev));
        endDeviceSocket(*dev);
        removeDeviceInUse(AddressTable::deviceKey(connectionId, address));
        logReleased(address, *dev);
    }
    releaseAddresses(connectionId);
}

void LinuxClientDriver::bindDevice(uint8_t* msg, uint16_t connectionId)
{
    BindAckView ack;
    if (!DriverMessages::readBindAck(msg, MessageHeader::totalSize(msg), ack)) {
        zkLogError("Malformed bind answer for device %u dropped", MessageHeader::address(msg));
        postStopUsing(MessageHeader::address(msg), connectionId);
        return;
    }
    const uint32_t address = ack.address;
    const uint64_t key = AddressTable::deviceKey(connectionId, address);
    if (isAttached(connectionId, address)) {
        // A second answer for a device already attached: the first port stays the device's.
        forgetRequestedUse(connectionId, address);
        zkLogMessage("Device %u on connection %u is already attached; repeated bind answer ignored", address,
                     unsigned(connectionId));
        return;
    }
    // In use from before the attach on: a stop or a connection's close from here on queues
    // the device's unbind notice behind this answer, so it finds the device attached.
    if (!claimRequestedUse(connectionId, address)) {
        zkLogWarning("Bind answer for device %u on connection %u that this client did not ask for; refused", address,
                     unsigned(connectionId));
        postStopUsing(address, connectionId);
        return;
    }
    auto fail = [&]() {
        removeDeviceInUse(key);
        postStopUsing(address, connectionId);
        postAttachResult(address, connectionId, false);
    };
    if (VhciSysfs::refusesSuperSpeed(ack.speed, kernelMajor, kernelMinor)) {
        wxString name = Utf8Text::decode(ack.name.c_str());
        zkLogMessage("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux kernel "
                     "4.13 or later",
                     name);
        fail();
        EventBus::postPayload(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                              MessageBoxEvent(wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB "
                                                               "2.0 hub or port before using.\nOR use Linux kernel "
                                                               "4.13 or later",
                                                               name),
                                              MessageBoxEvent::kStyleWarning));
        return;
    }
    const uint32_t speed = VhciSysfs::usbipSpeedFromByte(ack.speed);
    const int port = usbip_vhci_get_free_port(speed);
    if (port < 0) {
        fail();
        return;
    }
    // [0] goes to the kernel, [1] is the device socket this client reads and writes.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        int e = errno;
        zkLogError("socket create failed, %s", ErrnoText::of(e));
        fail();
        return;
    }
    // A full id table must not attach the device as id 0: that routes to no connection.
    const uint8_t devid = compressAddress(connectionId, address);
    if (devid == 0 || !usbip_vhci_attach_device(port, pair[0], devid, speed, address)) {
        close(pair[0]);
        close(pair[1]);
        fail();
        return;
    }
    // The kernel holds its end from the attach on.
    close(pair[0]);
    // The kernel names the device (its bus id) only once it enumerates it, after this.
    const wxString server = serverNameOf(connectionId);
    zkLogMessage("Device %u of server %s attached at vhci_hcd port %d", address, server, port);
    auto socket = std::make_shared<DeviceSocket>(pair[1], key, replyBacklogLimit, backlogs);
    {
        auto dev = std::make_unique<AttachedDevice>();
        dev->vhciPort = port;
        dev->serverName = server;
        dev->descriptors.assign(DriverMessages::kDescriptorBlockSize, 0);
        memcpy(dev->descriptors.data(), ack.descriptors, ack.descriptorsSize);
        dev->socket = socket;
        wxMutexLocker lock(attachedDevicesMutex);
        attachedDevices[key] = std::move(dev);
    }
    // Started once the device is known: the kernel's first commands wait in the socket.
    std::string failure;
    if (startDeviceReceiver(socket, &failure)) {
        // Before the result: a use answers OK only for a device that is served.
        {
            wxMutexLocker lock(attachedDevicesMutex);
            auto it = attachedDevices.find(key);
            if (it != attachedDevices.end())
                it->second->served = true;
        }
        postAttachResult(address, connectionId, true);
        return;
    }
    // Nobody would read the kernel's commands: the port is given back and the server
    // asked to unbind, as for any attach that fails.
    zkLogError("Device %u of server %s cannot be served: no thread could be made (%s)", address, server, failure);
    std::unique_ptr<AttachedDevice> dev = takeAttachedDevice(key);
    if (dev) {
        endDeviceSocket(*dev);
        usbip_vhci_detach_device(port, true);
        logReleased(address, *dev);
    }
    fail();
}

std::unique_ptr<AttachedDevice> LinuxClientDriver::takeAttachedDevice(uint64_t key)
{
    std::unique_ptr<AttachedDevice> dev;
    wxMutexLocker lock(attachedDevicesMutex);
    auto it = attachedDevices.find(key);
    if (it != attachedDevices.end()) {
        dev = std::move(it->second);
        attachedDevices.erase(it);
    }
    return dev;
}

bool LinuxClientDriver::usbip_vhci_attach_device(int port, int socket, uint32_t devid, uint32_t speed,
                                                 uint32_t address)
{
    const std::string line = VhciSysfs::attachLine(uint32_t(port), socket, devid, speed);
    bool openFailed = false;
    int err = writeSysfsFile(VhciSysfs::attachPath(kernelMajor, kernelMinor), line, openFailed);
    if (err == 0)
        return true;
    if (openFailed)
        zkLogError("Open error %lu while attaching device to the virtual host controller", ulErr(err));
    else
        zkLogError("Write error %lu while attaching device to the virtual host controller", ulErr(err));
    zkLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
    return false;
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(uint8_t* msg, uint16_t connectionId)
{
    const uint64_t key = AddressTable::deviceKey(connectionId, MessageHeader::address(msg));
    std::unique_ptr<AttachedDevice> dev = takeAttachedDevice(key);
    if (dev) {
        // A kernel side that has stopped reading gets nothing more: its socket ends first,
        // so that nothing below waits on it.
        if (std::shared_ptr<DeviceSocket> s = dev->socket.lock()) {
            std::lock_guard<std::mutex> lock(s->writeMutex);
            if (s->hasBacklog())
                s->shutDown();
        }
        // The server will answer none of the kernel's requests still open on this device.
        answerPendingRequestsOf(key, -ENODEV);
        usbip_vhci_detach_device(dev->vhciPort, deviceSocketEnded(*dev));
        endDeviceSocket(*dev);
        logReleased(MessageHeader::address(msg), *dev);
    }
    removeDeviceInUse(key);
    // A local notice (no status: the device is gone, or its connection closed) also frees
    // the device's id; after a server's answer the id stays for the device's next use.
    if (MessageHeader::length(msg) == 0)
        releaseAddress(connectionId, MessageHeader::address(msg));
}

void LinuxClientDriver::answerPendingRequestsOf(uint64_t deviceKey, int32_t status)
{
    std::vector<std::pair<uint32_t, std::shared_ptr<DeviceSocket>>> open;
    {
        std::lock_guard<std::mutex> lock(pendingRequestsMutex);
        for (const auto& entry : pendingRequests)
            if (entry.first.deviceKey == deviceKey)
                open.emplace_back(entry.first.seqnum, entry.second->socket);
    }
    // As for a server's answer: taken under the socket's write lock, so that an unlink
    // answered meanwhile is never followed by a reply to the same request.
    for (const auto& [seqnum, socket] : open) {
        std::lock_guard<std::mutex> lock(socket->writeMutex);
        std::unique_ptr<PendingRequest> p = takePendingRequest(deviceKey, seqnum);
        if (!p)
            continue;
        const uint8_t* iso = p->isoDescriptors.empty() ? nullptr : p->isoDescriptors.data();
        writeReply(socket, UsbipReplyBuilder::buildStatusReply(p->header, iso, p->isoDescriptors.size(), status),
                   nullptr, "RET_SUBMIT (device gone)");
    }
}

bool LinuxClientDriver::usbip_vhci_detach_device(int port, bool socketEnded)
{
    bool openFailed = false;
    int err = writeSysfsFile(VhciSysfs::detachPath(kernelMajor, kernelMinor), VhciSysfs::detachLine(port), openFailed);
    if (err == 0)
        return true;
    if (!openFailed && err == EINVAL && socketEnded) {
        // vhci_hcd frees a port itself once its socket ends; the detach then finds it free.
        zkLogMessage("vhci_hcd port %d was already free: its device socket had ended", port);
        return true;
    }
    if (openFailed)
        zkLogError("Open error %lu when detaching device from virtual host controller", ulErr(err));
    else
        zkLogError("Write error %lu when detaching device from virtual host controller", ulErr(err));
    zkLogError("Failed to detach device from vhci_hcd");
    return false;
}

void LinuxClientDriver::logReleased(uint32_t address, const AttachedDevice& dev)
{
    zkLogMessage("Device %u of server %s released from vhci_hcd port %d", address, dev.serverName, dev.vhciPort);
}

int LinuxClientDriver::usbip_vhci_get_free_port(uint32_t speed)
{
    if (VhciSysfs::isNewLayout(kernelMajor, kernelMinor)) {
        VhciSysfs::PortSearch s = VhciSysfs::usbip_vhci_get_free_port_new_method(
            speed, [](int index, std::string& text) { return readStatusFile(VhciSysfs::statusPathNew(index), text); });
        if (s.port < 0 && !s.error.empty()) {
            if (s.errorLevel)
                zkLogError("%s", s.error);
            else
                zkLogMessage("%s", s.error);
        }
        return s.port;
    }
    std::string text;
    int rc = readStatusFile(VhciSysfs::statusPathOld(), text);
    if (rc > 0) {
        zkLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?", ulErr(rc));
        return -1;
    }
    if (rc < 0 || text.empty()) {
        zkLogError("Error %lu reading free virtual port", ulErr(rc < 0 ? -rc : 0));
        return -1;
    }
    return VhciSysfs::findFreePortOld(text);
}
