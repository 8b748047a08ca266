// AddressTable: the local device ids (4 to 254) that name remote devices towards the
// kernel (the USB/IP devid). Slot i holds the device key (connection id << 32 | device
// address) whose id is i, or 0 when free; slots 0-3 are never used.
//
// No lock of its own: the owner (ClientDriver) holds its addressTableMutex around every
// call. Not thread-safe by itself.
#pragma once

#include <cstddef>
#include <cstdint>

class AddressTable {
public:
    static constexpr unsigned kFirstId = 4;
    static constexpr unsigned kLastId = 254;
    static constexpr const char* kFullText = "Internal error, out of addresses!";

    static uint64_t deviceKey(uint16_t connectionId, uint32_t address)
    {
        return (uint64_t(connectionId) << 32) | address;
    }
    static uint16_t connectionOf(uint64_t key) { return uint16_t(key >> 32); }
    static uint32_t addressOf(uint64_t key) { return uint32_t(key); }

    // The id of the device, allocating the lowest free slot when it has none. 0 when all
    // 251 slots belong to other devices (the caller logs kFullText) or for connection 0
    // address 0, which is no device.
    uint8_t compressAddress(uint16_t connectionId, uint32_t address);
    // The id the device already has, or 0; allocates nothing.
    uint8_t findId(uint16_t connectionId, uint32_t address) const;
    // The device key of an id; 0 for a free slot or an id outside 4-254.
    uint64_t keyOf(uint32_t id) const;
    // Frees every slot of that connection (exactly its own); returns how many.
    size_t releaseConnection(uint16_t connectionId);
    // Frees the slot of one device; false when it had none.
    bool releaseDevice(uint16_t connectionId, uint32_t address);
    size_t usedCount() const;

private:
    uint64_t slots[kLastId + 1] = {};
};
