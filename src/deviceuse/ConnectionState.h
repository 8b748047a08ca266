// PLACEHOLDER on the control branch, with the fields the command channel reads; the
// device-use branch owns the real class and replaces this file at merge.
//
// ConnectionState: one server of the server and device table. Owned by
// LocalApplication::connectionStates; read and written on the main thread under
// LocalApplication::dataMutex only.
#pragma once

#include "records/ConnectionEvent.h"
#include "records/DeviceEvent.h"

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

class ConnectionState : public wxObject {
public:
    ConnectionState() = default;
    ~ConnectionState() override;

    std::unique_ptr<ConnectionEvent> connectionEvent;
    std::list<DeviceEvent> devices;
    std::unordered_map<uint32_t, wxString> comPortNames;
};
