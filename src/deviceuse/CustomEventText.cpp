/*
 * Fills placeholders in CUSTOM EVENT texts. hookDefinition splits at the first "=" and fills key
 * and command separately: the server serial is key-encoded in the key and single-quoted in the
 * command. serverEvent fills only the two ids.
 */
#include "deviceuse/CustomEventText.h"

#include "deviceuse/DeviceUseKeys.h"

namespace {

void replaceIds(wxString& text, const CustomEventText::Device& d)
{
    // Ids become four lower-case hex digits, so an id of 0x1a gives "001a".
    text.Replace("$VENDOR_ID$", wxString::Format("%04x", unsigned(d.idVendor)));
    text.Replace("$PRODUCT_ID$", wxString::Format("%04x", unsigned(d.idProduct)));
}

}  // namespace

bool CustomEventText::isHookDefinition(const wxString& text)
{
    return text.Upper().StartsWith("ONCLIENT");
}

wxString CustomEventText::quoteShellWord(const wxString& text)
{
    wxString out = "'";
    // Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote and opens the
    // quote again.
    for (wxUniChar c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

wxString CustomEventText::hookDefinition(const wxString& text, const Device& device)
{
    // The two halves are replaced apart so that nothing a replacement inserts (an "=" in
    // a serial) can move the border between key and command.
    int eq = text.Find('=');
    wxString name = eq == wxNOT_FOUND ? text : text.Left(eq);
    wxString command = eq == wxNOT_FOUND ? wxString() : text.Mid(eq + 1);
    const wxString address = wxString::Format("%u", unsigned(device.address));

    replaceIds(name, device);
    name.Replace("$ADDRESS$", address);
    name.Replace("$SERVER_SERIAL$", DeviceUseKeys::encodeKeyPart(device.serverSerial));
    // Without "=" the whole text is the key and no command part is built.
    if (eq == wxNOT_FOUND)
        return name;

    replaceIds(command, device);
    command.Replace("$ADDRESS$", address);
    // Only the serial is quoted, because the ids and address are digits the replacement itself
    // formats.
    command.Replace("$SERVER_SERIAL$", quoteShellWord(device.serverSerial));
    return name + "=" + command;
}

wxString CustomEventText::serverEvent(const wxString& text, const Device& device)
{
    wxString out = text;
    replaceIds(out, device);
    return out;
}
