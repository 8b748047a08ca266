/*
 * Builds two reports from the server table: a plain device list and an XML state document. Both
 * walk the servers in the given order and skip entries without a connection event. For each device
 * they derive the auto-use mark or level by reading rule keys through the caller's readSetting.
 * The XML path builds elements with connectionElement and deviceElement, adds ip, comPortName and
 * autoUse, and prints the result. Attribute values go through small put helpers that render
 * numbers, booleans, base64 byte arrays and UTF-8 text.
 */
#include "deviceuse/DeviceReports.h"

#include "control/AddressForms.h"
#include "deviceuse/ConnectionState.h"
#include "deviceuse/DeviceUseKeys.h"
#include "records/ConnectionEvent.h"
#include "records/DeviceEvent.h"

#include <arpa/inet.h>
#include <tinyxml2.h>
#include <wx/base64.h>

#include <array>
#include <cstdio>
#include <ctime>

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// A missing key and any value other than exactly "1" (such as "true" or " 1") count as off.
bool ruleOn(const DeviceReports::SettingReader& readSetting, const wxString& key)
{
    wxString value;
    return readSetting(key, value) && value == "1";
}

// The user's address as the in-use text shows it: IPv4 when one was given, else IPv6.
wxString boundAddressText(const DeviceEvent& d)
{
    // 64 bytes exceed the longest IPv6 text that inet_ntop writes (46 bytes with the terminator).
    char buf[64] = {};
    // An all-zero IPv4 array counts as not given; the IPv6 bytes are then printed, so a device
    // with neither address shows "::".
    const bool v4 = d.boundConnectionIp != std::array<uint8_t, 4>{};
    const char* text = v4 ? inet_ntop(AF_INET, d.boundConnectionIp.data(), buf, sizeof buf)
                          : inet_ntop(AF_INET6, d.boundConnectionIp6.data(), buf, sizeof buf);
    // inet_ntop returns null on failure, which yields an empty text.
    return text ? wxString::FromUTF8(text) : wxString();
}

wxString inUseText(const DeviceEvent& d)
{
    if (d.clientId.empty())
        return wxString();
    if (d.connectionUUID == d.boundConnectionUUID)
        return "(In-use by you)";
    if (d.hideClientInfo)
        return "(In-use by someone)";
    return "(In-use by:" + d.clientId + " at " + boundAddressText(d) + ")";
}

// ---- XML values --------------------------------------------------------------------------

// wx turns a lone surrogate into bytes no strict UTF-8 reader takes; such a text, like one
// that does not convert at all, is written empty so the document stays well-formed UTF-8.
std::string utf8(const wxString& text)
{
    // A single surrogate or an out-of-range code empties the whole value, not just that character.
    for (wxUniChar c : text) {
        const wxUint32 v = c.GetValue();
        if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)
            return std::string();
    }
    const wxScopedCharBuffer b = text.utf8_str();
    // data() is null when the conversion fails.
    return b.data() ? std::string(b.data(), b.length()) : std::string();
}

void putText(XMLElement* e, const char* name, const wxString& value)
{
    e->SetAttribute(name, utf8(value).c_str());
}

void putUnsigned(XMLElement* e, const char* name, unsigned value)
{
    // 16 bytes hold any 32-bit number in decimal: at most 10 digits, or 11 characters with a minus
    // sign.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", value);
    e->SetAttribute(name, buf);
}

void putSigned(XMLElement* e, const char* name, int value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    e->SetAttribute(name, buf);
}

void putBool(XMLElement* e, const char* name, bool value)
{
    e->SetAttribute(name, value ? "true" : "false");
}

template <size_t N>
void putBase64(XMLElement* e, const char* name, const std::array<uint8_t, N>& bytes)
{
    // The whole fixed-size array is encoded, zero bytes included: 16 bytes give 24 characters, 4
    // bytes give 8.
    e->SetAttribute(name, wxBase64Encode(bytes.data(), N).utf8_str().data());
}

}  // namespace

// A server line gets "*" only when its server-level rule is on. A device line gets "*" when any of
// its five keys is on, including the server and All keys.
wxString DeviceReports::deviceListText(const std::vector<Server>& servers, const SettingReader& readSetting)
{
    wxString text;
    for (const Server& s : servers) {
        if (!s.state || !s.state->connectionEvent)
            continue;
        const ConnectionEvent& c = *s.state->connectionEvent;
        // The Server key is made of the server part alone, so the zero ids and address do not
        // affect the key read here.
        const DeviceUseKeys::RuleKeys serverKeys = DeviceUseKeys::ruleKeys(s.serverPart, 0, 0, 0);
        const char* serverMark = ruleOn(readSetting, serverKeys[DeviceUseKeys::Server]) ? "*" : "";
        // The hostname is shown when there is one; otherwise the host address.
        const wxString& host = c.hostname.empty() ? c.host : c.hostname;
        text << c.serverName << " (" << host << ":" << wxString::Format("%d", int(c.port)) << ") " << serverMark
             << "\n";

        for (const DeviceEvent& d : s.state->devices) {
            bool marked = false;
            for (const wxString& key : DeviceUseKeys::ruleKeys(s.serverPart, d.idProduct, d.idVendor, d.address))
                marked = marked || ruleOn(readSetting, key);
            auto com = s.state->comPortNames.find(d.address);
            // The COM port name appears only when the map holds the device's address.
            const wxString comText =
                com != s.state->comPortNames.end() ? "(" + com->second + ") " : wxString();
            const wxString& name = d.nickname.empty() ? d.product : d.nickname;
            text << "  " << (marked ? "*" : " ") << "--> " << comText << name << " ("
                 << AddressForms::format(c.hostname, c.connectionId, d.address) << ") " << inUseText(d) << "\n";
        }
    }
    return text;
}

// Rules are checked broadest first and the first that is on is returned: with both the Device and
// All rules on, the result is "all".
const char* DeviceReports::autoUseLevel(const wxString& serverPart, const DeviceEvent& d,
                                        const SettingReader& readSetting)
{
    using K = DeviceUseKeys;
    const K::RuleKeys keys = K::ruleKeys(serverPart, d.idProduct, d.idVendor, d.address);
    // Broadest first: the level reported is the one that would use the device anyway.
    static const std::pair<K::RuleLevel, const char*> order[] = {
        {K::All, "all"}, {K::Server, "server"}, {K::DevicePort, "devicePort"}, {K::Device, "device"}, {K::Port, "port"},
    };
    for (const auto& level : order)
        if (ruleOn(readSetting, keys[level.first]))
            return level.second;
    return "not-set";
}

// -1 yields an empty text before any conversion; a failed localtime_r or an empty strftime result
// also yields an empty text. The 19-character output fits easily in 64 bytes.
wxString DeviceReports::connectedTimeText(int64_t connectedTime)
{
    if (connectedTime == -1)
        return wxString();
    const time_t t = static_cast<time_t>(connectedTime);
    struct tm local {};
    char buf[64];
    if (!localtime_r(&t, &local) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        return wxString();
    return wxString::FromUTF8(buf);
}

// The attributes are set in a fixed order, and tinyxml2 prints them in that order.
XMLElement* DeviceReports::connectionElement(XMLDocument& doc, const ConnectionEvent& c)
{
    XMLElement* e = doc.NewElement("connection");
    putUnsigned(e, "connectionId", c.connectionId);
    putBool(e, "secure", c.secure);
    putUnsigned(e, "serverMajor", c.serverMajor);
    putUnsigned(e, "serverMinor", c.serverMinor);
    putUnsigned(e, "serverRevision", c.serverRevision);
    putBool(e, "remoteAdmin", c.remoteAdmin);
    putText(e, "serverName", c.serverName);
    putText(e, "interfaceName", c.interfaceName);
    putText(e, "hostname", c.hostname);
    putText(e, "serverSerial", c.serverSerial);
    // state and port are written signed, while connectionId and the version numbers are unsigned.
    putSigned(e, "state", c.state);
    putText(e, "connectedTime", connectedTimeText(c.connectedTime));
    putText(e, "host", c.host);
    putSigned(e, "port", c.port);
    putBool(e, "error", c.error);
    putBase64(e, "uuid", c.uuid);
    putBase64(e, "transportId", c.transportId);
    putBool(e, "waypostEnabled", c.waypostEnabled);
    putBool(e, "waypostAvailable", c.waypostAvailable);
    putBase64(e, "waypostId", c.waypostId);
    // The PIN is a secret: the attribute stays for readers that expect it, always empty.
    e->SetAttribute("waypostPin", "");
    // The byte as a signed 8-bit number widened to 32 bits, printed unsigned (255 gives 4294967295).
    putUnsigned(e, "waypostAuthorized", static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c.waypostAuthorized))));
    return e;
}

XMLElement* DeviceReports::deviceElement(XMLDocument& doc, const DeviceEvent& d)
{
    XMLElement* e = doc.NewElement("device");
    putText(e, "vendor", d.vendor);
    putText(e, "product", d.product);
    putUnsigned(e, "idVendor", d.idVendor);
    putUnsigned(e, "idProduct", d.idProduct);
    putUnsigned(e, "address", d.address);
    putUnsigned(e, "connectionId", d.connectionId);
    putUnsigned(e, "state", d.state);
    putText(e, "serverSerial", d.serverSerial);
    putText(e, "serverName", d.serverName);
    putText(e, "serverInterfaceName", d.serverInterfaceName);
    putText(e, "deviceSerial", d.deviceSerial);
    putBase64(e, "connectionUUID", d.connectionUUID);
    putBase64(e, "boundConnectionUUID", d.boundConnectionUUID);
    putBase64(e, "boundConnectionIp", d.boundConnectionIp);
    putBase64(e, "boundConnectionIp6", d.boundConnectionIp6);
    putText(e, "boundClientHostname", d.boundClientHostname);
    putText(e, "nickname", d.nickname);
    putText(e, "clientId", d.clientId);
    putUnsigned(e, "numConfigurations", d.numConfigurations);
    putUnsigned(e, "numInterfacesInFirstConfiguration", d.numInterfacesInFirstConfiguration);
    putUnsigned(e, "firstInterfaceClass", d.firstInterfaceClass);
    putUnsigned(e, "firstInterfaceSubClass", d.firstInterfaceSubClass);
    putUnsigned(e, "firstInterfaceProtocol", d.firstInterfaceProtocol);
    putBool(e, "hideClientInfo", d.hideClientInfo);
    return e;
}

// Each element is created by and owned by doc. The root is inserted first, and each server element
// is inserted before its children are added to it.
wxString DeviceReports::clientStateXml(const std::vector<Server>& servers, const SettingReader& readSetting)
{
    XMLDocument doc(true);
    XMLElement* root = doc.NewElement("state");
    doc.InsertEndChild(root);
    for (const Server& s : servers) {
        if (!s.state || !s.state->connectionEvent)
            continue;
        XMLElement* server = doc.NewElement("server");
        root->InsertEndChild(server);
        XMLElement* connection = connectionElement(doc, *s.state->connectionEvent);
        // ip is added after connectionElement returns, so it follows the connection's own
        // attributes.
        putText(connection, "ip", s.ip);
        server->InsertEndChild(connection);
        for (const DeviceEvent& d : s.state->devices) {
            XMLElement* device = deviceElement(doc, d);
            auto com = s.state->comPortNames.find(d.address);
            if (com != s.state->comPortNames.end())
                putText(device, "comPortName", com->second);
            // autoUse is the last attribute of each device.
            device->SetAttribute("autoUse", autoUseLevel(s.serverPart, d, readSetting));
            server->InsertEndChild(device);
        }
    }
    // A null file prints to memory; the false flag selects the normal, not compact, mode.
    tinyxml2::XMLPrinter printer(nullptr, false, 0);
    doc.Print(&printer);
    // CStrSize counts the terminating zero, hence the -1.
    return wxString::FromUTF8(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}
