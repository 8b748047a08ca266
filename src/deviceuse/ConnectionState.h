// ConnectionState: one server of the server and device table: the last connection record
// of its connection, the devices it reports (newest first) and the COM-port names given
// to some of them.
//
// Owned by LocalApplication::connectionStates. No lock of its own: every read and write
// happens on the main thread with LocalApplication::dataMutex held, and no pointer into
// it is kept after that lock is released.
#pragma once

#include "records/ConnectionEvent.h"
#include "records/DeviceEvent.h"

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <unordered_map>

class ConnectionState : public wxObject {
public:
    ConnectionState() = default;
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;
    ~ConnectionState() override;

    // The stored record of the device at `address` reported over `connectionId`, or null.
    DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);

    // Applies one device record: a state of 0 removes the device (and its COM-port name),
    // any other state overwrites the stored record in place or, for a new address, adds
    // it at the front. A present and free device loses its COM-port name. A device removed
    // while in use by this client is remembered as such until it is reported again.
    void applyDeviceRecord(const DeviceEvent& record);

    // The device at `address` was in use by this client when its server reported it gone.
    bool goneWhileOurs(uint32_t address) const;

    std::unique_ptr<ConnectionEvent> connectionEvent;
    std::list<DeviceEvent> devices;
    std::unordered_map<uint32_t, wxString> comPortNames;
    // Addresses of devices removed while in use by this client, oldest first; a server
    // that adds and removes devices without end cannot make it grow past kMaxGone.
    std::deque<uint32_t> goneDevices;
    static constexpr size_t kMaxGone = 64;
};
