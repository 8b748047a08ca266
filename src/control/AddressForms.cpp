#include "control/AddressForms.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kBlanks = " \t\n\r\v\f";

// The C text of `text` for strto*: null when empty or when an embedded NUL would hide
// the rest of the text.
const char* wholeText(const wxScopedCharBuffer& utf8)
{
    const char* begin = utf8.data();
    if (!begin || !*begin || strlen(begin) != utf8.length())
        return nullptr;
    return begin;
}

// strto* consumed [begin, end): at least one digit, and nothing left after it. ("+",
// "-", " " alone give end > begin without a digit.)
bool completeNumber(const char* begin, const char* end)
{
    if (end == begin || *end != '\0')
        return false;
    for (const char* p = begin; p < end; ++p)
        if (*p >= '0' && *p <= '9')
            return true;
    return false;
}

// A complete unsigned decimal number as strtoull takes it: leading blanks and a sign are
// tolerated, at least one digit, nothing after the digits.
bool wholeUnsigned(const wxString& text, unsigned long long& value)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    const char* begin = wholeText(utf8);
    if (!begin)
        return false;
    char* end = nullptr;
    value = strtoull(begin, &end, 10);
    return completeNumber(begin, end);
}

// Where a port follows in trimmed host[:port] text: after the closing bracket, or after
// the only colon of the text; more colons without brackets are a bare IPv6 address.
bool hasPortPart(const wxString& t)
{
    size_t lastColon = t.rfind(':'), bracket = t.find(']');
    return lastColon != wxString::npos && (bracket != wxString::npos ? lastColon > bracket : t.find(':') == lastColon);
}

}  // namespace

wxString AddressForms::trimmed(const wxString& text)
{
    size_t first = text.find_first_not_of(kBlanks);
    if (first == wxString::npos)
        return wxString();
    size_t last = text.find_last_not_of(kBlanks);
    return text.Mid(first, last - first + 1);
}

long AddressForms::decimalValue(const wxString& text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    if (!utf8.data())
        return 0;
    return strtol(utf8.data(), nullptr, 10);
}

bool AddressForms::parseAddress(const wxString& text, const std::vector<ServerName>& servers,
                                uint32_t& address, uint16_t& connectionId)
{
    unsigned long long value = 0;
    size_t dot = text.rfind('.');
    if (dot == wxString::npos) {
        if (!wholeUnsigned(text, value))
            return false;
        address = static_cast<uint32_t>(value);
        connectionId = static_cast<uint16_t>(value >> 32);
        return true;
    }
    wxString host = text.Left(dot);
    if (!wholeUnsigned(text.Mid(dot + 1), value))
        return false;
    for (const ServerName& s : servers) {
        if (s.hostname.length() == host.length() && s.hostname.CmpNoCase(host) == 0) {
            address = static_cast<uint32_t>(value);
            connectionId = s.connectionId;
            return true;
        }
    }
    return false;
}

AddressForms::HostPortText AddressForms::splitAtLastColon(const wxString& text)
{
    HostPortText s;
    size_t colon = text.rfind(':');
    if (colon == wxString::npos)
        return s;
    s.host = text.Left(colon);
    s.port = text.Mid(colon + 1);
    s.hasColon = true;
    return s;
}

void AddressForms::parseHostPort(const wxString& text, wxString& host, int32_t& port)
{
    wxString t = trimmed(text);
    bool hasPort = hasPortPart(t);
    HostPortText s = splitAtLastColon(t);
    host = hasPort ? s.host : t;
    port = hasPort ? static_cast<int32_t>(decimalValue(s.port)) : kDefaultPort;
}

AddressForms::ServerAddressFault AddressForms::parseServerAddress(const wxString& text, wxString& host, int32_t& port)
{
    parseHostPort(text, host, port);
    if (host.empty())
        return ServerAddressFault::NoHost;
    wxString t = trimmed(text);
    unsigned long long value = 0;
    if (hasPortPart(t) && (!wholeUnsigned(splitAtLastColon(t).port, value) || value < 1 || value > 65535))
        return ServerAddressFault::BadPort;
    return ServerAddressFault::None;
}

bool AddressForms::wholeNumber(const wxString& text, long long& value)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    const char* begin = wholeText(utf8);
    if (!begin)
        return false;
    char* end = nullptr;
    errno = 0;
    value = strtoll(begin, &end, 10);
    return errno != ERANGE && completeNumber(begin, end);
}

bool AddressForms::isWaypostAddress(const wxString& text)
{
    size_t n = text.length();
    if (n < 21 || n > 29)
        return false;
    if (text.find(':') != wxString::npos || text.find('.') != wxString::npos)
        return false;
    return text.Freq('-') == 1;
}

wxString AddressForms::format(const wxString& hostname, uint16_t connectionId, uint32_t address)
{
    if (hostname.empty())
        return wxString::Format("%llu", (static_cast<unsigned long long>(connectionId) << 32) | address);
    // Reports cut the host name to its first 255 bytes.
    wxScopedCharBuffer utf8 = hostname.utf8_str();
    wxString host = utf8.length() > 255 ? wxString::FromUTF8(utf8.data(), 255) : hostname;
    if (host.empty() && !hostname.empty())
        host = hostname.Left(255);
    return wxString::Format("%s.%u", host, address);
}
