// InfoReports: the plain-text reports of one server and one device, built from copies of
// their records. Pure functions: the caller reads the table under its lock and passes
// what the report needs.
#pragma once

#include <wx/string.h>

#include <cstdint>

class ConnectionEvent;
class DeviceEvent;

class InfoReports {
public:
    // SERVER INFO. `peerInfo` is the certificate text (used only for TLS servers), `ip` the
    // server's address text, `now` the current time in seconds.
    static wxString serverInfo(const ConnectionEvent& server, const wxString& peerInfo, const wxString& ip,
                               int64_t now);
    // DEVICE INFO of `device`, reported by `server`.
    static wxString deviceInfo(const ConnectionEvent& server, const DeviceEvent& device);
};
