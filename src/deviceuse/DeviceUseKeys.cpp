/*
 * Turns server texts and device numbers into configuration key names. encodeKeyPart
 * percent-encodes each character that mustEncode picks. serverPart joins the encoded name or
 * serial with an optional encoded interface name. ruleKeys and hookKeys then format the full key
 * paths under "/AutoShare" and "/Events" from that part.
 */
#include "deviceuse/DeviceUseKeys.h"

namespace {

// Works per position because the blank and dot rules depend on where a character stands and on its
// neighbours: "a..b" becomes "a%2E%2Eb", a lone "." becomes "%2E", and "hub.local" stays as it is.
bool mustEncode(const wxString& text, size_t i)
{
    wxUniChar c = text[i];
    uint32_t code = c.GetValue();
    // Covers the C0 controls, DEL and the C1 range.
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f))
        return true;
    // "=" ends the name of a hook definition (NAME=VALUE): a serial in a hook's name
    // must not move that border into the command.
    if (c == '%' || c == '/' || c == '\\' || c == '|' || c == '=')
        return true;
    // The store trims blanks around a key name, so a key ending in one is never found.
    if (c == ' ' && (i == 0 || i + 1 == text.length()))
        return true;
    if (c == '.') {
        bool before = i > 0 && text[i - 1] == '.';
        bool after = i + 1 < text.length() && text[i + 1] == '.';
        return before || after || text.length() == 1;
    }
    return false;
}

const char* momentName(DeviceUseKeys::HookMoment moment)
{
    switch (moment) {
    case DeviceUseKeys::BeforeBind:
        return "onClientBeforeBind";
    case DeviceUseKeys::AfterBind:
        return "onClientAfterBind";
    case DeviceUseKeys::BeforeUnbind:
        return "onClientBeforeUnbind";
    case DeviceUseKeys::AfterUnbind:
        return "onClientAfterUnbind";
    }
    // Reached only for a value outside the four moments; the name is then empty.
    return "";
}

}  // namespace

wxString DeviceUseKeys::encodeKeyPart(const wxString& serverText)
{
    wxString out;
    out.reserve(serverText.length());
    for (size_t i = 0; i < serverText.length(); ++i) {
        if (mustEncode(serverText, i))
            out += wxString::Format("%%%02X", static_cast<unsigned>(serverText[i].GetValue()));
        else
            out += serverText[i];
    }
    return out;
}

wxString DeviceUseKeys::serverPart(const wxString& serverName, const wxString& serverSerial,
                                   const wxString& interfaceName, bool byName, bool byInterface)
{
    wxString part = encodeKeyPart(byName ? serverName : serverSerial);
    // A "|" inside the interface name is itself encoded as "%7C", so the separator cannot be
    // forged.
    if (byInterface && !interfaceName.empty())
        part += "|" + encodeKeyPart(interfaceName);
    return part;
}

DeviceUseKeys::RuleKeys DeviceUseKeys::ruleKeys(const wxString& serverPart, uint16_t idProduct,
                                                uint16_t idVendor, uint32_t address)
{
    RuleKeys keys;
    keys[DevicePort] = wxString::Format("/AutoShare/%s.%d.%d.%u", serverPart, int(idProduct), int(idVendor),
                                        unsigned(address));
    keys[Device] = wxString::Format("/AutoShare/%s.%d.%d", serverPart, int(idProduct), int(idVendor));
    keys[Port] = wxString::Format("/AutoShare/%s.%u", serverPart, unsigned(address));
    keys[Server] = wxString::Format("/AutoShare/%s", serverPart);
    keys[All] = "/AutoShare/All";
    return keys;
}

DeviceUseKeys::HookKeys DeviceUseKeys::hookKeys(HookMoment moment, const wxString& serverPart,
                                                uint16_t idVendor, uint16_t idProduct, uint32_t address)
{
    const char* name = momentName(moment);
    HookKeys keys;
    // Lower-case hex with the vendor first and the server part last: vendor 0x1234, product
    // 0xABCD, address 5 and part "hub1" give "/Events/onClientBeforeBind.1234.abcd.5.hub1".
    keys[0] = wxString::Format("/Events/%s.%04x.%04x.%u.%s", name, unsigned(idVendor), unsigned(idProduct),
                               unsigned(address), serverPart);
    keys[1] = wxString::Format("/Events/%s.%04x.%04x", name, unsigned(idVendor), unsigned(idProduct));
    keys[2] = wxString::Format("/Events/%s.%s", name, serverPart);
    return keys;
}
