// UsbDescriptorWalker: reads a device's descriptor block (the 18-byte device descriptor,
// then its configuration descriptors, each wTotalLength long) and configuration
// descriptor answers: the type of an endpoint in a configuration, and the UAS interfaces
// of mass-storage devices.
//
// Pure, over caller-owned buffers; every walk stays inside the size it is given and inside
// each configuration's wTotalLength, and stops at a length of 0. Callable from any thread;
// the driver holds its attached-devices lock while it reads a device's block.
#pragma once

#include <cstddef>
#include <cstdint>

class UsbDescriptorWalker {
public:
    static constexpr size_t kDeviceDescriptorSize = 18;

    // Type of `endpointAddress` in the configuration whose bConfigurationValue is
    // `configurationValue`: bmAttributes & 3 of 1 gives 0 (isochronous), 2 gives 3 (bulk),
    // 0 or 3 give 1 (interrupt). -1 when no configuration matches or the endpoint is not
    // described there.
    static int endpointType(const uint8_t* block, size_t blockSize, int configurationValue, uint8_t endpointAddress);

    // True when a configuration in the block has an interface of class 8 (mass storage)
    // with protocol 0x62 (UAS).
    static bool hasUasInterface(const uint8_t* block, size_t blockSize);

    // In the IN data of a configuration-descriptor answer (`size` bytes, changed in
    // place): every interface of class 8 with protocol 0x62 gets protocol 0x50 (Bulk-Only
    // Transport). Returns how many were changed.
    static int rewriteUasToBulkOnly(uint8_t* data, size_t size);
};
