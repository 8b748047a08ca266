// CustomEventText: the texts of the CUSTOM EVENT command: placeholder replacement for a
// hook definition and for a custom event sent to the server, and the quoting that keeps a
// server text one literal word of a shell command.
//
// Pure functions over texts; any thread, no lock.
#pragma once

#include <wx/string.h>

#include <cstdint>

class CustomEventText {
public:
    // The device values a text may name.
    struct Device {
        uint16_t idVendor = 0;
        uint16_t idProduct = 0;
        uint32_t address = 0;
        wxString serverSerial;  // as the server reported it
    };

    // True when `text`, upper-cased, begins with "ONCLIENT".
    static bool isHookDefinition(const wxString& text);

    // A hook definition with "$VENDOR_ID$", "$PRODUCT_ID$", "$ADDRESS$" and
    // "$SERVER_SERIAL$" replaced. Before the first "=" (the key) the serial is key-encoded
    // as every server part is; after it (the command) it becomes one single-quoted shell
    // word.
    static wxString hookDefinition(const wxString& text, const Device& device);

    // A custom event for the server: only the two ids are replaced.
    static wxString serverEvent(const wxString& text, const Device& device);

    // `text` as one single-quoted word of /bin/sh: each "'" becomes '\'' so nothing in it
    // is expanded, split or run.
    static wxString quoteShellWord(const wxString& text);
};
