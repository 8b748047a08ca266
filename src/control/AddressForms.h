// AddressForms: the text forms of device and server addresses that commands accept and
// reports print. Pure functions over text and a small snapshot of the server table; no
// lock, thread or event inside, so any thread may call them.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

class AddressForms {
public:
    static constexpr int32_t kDefaultPort = 17602;

    // One server as the device address form names it.
    struct ServerName {
        uint16_t connectionId = 0;
        wxString hostname;
    };

    // "host.address" (split at the last dot, host matched ignoring case against
    // `servers` in their order) or the decimal 64-bit key (connection id * 2^32 +
    // address). False when the text does not parse or no server has that host name.
    static bool parseAddress(const wxString& text, const std::vector<ServerName>& servers,
                             uint32_t& address, uint16_t& connectionId);

    // The text before and after the last ':'. Without a ':' both are empty and hasColon
    // is false; what that and a bad port mean is each caller's own.
    struct HostPortText {
        wxString host, port;
        bool hasColon = false;
    };
    static HostPortText splitAtLastColon(const wxString& text);

    // host, host:port, [v6] or [v6]:port; a bare IPv6 address is taken whole. Never fails;
    // the port is the decimal value of its text (0 when it has no digits), else 17602.
    static void parseHostPort(const wxString& text, wxString& host, int32_t& port);

    // parseHostPort for a server to connect to, which must have a host and, when a port
    // is written, a whole number in 1-65535 ("host:", "host:80x" and "host:99999" fail).
    enum class ServerAddressFault { None, NoHost, BadPort };
    static ServerAddressFault parseServerAddress(const wxString& text, wxString& host, int32_t& port);

    // 21 to 29 characters, no ':' and no '.', exactly one '-'.
    static bool isWaypostAddress(const wxString& text);

    // The printed form: "host.address", or the decimal key when the host name is empty.
    static wxString format(const wxString& hostname, uint16_t connectionId, uint32_t address);

    // Leading white space and a sign, then the digits that follow; 0 without digits and
    // whatever follows the digits ignored (what the standard string-to-long gives).
    static long decimalValue(const wxString& text);

    // A complete decimal number: leading blanks and a sign, at least one digit, nothing
    // after the digits, within 64 bits.
    static bool wholeNumber(const wxString& text, long long& value);

    // Trims the blanks the command channel treats as white space (" \t\n\r\v\f").
    static wxString trimmed(const wxString& text);
};
