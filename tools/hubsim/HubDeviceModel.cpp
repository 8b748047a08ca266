/*
 * Holds one bind profile per device address behind `mutex` and turns a profile into a bind-answer
 * payload. configure edits a copy of an address's entry and stores it only when every setting is
 * accepted. device hands out copies, and builds a default descriptor block for addresses never
 * configured. bindAnswer and defaultDescriptors are static and touch no shared state. md5Hex is a
 * free helper that hex-encodes an MD5 digest.
 */
#include "HubDeviceModel.h"

#include "HubFrame.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <cstring>

namespace hub {

// The ids go in low byte first; apart from them, every call returns the same block.
std::vector<uint8_t> DeviceModel::defaultDescriptors(uint16_t vendorId, uint16_t productId)
{
    std::vector<uint8_t> d = {
        // device: USB 2.0, class per interface, 64-byte EP0, ids, bcdDevice 1.00, strings 1-3, 1 configuration
        18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(vendorId), uint8_t(vendorId >> 8), uint8_t(productId),
        uint8_t(productId >> 8), 0x00, 0x01, 1, 2, 3, 1,
        // configuration 1: total 32 bytes, 1 interface, bus powered, 100 mA
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,
        // interface 0: two endpoints, vendor specific
        9, 4, 0, 0, 2, 0xff, 0, 0, 0,
        // bulk IN 0x81 and bulk OUT 0x02, 512 bytes
        7, 5, 0x81, 2, 0x00, 0x02, 0,
        7, 5, 0x02, 2, 0x00, 0x02, 0,
    };
    return d;
}

bool DeviceModel::configure(uint32_t address, const std::vector<std::pair<std::string, std::string>>& settings,
                            std::string& why)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = devices.find(address);
    // Settings are applied to a copy of the stored entry, or of a fresh default one, and written
    // back only after all of them pass, so a rejected command leaves the entry as it was.
    BindProfile d = it != devices.end() ? it->second : BindProfile();
    if (d.descriptors.empty())
        d.descriptors = defaultDescriptors(0x1d6b, 0x0104);
    try {
        for (const auto& [k, v] : settings) {
            if (k == "speed") {
                // Base 0 accepts "0x" hex; the cast keeps only the low byte of the parsed number.
                d.speed = uint8_t(std::stoul(v, nullptr, 0));
            } else if (k == "descriptors") {
                std::vector<uint8_t> b;
                if (!parseHex(v, b) || b.size() > kBindDescriptorField) {
                    why = "bad descriptors";
                    return false;
                }
                d.descriptors = b;
            } else if (k == "name") {
                d.name = v;
            } else if (k == "password") {
                d.password = v;
            } else if (k == "record") {
                if (v != "0" && v != "1") {
                    why = "record is 0 or 1";
                    return false;
                }
                d.sendRecord = v == "1";
            } else if (k == "unbindstatus" && v == "none") {
                d.answerUnbind = false;
            } else if (k == "bindstatus" || k == "unbindstatus") {
                // "" or "auto" clears the forced status and stores 0; any other value goes through
                // stol with base 0 ("-1" or "0x10"), and a value that does not parse reaches the
                // catch as "bad number".
                const bool force = !(v.empty() || v == "auto");
                const int32_t status = force ? int32_t(std::stol(v, nullptr, 0)) : 0;
                if (k == "bindstatus") {
                    d.forceBindStatus = force;
                    d.bindStatus = status;
                } else {
                    d.forceUnbindStatus = force;
                    d.unbindStatus = status;
                    d.answerUnbind = true;
                }
            } else {
                why = "unknown bind key " + k;
                return false;
            }
        }
    } catch (...) {
        why = "bad number";
        return false;
    }
    devices[address] = d;
    return true;
}

BindProfile DeviceModel::device(uint32_t address, uint16_t vendorId, uint16_t productId)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = devices.find(address);
    if (it != devices.end())
        return it->second;
    // An unknown address gets a profile built from the caller's ids; it is returned but not
    // stored.
    BindProfile d;
    d.descriptors = defaultDescriptors(vendorId, productId);
    return d;
}

std::vector<uint8_t> DeviceModel::bindAnswer(const BindProfile& d, int32_t status)
{
    if (status != 1) {
        std::vector<uint8_t> p(4);
        put32(p.data(), uint32_t(status));
        return p;
    }
    // The success layout is zero-filled, so a short descriptor block is padded and the name ends
    // with the final zero byte. With the default 15-character name, the payload is 4+1+65553+15+1
    // = 65574 bytes. A longer descriptor block is cut to fit the field.
    std::vector<uint8_t> p(4 + 1 + kBindDescriptorField + d.name.size() + 1, 0);
    put32(p.data(), uint32_t(status));
    p[4] = d.speed;
    memcpy(&p[5], d.descriptors.data(), std::min(d.descriptors.size(), kBindDescriptorField));
    memcpy(&p[5 + kBindDescriptorField], d.name.data(), d.name.size());
    return p;
}

std::string md5Hex(const std::string& text)
{
    unsigned char digest[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 16-byte digest becomes 32 hex digits.
    return hex(digest, sizeof(digest));
}

}  // namespace hub
