/*
 * Maps device keys to ids by linear scans over slots 4 to 254: compressAddress reuses or
 * allocates, findId and keyOf only read, and the release calls zero slots for reuse.
 */
#include "driver/AddressTable.h"

uint8_t AddressTable::compressAddress(uint16_t connectionId, uint32_t address)
{
    const uint64_t key = deviceKey(connectionId, address);
    // Key 0 is the free-slot marker, so connection 0 address 0 never gets an id.
    if (key == 0)
        return 0;
    unsigned freeSlot = 0;
    for (unsigned i = kFirstId; i <= kLastId; ++i) {
        if (slots[i] == key)
            return uint8_t(i);
        // The scan goes on past a free slot so that an id the device already holds wins; freeSlot
        // keeps the lowest free one.
        if (slots[i] == 0 && freeSlot == 0)
            freeSlot = i;
    }
    if (freeSlot == 0)
        return 0;
    slots[freeSlot] = key;
    return uint8_t(freeSlot);
}

uint8_t AddressTable::findId(uint16_t connectionId, uint32_t address) const
{
    const uint64_t key = deviceKey(connectionId, address);
    if (key == 0)
        return 0;
    for (unsigned i = kFirstId; i <= kLastId; ++i)
        if (slots[i] == key)
            return uint8_t(i);
    return 0;
}

uint64_t AddressTable::keyOf(uint32_t id) const
{
    if (id < kFirstId || id > kLastId)
        return 0;
    return slots[id];
}

size_t AddressTable::releaseConnection(uint16_t connectionId)
{
    size_t n = 0;
    for (unsigned i = kFirstId; i <= kLastId; ++i) {
        // The zero check skips free slots, whose key would otherwise match connection 0.
        if (slots[i] != 0 && connectionOf(slots[i]) == connectionId) {
            slots[i] = 0;
            ++n;
        }
    }
    return n;
}

bool AddressTable::releaseDevice(uint16_t connectionId, uint32_t address)
{
    const uint8_t id = findId(connectionId, address);
    if (id == 0)
        return false;
    slots[id] = 0;
    return true;
}

size_t AddressTable::usedCount() const
{
    size_t n = 0;
    for (unsigned i = kFirstId; i <= kLastId; ++i)
        n += slots[i] != 0;
    return n;
}
