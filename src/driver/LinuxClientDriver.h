// LinuxClientDriver: the Linux platform driver of the USB device bridge, a user-space
// USB/IP peer of the kernel's vhci_hcd. Owns one socket per attached device with the thread
// that reads the kernel's commands from it, the attached devices with their descriptors,
// and the requests forwarded to servers and not yet answered.
//
// The USB/IP endpoint: each attach makes a socketpair; one end goes to the kernel in the
// attach line (the kernel takes its own reference, ours is closed after the write), the
// other is the device socket. Nothing listens and nothing has a name, so no other process
// can take, reach or flood the endpoint.
//
// Threads and what they own:
//  - main thread: start, stop, handleSetDebugLevel, destruction;
//  - one receive thread per device socket (usbipRxThreadRoutine), started by the attach:
//    the only reader of its socket; turns commands into transfer messages and sends them
//    to the server itself (ConnectionManager::sendMsgToConnection); answers SET_ADDRESS,
//    unlinks and requests that cannot be forwarded itself;
//  - the driver thread (driverTxThreadRoutine): the driver queue's one consumer; attaches
//    and detaches, and drops the answers to cancels;
//  - the connections' receive threads (finishTransferAnswer -> translateToUSBIP): write
//    the reply to each transfer answer they read, so a device's replies reach the kernel
//    in the order its server sent them;
//  - the drain thread (ReplyDrainer, started and stopped with the driver): writes the
//    backlogs of device sockets whose kernel side was slow to read, and detaches the
//    device that keeps the most when all backlogs together pass their bound.
//
// Every thread is made through ThreadStart: a start without its threads fails (nothing
// left running), and an attach whose receive thread cannot be made gives the port back
// and asks the server to unbind, as any failed attach does.
//
// Device sockets are shared objects (DeviceSocket): a pending request and the thread that
// reads it hold the object, never a bare descriptor number. Every write to a device
// socket holds that socket's writeMutex and never blocks: a reply the socket cannot take
// at once waits in the socket's bounded backlog, written by the drain thread (ReplyDrainer)
// as the kernel reads again; a device whose backlog overflows is detached, and so is the
// device that keeps the most once all backlogs together (BacklogLedger) pass their bound.
// So no lock is held across a wait for the kernel, memory kept for stalled devices stays
// bounded, and every way out ends in bounded time.
//
// Locks:
//  rxThreadsMutex        rxThreads
//  attachedDevicesMutex  attachedDevices and every AttachedDevice in it
//  pendingRequestsMutex  pendingRequests
//  DeviceSocket::writeMutex  writes to that socket and its backlog
// Order: a socket's writeMutex, then pendingRequestsMutex, attachedDevicesMutex, the drain
// thread's mutex, the ledger's mutex, or (detaching a device whose backlog overflowed)
// ClientDriver's devicesInUseMutex; attachedDevicesMutex, then ClientDriver's
// addressTableMutex. None is held while a thread is joined, nor while a message is
// forwarded.
#pragma once

#include "connection/MessageHeader.h"
#include "driver/BacklogLedger.h"
#include "driver/ClientDriver.h"
#include "driver/DeviceSocket.h"
#include "driver/ReplyDrainer.h"
#include "driver/UsbipCodec.h"
#include "driver/UsbipReplyBuilder.h"

#include <sys/socket.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct AttachedDevice {
    int vhciPort = -1;
    wxString serverName;                // for the release record
    std::vector<uint8_t> descriptors; // the bind answer's descriptor block as carried
    int configurationValue = 1;
    std::unordered_map<uint8_t, uint8_t> endpointTypes; // cache: endpoint address -> type
    std::weak_ptr<DeviceSocket> socket;
    // Set once its receive thread runs: until then a use of it is not done.
    bool served = false;
};

struct PendingRequest {
    UsbipHeader header;                 // the CMD_SUBMIT as the kernel sent it (host order)
    uint32_t deviceAddress = 0;         // the device's address on its server
    std::vector<uint8_t> isoDescriptors; // as received (network order); empty when not iso
    std::shared_ptr<DeviceSocket> socket;
};

class LinuxClientDriver : public ClientDriver {
public:
    explicit LinuxClientDriver(LocalApplication* app);
    ~LinuxClientDriver() override;

    bool start() override;
    void stop() override;
    void handleSetDebugLevel(wxThreadEvent& ev) override;

    // State for tests and reports.
    size_t liveDeviceThreads();
    size_t pendingRequestCount();
    bool isAttached(uint16_t connectionId, uint32_t address, int* vhciPort = nullptr);
    bool servesDevice(uint16_t connectionId, uint32_t address) override;
    int kernelMajor = 0;
    int kernelMinor = 0;
    // Bytes of replies a device's kernel side may leave unread before the device is
    // detached; for sockets made from then on.
    size_t replyBacklogLimit = DeviceSocket::kDefaultBacklogLimit;
    // All devices' backlogs together, with their bound.
    BacklogLedger& replyBacklogs() { return *backlogs; }

protected:
    // Starts the receive thread of a device socket (our end of the pair); owns `fd`. Null
    // (the socket closed) / false (with the system's reason) when no thread could be made.
    std::shared_ptr<DeviceSocket> startDeviceReceiver(int fd, uint64_t deviceKey = 0);
    bool startDeviceReceiver(const std::shared_ptr<DeviceSocket>& socket, std::string* failure = nullptr);
    void usbipRxThreadRoutine(std::shared_ptr<DeviceSocket> socket);
    void driverTxThreadRoutine();

    // One CMD_SUBMIT with what followed it; false when the socket is no longer usable.
    // `prepared`: the bulk/interrupt message the OUT data was read into, or null.
    bool translateCmdSubmitToQuillfathom(const uint8_t* outData, size_t outSize, const uint8_t* iso, size_t isoSize,
                                         const std::shared_ptr<DeviceSocket>& socket, const UsbipHeader& header,
                                         MessagePtr& prepared);
    void handleUnlink(const std::shared_ptr<DeviceSocket>& socket, const UsbipHeader& header);

    // Removes and returns the pending request of (device key, seqnum); null when none.
    std::unique_ptr<PendingRequest> takePendingRequest(uint64_t deviceKey, uint32_t seqnum);
    std::shared_ptr<DeviceSocket> pendingSocket(uint64_t deviceKey, uint32_t seqnum);
    void dropPendingRequestsOf(const DeviceSocket* socket);
    // Takes every pending request of a device and answers it with `status` (driver thread).
    void answerPendingRequestsOf(uint64_t deviceKey, int32_t status);

    // Driver-thread steps.
    void bindDevice(uint8_t* msg, uint16_t connectionId);
    bool usbip_vhci_attach_device(int port, int socket, uint32_t devid, uint32_t speed, uint32_t address);
    void handleDeviceUnbindAckMsg(uint8_t* msg, uint16_t connectionId);
    // `socketEnded`: the device's socket had ended before, so the kernel may have let the
    // port go by itself.
    bool usbip_vhci_detach_device(int port, bool socketEnded = false);
    void handleConnectionClosed(uint8_t* msg);
    void translateToUSBIP(MessagePtr& msg, uint16_t connectionId) override;
    int usbip_vhci_get_free_port(uint32_t speed);
    void logReleased(uint32_t address, const AttachedDevice& dev);

    // Writes a reply, or queues what the socket does not take at once (the caller holds
    // the socket's writeMutex); `answer` is the buffer the reply's data points into. False
    // when the socket failed or overflowed (the device is then being detached). `what`
    // names the reply in log texts.
    bool writeReply(const std::shared_ptr<DeviceSocket>& socket, UsbipReply&& reply, MessagePtr answer,
                    const char* what);
    // A status-only reply for a request that gets no answer from a server.
    bool answerLocally(const std::shared_ptr<DeviceSocket>& socket, const UsbipHeader& request, const uint8_t* iso,
                       size_t isoSize, int32_t status, const char* what);
    // A device whose kernel side left too many replies unread (`pastAll`: the most of all
    // devices when they together passed their bound; `held` what its backlog kept): told
    // once, detached here and unbound at its server. Its socket is already shut down.
    void detachStalledDevice(const DeviceSocket& socket, bool pastAll = false, size_t held = 0);
    // Takes the device out of attachedDevices (under attachedDevicesMutex); null when absent.
    std::unique_ptr<AttachedDevice> takeAttachedDevice(uint64_t key);
    // Shuts down the socket of a device that is being detached, if it still exists.
    static void endDeviceSocket(const AttachedDevice& dev);
    // Whether that socket has ended (shut down or failed, or already let go by all).
    static bool deviceSocketEnded(const AttachedDevice& dev);

    void postStopUsing(uint32_t address, uint16_t connectionId);

private:
    struct RxThread {
        std::thread thread;
        std::weak_ptr<DeviceSocket> socket;
        std::atomic<bool> done{false};
    };
    struct PendingKey {
        uint64_t deviceKey;
        uint32_t seqnum;
        bool operator==(const PendingKey& o) const { return deviceKey == o.deviceKey && seqnum == o.seqnum; }
    };
    struct PendingKeyHash {
        size_t operator()(const PendingKey& k) const
        {
            return std::hash<uint64_t>()(k.deviceKey * 0x9E3779B97F4A7C15ull ^ k.seqnum);
        }
    };

    void reapRxThreads(bool all);

    std::mutex rxThreadsMutex;
    std::list<RxThread> rxThreads;

    wxMutex attachedDevicesMutex;
    std::unordered_map<uint64_t, std::unique_ptr<AttachedDevice>> attachedDevices;

    std::mutex pendingRequestsMutex;
    std::unordered_map<PendingKey, std::unique_ptr<PendingRequest>, PendingKeyHash> pendingRequests;

    std::shared_ptr<BacklogLedger> backlogs = std::make_shared<BacklogLedger>();
    ReplyDrainer drainer;
};
