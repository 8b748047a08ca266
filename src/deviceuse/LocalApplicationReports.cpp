// The text and XML reports of servers and devices: the table is read under dataMutex and
// handed to the pure report builders.
#include "app/LocalApplication.h"
#include "deviceuse/DeviceReports.h"

#include <vector>

namespace {

// The table's entries in its own order, with what the reports need beside each. The
// pointers are valid only while dataMutex stays held. With `withIp` each server's address
// is asked of the connection manager (its mutex nests inside dataMutex).
std::vector<DeviceReports::Server> snapshotLocked(LocalApplication& a, bool withIp)
{
    std::vector<DeviceReports::Server> servers;
    servers.reserve(a.connectionStates.size());
    for (const auto& entry : a.connectionStates) {
        const ConnectionState* state = entry.second.get();
        if (!state || !state->connectionEvent)
            continue;
        const ConnectionEvent& c = *state->connectionEvent;
        DeviceReports::Server s;
        s.state = state;
        s.serverPart = a.qualifiedServerName(c.serverName, c.serverSerial, c.interfaceName);
        if (withIp)
            s.ip = a.getConnectionIPAsString(c.connectionId);
        servers.push_back(s);
    }
    return servers;
}

DeviceReports::SettingReader settingReader(LocalApplication& a)
{
    return [&a](const wxString& key, wxString& value) { return a.readConfigString(key, value); };
}

}  // namespace

wxString LocalApplication::getDeviceListText()
{
    wxMutexLocker lock(dataMutex);
    return DeviceReports::deviceListText(snapshotLocked(*this, false), settingReader(*this));
}

wxString LocalApplication::getClientStateXml()
{
    wxMutexLocker lock(dataMutex);
    return DeviceReports::clientStateXml(snapshotLocked(*this, true), settingReader(*this));
}
