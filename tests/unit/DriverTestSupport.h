// Test doubles for the USB device bridge: an application whose settings come from a map,
// a Linux driver whose way up to the servers is a recorded queue (no connection manager),
// a recorder for events the driver posts, and the kernel's side of a device socket.
// Shared by the unit tests and the test-bed tests.
#pragma once

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/WireBytes.h"
#include "driver/DriverMessages.h"
#include "driver/LinuxClientDriver.h"
#include "driver/UsbipCodec.h"
#include "records/QualifiedAddressPayload.h"

#include <wx/app.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace drivertest {

constexpr auto kDeadline = std::chrono::seconds(20);

// Settings from a map; everything else as the real application.
class TestApplication : public LocalApplication {
public:
    std::map<std::string, bool> bools;
    bool getConfigBool(const wxString& key, bool def) override
    {
        auto it = bools.find(std::string(key.utf8_str()));
        return it == bools.end() ? def : it->second;
    }
};

// The Linux driver with the connections replaced by a recorded queue: a connection id in
// `liveConnections` takes every message; the version table feeds the rewrites.
class TestLinuxDriver : public LinuxClientDriver {
public:
    using LinuxClientDriver::LinuxClientDriver;
    // The threads end before the members below go: they call sendToServer.
    ~TestLinuxDriver() override { stop(); }
    using ClientDriver::addDeviceInUse;
    using ClientDriver::removeDeviceInUse;
    using ClientDriver::releaseAddresses;
    using LinuxClientDriver::startDeviceReceiver;
    using ClientDriver::releaseDevicesInUse;
    using ClientDriver::takeRequestedUse;

    struct Sent {
        uint16_t connectionId;
        std::vector<uint8_t> bytes;
    };

    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Sent> sent;
    std::set<uint16_t> liveConnections;
    std::map<uint16_t, std::array<uint8_t, 3>> versions;

    // Waits for the next message a connection took; false at the deadline.
    bool nextSent(Sent& out)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cond.wait_for(lock, kDeadline, [&] { return !sent.empty(); }))
            return false;
        out = std::move(sent.front());
        sent.pop_front();
        return true;
    }
    size_t sentCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.size();
    }

protected:
    bool sendToServer(uint16_t connectionId, uint8_t* msg) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!liveConnections.count(connectionId))
            return false;
        sent.push_back({connectionId, std::vector<uint8_t>(msg, msg + MessageHeader::totalSize(msg))});
        MessageHeader::freeMessage(msg);
        cond.notify_all();
        return true;
    }
    bool readServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = versions.find(connectionId);
        if (it == versions.end())
            return false;
        major = it->second[0];
        minor = it->second[1];
        revision = it->second[2];
        return true;
    }
};

// Records the events of one id posted to the application object while in scope.
class EventRecorder {
public:
    explicit EventRecorder(int id) : id(id)
    {
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::onEvent, this, id);
    }
    ~EventRecorder() { wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::onEvent, this, id); }
    std::vector<wxThreadEvent> events;

    // Dispatches pending events until `count` of ours have arrived or the deadline.
    bool waitFor(size_t count)
    {
        auto end = std::chrono::steady_clock::now() + kDeadline;
        while (events.size() < count && std::chrono::steady_clock::now() < end) {
            wxTheApp->ProcessPendingEvents();
            if (events.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return events.size() >= count;
    }

private:
    void onEvent(wxThreadEvent& ev)
    {
        events.push_back(ev);
        ev.Skip();
    }
    int id;
};

// Polls `cond` until true or the deadline.
template <class Fn>
bool eventually(Fn cond)
{
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Bytes of a USB/IP CMD_SUBMIT followed by its OUT data.
inline std::vector<uint8_t> cmdSubmit(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                                      int32_t length, const uint8_t setup[8] = nullptr,
                                      const std::vector<uint8_t>& outData = {})
{
    UsbipHeader h;
    h.command = USBIP_CMD_SUBMIT;
    h.seqnum = seqnum;
    h.devid = devid;
    h.direction = direction;
    h.ep = ep;
    h.transferBufferLength = length;
    if (setup)
        memcpy(h.setup, setup, 8);
    std::vector<uint8_t> out(UsbipCodec::kHeaderSize);
    UsbipCodec::encodeHeader(h, out.data());
    out.insert(out.end(), outData.begin(), outData.end());
    return out;
}

inline std::vector<uint8_t> cmdUnlink(uint32_t seqnum, uint32_t devid, uint32_t unlinkSeqnum)
{
    UsbipHeader h;
    h.command = USBIP_CMD_UNLINK;
    h.seqnum = seqnum;
    h.devid = devid;
    h.unlinkSeqnum = unlinkSeqnum;
    std::vector<uint8_t> out(UsbipCodec::kHeaderSize);
    UsbipCodec::encodeHeader(h, out.data());
    return out;
}

// The answer a server gives to a control transfer: status, actual length, IN data.
inline uint8_t* ctrlAnswer(uint64_t requestId, uint32_t address, int32_t status, const std::vector<uint8_t>& data)
{
    uint8_t* m = MessageHeader::allocate(MSG_CTRL_TRANSFER_ACK, uint32_t(16 + data.size()));
    MessageHeader::setRequestId(m, requestId);
    MessageHeader::setAddress(m, address);
    uint8_t* p = MessageHeader::payload(m);
    WireBytes::putLe32(p + 8, uint32_t(status));
    WireBytes::putLe32(p + 12, uint32_t(data.size()));
    if (!data.empty())
        memcpy(p + 16, data.data(), data.size());
    return m;
}

// A bulk answer: result (>= 0 the actual length) and IN data.
inline uint8_t* bulkAnswer(uint64_t requestId, uint32_t address, int32_t result, const std::vector<uint8_t>& data)
{
    uint8_t* m = MessageHeader::allocate(MSG_BULK_INT_TRANSFER_ACK, uint32_t(4 + data.size()));
    MessageHeader::setRequestId(m, requestId);
    MessageHeader::setAddress(m, address);
    uint8_t* p = MessageHeader::payload(m);
    WireBytes::putLe32(p, uint32_t(result));
    if (!data.empty())
        memcpy(p + 4, data.data(), data.size());
    return m;
}

// A device descriptor and one configuration with a bulk IN (0x81) and OUT (0x02) endpoint.
inline std::vector<uint8_t> bulkDeviceDescriptors()
{
    std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    std::vector<uint8_t> config = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                                   9, 4, 0, 0, 2, 0xff, 0, 0, 0,
                                   7, 5, 0x81, 2, 0x00, 0x02, 0,
                                   7, 5, 0x02, 2, 0x00, 0x02, 0};
    d.insert(d.end(), config.begin(), config.end());
    return d;
}

// A MSG_BIND_ACK as a server builds it (status 1, speed byte, descriptor block, name).
inline uint8_t* bindAck(uint32_t address, uint8_t speed, const std::vector<uint8_t>& descriptors,
                        const std::string& name = "Test device")
{
    const uint32_t length = uint32_t(DriverMessages::kBindAckNameOffset + name.size() + 1);
    uint8_t* m = MessageHeader::allocate(MSG_BIND_ACK, length);
    MessageHeader::setAddress(m, address);
    uint8_t* p = MessageHeader::payload(m);
    WireBytes::putLe32(p, 1);
    p[4] = speed;
    memcpy(p + 5, descriptors.data(), std::min(descriptors.size(), DriverMessages::kDescriptorBlockSize));
    memcpy(p + DriverMessages::kBindAckNameOffset, name.c_str(), name.size() + 1);
    return m;
}

// Reads exactly `n` bytes with a deadline; false on end of stream, error or time-out.
inline bool readWithDeadline(int fd, uint8_t* buf, size_t n, int timeoutMs = 20000)
{
    size_t got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            continue;
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

inline bool sendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

} // namespace drivertest
