#include "deviceuse/ConnectionState.h"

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

void ConnectionState::applyDeviceRecord(const DeviceEvent& record)
{
    bool found = false;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (it->address != record.address || it->connectionId != record.connectionId)
            continue;
        found = true;
        if (record.isRemoved()) {
            comPortNames.erase(it->address);
            devices.erase(it);
        } else {
            *it = record;
        }
        break;
    }
    if (!found && !record.isRemoved())
        devices.push_front(record);
    if (record.isPresent() && !record.isInUse())
        comPortNames.erase(record.address);
}
