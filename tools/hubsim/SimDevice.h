// SimDevice: a simulated USB device behind the hub. It answers the transfer messages
// (control, bulk/interrupt, isochronous, clear-halt, cancel) with the answer messages the
// client expects, keeps real descriptors (served to GET_DESCRIPTOR and handed to the bind
// answer through speed() and descriptorBlock()), and can take a fixed service time per
// transfer. Subclasses give the descriptors and the data behaviour of their endpoints.
//
// Threads: handle() runs on the reader thread of the client that sent the message (any
// number at once); answers go out through the caller's AnswerFn, inline or, with a
// service time, from the device's own worker thread. `mutex_` guards all device state and
// the reused answer buffer; an AnswerFn is called with `mutex_` held (lock order: a
// device's mutex, then the hub client's write mutex), so it must not call back into the
// device. `queueMutex_` guards the service queue and is taken alone.
//
// SimDeviceTable: the hub's devices by address, guarded by its own mutex.
#pragma once

#include "HubFrame.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hub {

class HubSimulator;

// Message types of the transfer path (the shared numbering).
enum TransferType : uint8_t {
    kMsgCtrlTransfer = 13,
    kMsgCtrlTransferAck = 14,
    kMsgBulkIntTransfer = 18,
    kMsgBulkIntTransferAck = 19,
    kMsgClearHalt = 26,
    kMsgClearHaltAck = 27,
    kMsgCancelTransfer = 30,
    kMsgCancelTransferAck = 31,
    kMsgIsoTransfer = 36,
    kMsgIsoTransferAck = 37,
    kMsgIsoTransfer2 = 77,
};

// Receives one answer: an 8-byte frame prefix (uncompressed) and then the message.
using AnswerFn = std::function<void(const uint8_t* frame, size_t size)>;

constexpr int32_t kErrNoDevice = -19;   // -ENODEV
constexpr int32_t kErrInvalid = -22;    // -EINVAL
constexpr int32_t kErrPipe = -32;       // -EPIPE: a stall
constexpr int32_t kErrOverflow = -75;   // -EOVERFLOW
constexpr int32_t kErrReset = -104;     // -ECONNRESET: cancelled

struct SimDeviceConfig {
    uint32_t address = 1;
    uint8_t speed = 2;         // 0 low, 1 full, 2 high, 3 SuperSpeed (the bind answer's byte)
    uint32_t serviceUs = 0;    // time each transfer takes; 0 answers at once
    uint16_t vendorId = 0x1d6b, productId = 0x0104;
    std::string manufacturer = "hubsim", product = "Loopback", serial = "0001";
};

class SimDevice {
public:
    explicit SimDevice(const SimDeviceConfig& config);
    virtual ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    uint32_t address() const { return config_.address; }
    // For the bind answer: the speed byte and the descriptor block (device descriptor,
    // then every configuration descriptor with its interfaces and endpoints).
    uint8_t speed() const { return config_.speed; }
    const std::vector<uint8_t>& descriptorBlock() const { return descriptors_; }
    const SimDeviceConfig& config() const { return config_; }
    // For the device record: the first interface's class triple and the interface count.
    uint8_t interfaceClass() const;
    uint8_t interfaceSubClass() const;
    uint8_t interfaceProtocol() const;
    uint8_t interfaceCount() const;

    // Handles one transfer message of the types above; every request gets exactly one
    // answer (a cancel answers for itself; requests it cancels are answered with -104).
    void handle(const Message& m, AnswerFn answer);

    // Halts an endpoint (bulk and interrupt requests then fail with -32 until a
    // clear-halt for it).
    void halt(uint8_t endpoint);
    // Bulk and interrupt IN answers carry `bytes` of zeros after their data (counted in
    // the message's length, not in the result): a small result in a large message.
    void setInPadding(uint32_t bytes);
    // Ends the service thread; answers still queued are sent first.
    void stop();

    struct Stats {
        uint64_t requests = 0, bytesIn = 0, bytesOut = 0, cancels = 0, clearHalts = 0;
    };
    Stats stats() const;

    // An answer to `request` built without a device: every field zero but `status`
    // (for a hub that has no device at the request's address). Empty when the request's
    // type has no answer.
    static std::vector<uint8_t> errorAnswer(const Message& request, int32_t status);

protected:
    // What subclasses fill in, with `mutex_` held.
    struct ControlResult {
        int32_t status = 0;
        uint32_t actual = 0;  // IN bytes written to `in`
    };
    // Class and vendor requests and any standard request the base does not take. `in`
    // has room for wLength bytes. Returns false to stall.
    virtual bool otherControl(const uint8_t setup[8], const uint8_t* out, size_t outLen,
                              uint8_t* in, ControlResult& result);
    // A bulk or interrupt transfer. OUT: `data` holds `length` bytes. IN: write up to
    // `length` bytes to `in` and set `result` to the count; return false to park the
    // request until more data comes (see answerParked). Result < 0 is an error status.
    virtual bool bulk(uint8_t endpoint, const uint8_t* data, uint32_t length, uint8_t* in,
                      int32_t& result) = 0;
    // An isochronous packet: OUT `data` of `length`; IN fill up to `length` into `in`.
    // Returns the packet's actual length (or a negative status).
    virtual int32_t isoPacket(uint8_t endpoint, const uint8_t* data, uint32_t length,
                              uint8_t* in) = 0;
    // Called after an OUT on `endpoint` was taken: answers IN requests parked on the
    // endpoint pair while bulk() now gives them data.
    void answerParked(uint8_t inEndpoint);
    // halt() for subclasses that already hold `mutex_`.
    void haltLocked(uint8_t endpoint) { halted_[endpoint] = true; }

    // Descriptor builders for subclasses (the device descriptor is built from config_).
    void setDescriptors(const std::vector<uint8_t>& configuration);
    static void addEndpoint(std::vector<uint8_t>& cfg, uint8_t address, uint8_t attributes,
                            uint16_t maxPacket, uint8_t interval, bool superSpeed,
                            uint8_t maxBurst = 0);
    bool superSpeed() const { return config_.speed >= 3; }
    uint16_t bulkMaxPacket() const;

    mutable std::mutex mutex_;
    SimDeviceConfig config_;

private:
    struct Parked {
        uint64_t requestId;
        uint32_t address;
        uint8_t endpoint;
        uint32_t length;
        AnswerFn answer;
    };
    struct Queued {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> frame;
        AnswerFn answer;
    };

    void control(const Message& m, const AnswerFn& answer);
    void bulkTransfer(const Message& m, const AnswerFn& answer);
    void isoTransfer(const Message& m, const AnswerFn& answer);
    bool standardControl(const uint8_t setup[8], uint8_t* in, ControlResult& result);
    // Starts an answer of `payloadSize` bytes in `answer_`; returns its payload.
    uint8_t* beginAnswer(uint8_t type, uint64_t requestId, uint32_t address, size_t payloadSize);
    void finishAnswer(size_t payloadSize, const AnswerFn& answer);
    // finishAnswer for a bulk or interrupt IN answer whose result is already in place.
    void finishBulkIn(int32_t result, const AnswerFn& answer);
    void serviceLoop();
    std::vector<uint8_t> stringDescriptor(uint8_t index) const;
    std::vector<uint8_t> bosDescriptor() const;

    std::vector<uint8_t> descriptors_;
    std::vector<uint8_t> answer_;  // reused for every answer; only grows
    size_t answerSize_ = 0;
    std::map<uint8_t, bool> halted_;
    std::deque<Parked> parked_;
    uint8_t configuration_ = 0;
    uint32_t inPadding_ = 0;
    Stats stats_;

    std::mutex queueMutex_;
    std::condition_variable queueCond_;
    std::deque<Queued> queue_;
    std::vector<std::vector<uint8_t>> spare_;  // frames to reuse
    std::chrono::steady_clock::time_point lastDue_;
    bool stopping_ = false;
    std::thread worker_;
};

class SimDeviceTable {
public:
    std::shared_ptr<SimDevice> find(uint32_t address) const;
    // Replaces a device with the same address (the old one is stopped).
    void add(std::shared_ptr<SimDevice> device);
    bool remove(uint32_t address);
    std::vector<std::shared_ptr<SimDevice>> all() const;
    ~SimDeviceTable();

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<SimDevice>> devices_;
};

// Registers the transfer handlers, the device lookup and the "usbdev" command with the
// hub. `table` must outlive the hub's reader threads.
void installSimDevices(HubSimulator& sim, SimDeviceTable& table);

}  // namespace hub
