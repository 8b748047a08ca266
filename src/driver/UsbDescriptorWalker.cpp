/*
 * Reads USB descriptor blocks through one shared walk that skips the device descriptor, steps
 * through each configuration by its wTotalLength, and hands every inner descriptor to a callback
 * that returns true to stop. endpointType and hasUasInterface are callbacks over that walk.
 * rewriteUasToBulkOnly instead scans one flat run of descriptors and edits the protocol byte in
 * place.
 */
#include "driver/UsbDescriptorWalker.h"

#include "connection/WireBytes.h"

namespace {

constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kTypeEndpoint = 5;
constexpr uint8_t kClassMassStorage = 8;
constexpr uint8_t kProtocolUas = 0x62;
constexpr uint8_t kProtocolBulkOnly = 0x50;

// Calls fn(descriptorPointer, descriptorLength) for each descriptor inside every
// configuration of the block; fn returns true to stop. Only configurations whose value is
// `wantedValue` are walked (-1: all).
template <class Fn>
bool forEachConfigurationDescriptor(const uint8_t* block, size_t size, int wantedValue, Fn fn)
{
    // Configurations start right after the device descriptor; the size >= 9 test keeps size - 9
    // from wrapping, since a configuration descriptor's fixed part is 9 bytes.
    size_t pos = UsbDescriptorWalker::kDeviceDescriptorSize;
    while (block && size >= 9 && pos <= size - 9) {
        const uint8_t* cfg = block + pos;
        const size_t total = WireBytes::le16(cfg + 2);
        // A wTotalLength of 0 would never advance pos, so the walk ends here instead of looping.
        if (total == 0)
            return false;
        // Clamps a configuration that claims more than remains: pos 18 and total 200 in a 100-byte
        // block give end 100.
        const size_t end = total > size - pos ? size : pos + total;
        if (wantedValue < 0 || cfg[5] == wantedValue) {
            // Inner descriptors begin after the configuration descriptor's own 9 bytes; each must
            // fit wholly before end or the walk of this configuration stops.
            size_t d = pos + 9;
            while (d + 2 <= end) {
                const uint8_t len = block[d];
                if (len == 0)
                    break;
                if (d + len > end)
                    break;
                if (fn(block + d, len))
                    return true;
                d += len;
            }
            if (wantedValue >= 0)
                return false; // only the matching configuration is searched
        }
        pos += total;
    }
    return false;
}

} // namespace

int UsbDescriptorWalker::endpointType(const uint8_t* block, size_t blockSize, int configurationValue,
                                      uint8_t endpointAddress)
{
    int type = -1;
    forEachConfigurationDescriptor(block, blockSize, configurationValue, [&](const uint8_t* d, uint8_t len) {
        if (len < 4 || d[1] != kTypeEndpoint || d[2] != endpointAddress)
            return false;
        // The low two bits of bmAttributes pick the transfer type; returning true stops the walk
        // at the first endpoint with this address.
        switch (d[3] & 3) {
        case 1: type = 0; break;
        case 2: type = 3; break;
        default: type = 1; break;
        }
        return true;
    });
    return type;
}

bool UsbDescriptorWalker::hasUasInterface(const uint8_t* block, size_t blockSize)
{
    return forEachConfigurationDescriptor(block, blockSize, -1, [](const uint8_t* d, uint8_t len) {
        return len >= 8 && d[1] == kTypeInterface && d[5] == kClassMassStorage && d[7] == kProtocolUas;
    });
}

int UsbDescriptorWalker::rewriteUasToBulkOnly(uint8_t* data, size_t size)
{
    int changed = 0;
    size_t pos = 0;
    // Reads descriptors back to back from offset 0, with no device or configuration header
    // skipped; pos + 1 < size keeps the type byte in range.
    while (data && pos + 1 < size) {
        const uint8_t len = data[pos];
        if (data[pos + 1] == kTypeInterface) {
            // The protocol byte sits at pos + 7, so an interface descriptor cut off before it ends
            // the scan.
            if (pos + 7 >= size)
                break;
            if (data[pos + 5] == kClassMassStorage && data[pos + 7] == kProtocolUas) {
                data[pos + 7] = kProtocolBulkOnly;
                ++changed;
            }
        }
        // A zero length is tested only after the interface check, so such a descriptor is still
        // examined once and then stops the loop rather than spinning on one offset.
        if (len == 0)
            break;
        pos += len;
    }
    return changed;
}
