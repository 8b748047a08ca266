// The hub's answers to bind, password bind and unbind. A bind succeeds for a present
// device that nobody uses and that needs no password (or whose password digest
// matches); the answer carries the speed and descriptors of the device model, and the
// device's record follows, now in use by the binding client (its user, host name and
// address as its login and connection gave them). Statuses: 1 bound, -1
// refused (unknown, absent or already in use), -7 a password is needed, -8 the password
// was wrong; a test may force any status through the model (or leave an unbind
// unanswered), and keep the record that confirms a bind from being sent (record=0). A client whose connection ends leaves its
// devices free.
#include "HubSimulator.h"
#include "SimDevice.h"

#include <cstring>

namespace hub {

namespace {
const uint8_t kBind = 25, kUnbind = 35, kBindAck = 39, kUnbindAck = 7, kBindWithPassword = 66;
constexpr int32_t kBound = 1, kRefused = -1, kPasswordNeeded = -7, kPasswordWrong = -8;

// The record of a device nobody uses.
DeviceSpec freed(DeviceSpec spec)
{
    spec.flags &= uint8_t(~2u);
    memset(spec.boundUuid, 0, sizeof(spec.boundUuid));
    spec.clientId.clear();
    spec.boundHostname.clear();
    memset(spec.boundIp4, 0, sizeof(spec.boundIp4));
    return spec;
}
}  // namespace

bool HubSimulator::answerRequest(Client& c, const Message& m)
{
    switch (m.type) {
    case kBind:
        onBind(c, m, false);
        return true;
    case kBindWithPassword:
        onBind(c, m, true);
        return true;
    case kUnbind:
        onUnbind(c, m);
        return true;
    default:
        return false;
    }
}

void HubSimulator::onBind(Client& c, const Message& m, bool withPassword)
{
    DeviceSpec spec;
    bool known = false;
    uint8_t uuid[16];
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const DeviceSpec& d : devices)
            if (d.address == m.address) {
                spec = d;
                known = true;
            }
        memcpy(uuid, hello.uuid, sizeof(uuid));
    }
    BindProfile sim = model.device(m.address, spec.vendorId, spec.productId);
    // A simulated USB device at this address describes itself.
    if (std::shared_ptr<SimDevice> usb = findSimDevice(m.address)) {
        sim.speed = usb->speed();
        sim.descriptors = usb->descriptorBlock();
    }
    int32_t status;
    if (sim.forceBindStatus)
        status = sim.bindStatus;
    else if (!known || !(spec.flags & 1) || (spec.flags & 2))
        status = kRefused;
    else if (sim.password.empty())
        status = kBound;
    else if (!withPassword)
        status = kPasswordNeeded;
    else if (m.payload.size() >= 32 &&
             std::string(m.payload.begin(), m.payload.begin() + 32) == md5Hex(sim.password))
        status = kBound;
    else
        status = kPasswordWrong;

    log("BIND client=" + std::to_string(c.id) + " address=" + std::to_string(m.address) +
        " password=" + (withPassword ? "1" : "0") + " status=" + std::to_string(status));
    Message ack;
    ack.type = kBindAck;
    ack.address = m.address;
    ack.requestId = m.requestId;
    ack.payload = DeviceModel::bindAnswer(sim, status);
    sendTo(c, ack);
    if (status == kBound && known && sim.sendRecord) {
        spec.flags |= 3;
        memcpy(spec.boundUuid, uuid, sizeof(uuid));
        spec.clientId = c.user.empty() ? "client " + std::to_string(c.id) : c.user;
        spec.boundHostname = c.hostname;
        memcpy(spec.boundIp4, c.peerIp4, sizeof(spec.boundIp4));
        {
            std::lock_guard<std::mutex> lock(mutex);
            boundBy[spec.address] = c.id;
        }
        updateDevice(spec);
    }
}

void HubSimulator::onUnbind(Client& c, const Message& m)
{
    DeviceSpec spec;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const DeviceSpec& d : devices)
            if (d.address == m.address) {
                spec = d;
                known = true;
            }
    }
    const BindProfile sim = model.device(m.address, spec.vendorId, spec.productId);
    if (!sim.answerUnbind) {
        log("UNBIND client=" + std::to_string(c.id) + " address=" + std::to_string(m.address) + " status=none");
        return;
    }
    int32_t status;
    if (sim.forceUnbindStatus)
        status = sim.unbindStatus;
    else
        status = known && (spec.flags & 2) ? 0 : kRefused;
    log("UNBIND client=" + std::to_string(c.id) + " address=" + std::to_string(m.address) +
        " status=" + std::to_string(status));
    Message ack;
    ack.type = kUnbindAck;
    ack.address = m.address;
    ack.requestId = m.requestId;
    ack.payload.assign(4, 0);
    put32(ack.payload.data(), uint32_t(status));
    sendTo(c, ack);
    if (status >= 0 && known) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            boundBy.erase(spec.address);
        }
        updateDevice(freed(spec));
    }
}

void HubSimulator::releaseDevicesOf(int clientId)
{
    std::vector<DeviceSpec> held;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = boundBy.begin(); it != boundBy.end();) {
            if (it->second != clientId) {
                ++it;
                continue;
            }
            for (const DeviceSpec& d : devices)
                if (d.address == it->first && (d.flags & 2))
                    held.push_back(d);
            it = boundBy.erase(it);
        }
    }
    for (const DeviceSpec& d : held) {
        log("FREE client=" + std::to_string(clientId) + " address=" + std::to_string(d.address));
        updateDevice(freed(d));
    }
}

void HubSimulator::updateDevice(const DeviceSpec& d)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (DeviceSpec& old : devices)
            if (old.address == d.address)
                old = d;
    }
    Message m;
    m.type = 16;
    m.address = d.address;
    m.payload = buildDeviceInfo(d);
    for (auto& other : targets(0))
        sendTo(*other, m);
}

}  // namespace hub
