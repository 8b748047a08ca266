// ServerVersionRewrite: the message types the bridge rewrites for a server's version
// before forwarding (isochronous transfers for 3.8 and later, two driver messages for old
// servers). Pure; callable from any thread. The caller reads the version under the
// connection manager's mutex and releases it before calling.
#pragma once

#include <cstdint>

class ServerVersionRewrite {
public:
    // The type to send for `type` to a server of version major.minor.revision; `type`
    // itself when no rule applies. Rules (unsigned, each number on its own):
    //  36 -> 77 when major > 3, or major == 3 and minor >= 8;
    //  50 -> 26 when major <= 1 and minor <= 8 and revision <= 1;
    //  51 -> 22 when major <= 1 and minor <= 8 and revision <= 7.
    static uint8_t rewrittenType(uint8_t type, uint8_t major, uint8_t minor, uint8_t revision);
};
