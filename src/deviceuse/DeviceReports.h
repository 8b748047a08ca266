// DeviceReports: the LIST body (one line per server, one per device) and the XML client
// state document, built from the server and device table.
//
// Pure functions: no lock, thread, event or setting inside. The caller (LocalApplication,
// main thread) holds dataMutex while these run, passes the table's entries in the table's
// own order and answers rule-key reads through `readSetting` (which takes the
// configuration mutex inside dataMutex). Nothing here keeps a pointer after returning.
//
// The texts are fixed English and never translated. Both reports stay free of secrets:
// no device password reaches them and the Waypost PIN is always written empty.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

class ConnectionEvent;
class ConnectionState;
class DeviceEvent;

class DeviceReports {
public:
    // One entry of the table as the reports see it.
    struct Server {
        const ConnectionState* state = nullptr;  // its connectionEvent is set
        wxString serverPart;                     // qualified server name of the rule keys
        wxString ip;                             // the server's address text ("" when unknown)
    };

    // Reads one setting as text; false when the key does not exist.
    using SettingReader = std::function<bool(const wxString& key, wxString& value)>;

    // The LIST body: "name (host:port) mark\n" per server, then
    // "  mark--> (com) name (address) in-use\n" per device (newest first). "" for no servers.
    static wxString deviceListText(const std::vector<Server>& servers, const SettingReader& readSetting);

    // The client state document: <state>, a <server> per entry holding one <connection>
    // and a <device> per device; no declaration; UTF-8 printed in tinyxml2's normal mode
    // and ending in one newline.
    static wxString clientStateXml(const std::vector<Server>& servers, const SettingReader& readSetting);

    // A new, not yet inserted <connection> element with every field of `connection` as an
    // attribute (the PIN always empty); the caller adds `ip` and inserts it.
    static tinyxml2::XMLElement* connectionElement(tinyxml2::XMLDocument& doc, const ConnectionEvent& connection);
    // A new, not yet inserted <device> element with every field of `device` as an
    // attribute; the caller adds `comPortName` and `autoUse` and inserts it.
    static tinyxml2::XMLElement* deviceElement(tinyxml2::XMLDocument& doc, const DeviceEvent& device);

    // The highest auto-use rule that is on for the device: "all", "server", "devicePort",
    // "device", "port", or "not-set". A rule is on only when its key holds exactly "1".
    static const char* autoUseLevel(const wxString& serverPart, const DeviceEvent& device,
                                    const SettingReader& readSetting);

    // `connectedTime` (seconds since 1970) in the local zone as "%Y-%m-%dT%H:%M:%S"; ""
    // for -1 (no clock reading) and for a value the C library cannot convert.
    static wxString connectedTimeText(int64_t connectedTime);
};
