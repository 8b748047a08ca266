/*
 * Builds the plain-text server and device reports as lines of "LABEL: value" from records the
 * caller passes in, reading no shared state. serverInfo takes the certificate text, address text
 * and current time from its caller. deviceInfo formats the device address through AddressForms
 * from the server's hostname and connection id.
 */
#include "control/InfoReports.h"

#include "control/AddressForms.h"
#include "records/ConnectionEvent.h"
#include "records/DeviceEvent.h"

#include <arpa/inet.h>

wxString InfoReports::serverInfo(const ConnectionEvent& c, const wxString& peerInfo, const wxString& ip,
                                 int64_t now)
{
    wxString text;
    text << wxString::Format("NAME: %s\n", c.serverName);
    text << wxString::Format("VERSION: %d.%d.%d\n", c.serverMajor, c.serverMinor, c.serverRevision);
    // The suffix goes on whichever state line is chosen below.
    const char* error = c.error ? " (error)" : "";
    // Any state other than connected or connecting is reported as logged in.
    if (c.state == ConnectionEvent::StateConnected)
        text << wxString::Format("STATE: Connected%s\n", error);
    else if (c.state == ConnectionEvent::StateConnecting)
        text << wxString::Format("STATE: Connecting%s\n", error);
    else
        text << wxString::Format("STATE: Logged in%s\n", error);
    wxString secure = c.secure ? wxString::Format(" (%s)", peerInfo) : wxString();
    text << wxString::Format("ADDRESS: %s%s (%s)\n", c.host, secure, ip);
    text << wxString::Format("PORT: %d\n", c.port);
    // A connectedTime of 0 leaves the value empty; otherwise, for example, now 1100 and
    // connectedTime 1000 give "100 sec".
    wxString connectedFor = c.connectedTime != 0 ? wxString::Format("%ld sec", long(now - c.connectedTime)) : wxString();
    text << wxString::Format("CONNECTED FOR: %s\n", connectedFor);
    text << wxString::Format("CONNECTION ID: %u\n", unsigned(c.connectionId));
    text << wxString::Format("INTERFACE: %s\n", c.interfaceName);
    // Like the connected time, the serial stays empty until connectedTime is set.
    text << wxString::Format("SERIAL NUMBER: %s\n", c.connectedTime != 0 ? c.serverSerial : wxString());
    return text;
}

wxString InfoReports::deviceInfo(const ConnectionEvent& server, const DeviceEvent& d)
{
    wxString text;
    text << wxString::Format("ADDRESS: %s\n", AddressForms::format(server.hostname, server.connectionId, d.address));
    text << wxString::Format("VENDOR: %s\n", d.vendor);
    // Zero-padded to four hex digits, so 0x1a2 prints as "0x01a2".
    text << wxString::Format("VENDOR ID: 0x%04x\n", unsigned(d.idVendor));
    text << wxString::Format("PRODUCT: %s\n", d.product);
    text << wxString::Format("PRODUCT ID: 0x%04x\n", unsigned(d.idProduct));
    if (!d.deviceSerial.empty())
        text << wxString::Format("SERIAL: %s\n", d.deviceSerial);
    if (!d.nickname.empty())
        text << wxString::Format("NICKNAME: %s\n", d.nickname);
    text << "IN USE BY: ";
    // The checks run in order: no client, then this connection's own binding, then hidden client
    // info, and only then the client's address.
    if (d.clientId.empty()) {
        text << "NO ONE\n";
    } else if (d.connectionUUID == d.boundConnectionUUID) {
        text << "YOU\n";
    } else if (d.hideClientInfo) {
        text << "SOMEONE";
    } else {
        char buf[64] = {};
        // An IPv4 address of all zero bytes means the IPv6 field is printed instead; the 64-byte
        // buffer holds any textual IPv6 address.
        bool v4 = d.boundConnectionIp != std::array<uint8_t, 4>{};
        if (v4)
            inet_ntop(AF_INET, d.boundConnectionIp.data(), buf, sizeof buf);
        else
            inet_ntop(AF_INET6, d.boundConnectionIp6.data(), buf, sizeof buf);
        wxString hostPart = d.boundClientHostname.empty() ? wxString()
                                                          : wxString::Format(" (%s)", d.boundClientHostname);
        text << wxString::Format("%s AT %s%s\n", d.clientId, wxString::FromUTF8(buf), hostPart);
    }
    return text;
}
