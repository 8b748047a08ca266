// HubDeviceModel: what the simulated hub knows about each of its USB devices beyond the
// device record: the speed and descriptor block sent in a bind answer, the device's
// name, an optional device password, and statuses forced by a test. One entry per
// device address; an address never configured gets the defaults (a simple high-speed
// bulk device, no password). Data paths for transfers read the same entries.
//
// Threads: any; `mutex` guards every entry. It is never held while another lock is taken.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hub {

// Bind answer layout: i32 status, u8 speed, the descriptor block in a fixed field, then
// the device's name with its NUL.
constexpr size_t kBindDescriptorField = 65553;

struct BindProfile {
    uint8_t speed = 2;                   // 0 low, 1 full, 2 high, 3 SuperSpeed
    std::vector<uint8_t> descriptors;    // device descriptor, then configuration descriptors
    std::string name = "hubsim Loopback";
    std::string password;                // "" needs none
    bool forceBindStatus = false;
    int32_t bindStatus = 1;              // sent instead of deciding, when forced
    bool forceUnbindStatus = false;
    int32_t unbindStatus = 0;
    bool answerUnbind = true;            // false: an unbind is logged and never answered
    bool sendRecord = true;              // false: a successful bind is never confirmed by
                                         // the device's record (a hub that never answers)
};

class DeviceModel {
public:
    // The descriptors of the default device: one configuration, one vendor-specific
    // interface with a bulk IN (0x81) and a bulk OUT (0x02) endpoint of 512 bytes.
    static std::vector<uint8_t> defaultDescriptors(uint16_t vendorId, uint16_t productId);

    // Applies "key=value" settings to one address: speed, descriptors (hex), name,
    // password, bindstatus, unbindstatus ("" or "auto" clears a forced status; "none"
    // leaves an unbind unanswered), record (0: no device record follows a successful bind).
    bool configure(uint32_t address, const std::vector<std::pair<std::string, std::string>>& settings,
                   std::string& why);
    // A copy of the device's entry (the defaults for an unknown address).
    BindProfile device(uint32_t address, uint16_t vendorId = 0x1d6b, uint16_t productId = 0x0104);

    // The payload of a bind answer with `status`; only the status for a failure.
    static std::vector<uint8_t> bindAnswer(const BindProfile& d, int32_t status);

private:
    std::mutex mutex;
    std::map<uint32_t, BindProfile> devices;
};

// The 32 lowercase hex digits of the MD5 digest of `text`.
std::string md5Hex(const std::string& text);

}  // namespace hub
