/*
 * Maps a message type to the type sent to a server of a given version by comparing each version
 * part on its own; types without a rule pass through unchanged.
 */
#include "driver/ServerVersionRewrite.h"

#include "connection/MessageTypes.h"

uint8_t ServerVersionRewrite::rewrittenType(uint8_t type, uint8_t major, uint8_t minor, uint8_t revision)
{
    switch (type) {
    case MSG_ISO_TRANSFER:
        return (major > 3 || (major == 3 && minor >= 8)) ? uint8_t(MSG_ISO_TRANSFER_2) : type;
    case MSG_DRIVER_50:
        return (major <= 1 && minor <= 8 && revision <= 1) ? uint8_t(MSG_CLEAR_HALT) : type;
    case MSG_DRIVER_51:
        return (major <= 1 && minor <= 8 && revision <= 7) ? uint8_t(MSG_DRIVER_22) : type;
    default:
        return type;
    }
}
