// DeviceUseKeys: the configuration keys of device use: the server part that qualifies
// them, the five auto-use rule keys of a device and the three hook keys of each moment.
//
// Pure functions over texts; any thread, no lock.
//
// A server's name, serial and interface name come from the server. They reach a key only
// through encodeKeyPart, so no server text can move a write to another group or key
// ("/" and ".." are path syntax to the store, a line break would start a new line of the
// file).
#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>

class DeviceUseKeys {
public:
    // Rule levels, in the order the rule keys are listed and read.
    enum RuleLevel { DevicePort = 0, Device, Port, Server, All, RuleLevelCount };
    using RuleKeys = std::array<wxString, RuleLevelCount>;

    // The four moments that may run a client hook.
    enum HookMoment { BeforeBind, AfterBind, BeforeUnbind, AfterUnbind };
    // Full form, device kind, server; looked up in this order.
    using HookKeys = std::array<wxString, 3>;

    // A server text made safe to stand inside a key: "%", "/", "\", "|", "=", control
    // characters (line breaks included), a blank at either end and every "." next to
    // another "." (and a lone ".") become "%XX" with the character's code in upper-case hex. Ordinary names
    // ("hub1", "hub.local", "hub-2 (office)") come back unchanged.
    static wxString encodeKeyPart(const wxString& serverText);

    // The server part of every auto-use, hook and password key: the server name when
    // `byName`, else the serial; then "|" and the interface name when `byInterface` and
    // that name is not empty. Each server text is encoded.
    static wxString serverPart(const wxString& serverName, const wxString& serverSerial,
                               const wxString& interfaceName, bool byName, bool byInterface);

    // The rule keys of a device with server part `serverPart` (product id before vendor id).
    static RuleKeys ruleKeys(const wxString& serverPart, uint16_t idProduct, uint16_t idVendor,
                             uint32_t address);

    // The hook keys of one moment (vendor id before product id, four hex digits each).
    static HookKeys hookKeys(HookMoment moment, const wxString& serverPart, uint16_t idVendor,
                             uint16_t idProduct, uint32_t address);
};
