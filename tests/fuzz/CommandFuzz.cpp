// Fuzz entry for the command interpreter's parsing and the address forms. The input is a
// request as text (UTF-8, or Latin-1 when it is not UTF-8, so any byte becomes a
// character). The split fields put back together must give the trimmed request; a printed
// device address must parse back to the same device; host:port forms only ever cut the
// text they were given.
#include "control/AddressForms.h"
#include "control/CommandText.h"

#include <cstdlib>
#include <cstring>

namespace {

void require(bool ok)
{
    if (!ok)
        abort();
}

const wxString kBlanks = " \t\n\r\v\f";

bool isBlank(wxUniChar c)
{
    return kBlanks.find(c) != wxString::npos;
}

// Requests reach the interpreter as Unicode text: only code points that exist.
bool allValid(const wxString& text)
{
    for (wxUniChar c : text) {
        const wxUint32 v = c.GetValue();
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return false;
    }
    return true;
}

wxString textOf(const uint8_t* data, size_t size)
{
    const char* s = reinterpret_cast<const char*>(data);
    wxString text = wxString::FromUTF8(s, size);
    if ((text.empty() && size) || !allValid(text))
        text = wxString(s, wxConvISO8859_1, size);
    return text;
}

wxString joined(const wxArrayString& fields, size_t from)
{
    wxString out;
    for (size_t i = from; i < fields.size(); ++i)
        out += (i > from ? "," : "") + fields[i];
    return out;
}

void checkTrimmed(const wxString& text)
{
    const wxString t = AddressForms::trimmed(text);
    require(text.find(t) != wxString::npos);
    if (!t.empty())
        require(!isBlank(t[0]) && !isBlank(t.Last()));
    else
        for (wxUniChar c : text)
            require(isBlank(c));
    require(AddressForms::trimmed(t) == t);
}

void checkCommand(const wxString& request)
{
    const CommandText c = CommandText::parse(request);
    const wxString working = AddressForms::trimmed(request);
    const wxArrayString fields = CommandText::split(working);
    require(!fields.empty());
    require(c.fieldCount == int(fields.size()));
    // The fields put back together are the request (a comma at the very end adds no field).
    const wxString all = joined(fields, 0);
    require(all == working || all + "," == working);
    require(c.name == AddressForms::trimmed(fields[0]).Upper());
    require(c.field2 == (fields.size() > 1 ? fields[1] : wxString()));
    require(c.field3 == (fields.size() > 2 ? fields[2] : wxString()));
    require(c.field4 == (fields.size() > 3 ? fields[3] : wxString()));
    if (working.find(',') == wxString::npos) {
        require(c.afterFirstComma.empty() && c.afterSecondComma.empty());
        return;
    }
    require(fields[0] + "," + c.afterFirstComma == working);
    const wxString rest = joined(fields, 1);
    require(c.afterFirstComma == rest || c.afterFirstComma == rest + ",");
    if (!c.afterSecondComma.empty())
        require(c.afterFirstComma.EndsWith("," + c.afterSecondComma));
}

void checkHostPort(const wxString& text)
{
    wxString host;
    int32_t port = 0;
    AddressForms::parseHostPort(text, host, port);
    const wxString t = AddressForms::trimmed(text);
    if (host == t) {
        require(port == AddressForms::kDefaultPort);
        return;
    }
    require(t.StartsWith(host + ":"));
    require(port == int32_t(AddressForms::decimalValue(t.Mid(host.length() + 1))));
}

// A printed address names its device again: the decimal key without a host name, else
// "host.address" against a table that holds that host.
void checkAddressRoundTrip(const wxString& hostname, uint16_t connectionId, uint32_t address)
{
    const wxString printed = AddressForms::format(hostname, connectionId, address);
    if (hostname.utf8_str().length() > 255 || hostname.find(wxUniChar(0)) != wxString::npos)
        return;  // printed with the host name cut
    std::vector<AddressForms::ServerName> servers(1);
    servers[0].connectionId = connectionId;
    servers[0].hostname = hostname;
    uint32_t a = 0;
    uint16_t id = 0;
    require(AddressForms::parseAddress(printed, servers, a, id));
    require(a == address && id == connectionId);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const wxString text = textOf(data, size);
    checkTrimmed(text);
    checkCommand(text);
    checkHostPort(text);
    AddressForms::isWaypostAddress(text);
    AddressForms::decimalValue(text);

    // The input parsed as an address against a table holding its own host part.
    std::vector<AddressForms::ServerName> servers(1);
    servers[0].connectionId = 7;
    const size_t dot = text.rfind('.');
    if (dot != wxString::npos)
        servers[0].hostname = text.Left(dot).Upper();
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (AddressForms::parseAddress(text, servers, address, connectionId) && dot != wxString::npos)
        require(connectionId == 7);

    // The first six bytes as connection id and address, the rest as the host name.
    if (size >= 6) {
        uint32_t a;
        uint16_t id;
        memcpy(&id, data, 2);
        memcpy(&a, data + 2, 4);
        checkAddressRoundTrip(textOf(data + 6, size - 6), id, a);
        checkAddressRoundTrip(wxString(), id, a);
    }
    return 0;
}
