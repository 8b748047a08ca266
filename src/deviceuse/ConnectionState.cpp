/*
 * Keeps one server's device list in step with its device records. applyDeviceRecord matches on
 * address and connection id to update, add or remove an entry. It also records in goneDevices,
 * capped at kMaxGone, which devices vanished while this client used them; findDevice and
 * goneWhileOurs read that state.
 */
#include "deviceuse/ConnectionState.h"

#include <algorithm>

ConnectionState::~ConnectionState()
{
    connectionEvent.reset();
    devices.clear();
    comPortNames.clear();
}

DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId)
{
    for (DeviceEvent& d : devices)
        if (d.address == address && d.connectionId == connectionId)
            return &d;
    return nullptr;
}

bool ConnectionState::goneWhileOurs(uint32_t address) const
{
    return std::find(goneDevices.begin(), goneDevices.end(), address) != goneDevices.end();
}

void ConnectionState::applyDeviceRecord(const DeviceEvent& record)
{
    // Any record for the address clears its gone mark first, so a removal puts the mark back only
    // when this client held the device.
    auto gone = std::find(goneDevices.begin(), goneDevices.end(), record.address);
    if (gone != goneDevices.end())
        goneDevices.erase(gone);
    bool found = false;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (it->address != record.address || it->connectionId != record.connectionId)
            continue;
        found = true;
        if (record.isRemoved()) {
            if (it->isInUseByThisClient()) {
                // At the cap the oldest address is dropped: with 64 held, a 65th evicts the first.
                if (goneDevices.size() >= kMaxGone)
                    goneDevices.pop_front();
                goneDevices.push_back(it->address);
            }
            comPortNames.erase(it->address);
            devices.erase(it);
        } else {
            *it = record;
        }
        break;
    }
    // A removal for a device that is not stored changes nothing in the list.
    if (!found && !record.isRemoved())
        devices.push_front(record);
    if (record.isPresent() && !record.isInUse())
        comPortNames.erase(record.address);
}
