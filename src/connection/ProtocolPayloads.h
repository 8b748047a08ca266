// ProtocolPayloads: the payloads of the server messages the protocol handler reads and of
// the requests it builds, as pure functions over byte buffers (no sockets, threads, wx
// events or globals), so they can be tested from tables and fuzzed.
//
// Reading: every function takes the payload and the number of bytes actually present and
// never reads past them; texts end at their first NUL, at their field's end or at the
// payload's end, whichever comes first. A payload too short for the fields its type always
// carries is refused (false), so the caller drops the message.
//
// Building: every request is one zero-filled message buffer (MessageHeader::allocate)
// owned by the caller; null only when it would exceed MAX_MESSAGE_SIZE or memory is short.
// Callable from any thread.
#pragma once

#include "records/DeviceEvent.h"
#include "records/IgnoreDevicePayload.h"
#include "records/ServerConfigChangedEvent.h"
#include "records/SetDeviceNicknamePayload.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>

class ProtocolPayloads {
public:
    // ---- server messages -------------------------------------------------------------

    // Device record: the part every record carries, then the optional tail fields.
    static constexpr size_t kDeviceInfoMinimum = 226;
    // Fills the fields carried by the record; connection fields are left to the caller.
    static bool readDeviceInfo(const uint8_t* payload, size_t size, DeviceEvent& out);

    // Bind answer status 1: the device is bound to this client.
    static constexpr int32_t kBindStatusBound = 1;
    // Bind answer status -6: the server asks the client to try again later.
    static constexpr int32_t kBindStatusDefer = -6;
    // BindAckEvent result code (a BindFailurePolicy::Result) for a bind answer status
    // other than -6.
    static int32_t bindResultCode(int32_t status);
    // The i32 status at payload offset 0 of a bind or unbind answer.
    static bool readStatus(const uint8_t* payload, size_t size, int32_t& status);

    // The texts of a notice (from offset 0) and of a server message (from offset 32; a
    // payload shorter than 32 bytes is refused), cut to Utf8Text::kShownMaxBytes.
    static wxString readNoticeText(const uint8_t* payload, size_t size);
    static constexpr size_t kServerMessageTextOffset = 32;
    static bool readServerMessageText(const uint8_t* payload, size_t size, wxString& text);

    // Configuration change: both texts are always carried (165 bytes); the Waypost fields
    // from 187 and 192 bytes on. connectionId is left to the caller.
    static constexpr size_t kConfigChangedMinimum = 165;
    static bool readServerConfigChanged(const uint8_t* payload, size_t size, ServerConfigChangedEvent& out);

    // Time-in-use answer: the u64 at payload offset 0.
    static bool readTimeInUse(const uint8_t* payload, size_t size, uint64_t& timeInUse);

    // A UTF-8 text at `offset`, at most `maxLen` bytes, ending at the first NUL or at the
    // payload's end. Invalid sequences become U+FFFD (Utf8Text::decode).
    static wxString readText(const uint8_t* payload, size_t size, size_t offset, size_t maxLen);

    // The compact isochronous answer (type 76) expanded in place into the long form (type
    // 37): each packet's data moved to a slot of its full length, gaps zero-filled. The
    // message is checked first (at least one descriptor, at most 65,535, a packed byte
    // count that is not negative and equals the sum of the actual lengths, every actual
    // length within its slot, the descriptors and packed data within the message, the
    // expanded message within MAX_MESSAGE_SIZE); a message that fails is left unchanged
    // and false comes back with the reason in `why`. `msg` may move (one resize).
    static bool expandIsoCompact(uint8_t*& msg, std::string& why);

    // Configuration-descriptor answers of a control transfer (type 14): true when the
    // answer is one the UAS rewrite considers (status >= 0, bmRequestType 0x80,
    // GET_DESCRIPTOR, CONFIGURATION, actual length above 1).
    static bool isConfigDescriptorAnswer(const uint8_t* payload, size_t size);
    // Rewrites UAS interfaces to Bulk-Only in the answer's IN data, bounded by both the
    // actual length and the bytes present; how many were changed.
    static int rewriteUasInConfigAnswer(uint8_t* payload, size_t size);

    // ---- requests --------------------------------------------------------------------

    // Requests with no payload or a fixed one (bind, unbind, port power, start server
    // admin, list reverse clients, toggle Waypost, request 78, time in use, claim port,
    // release port). `address` is set only where the type carries one; `value` fills the
    // payload (port power: u32; toggle Waypost: one byte, 1 when non-zero). Null for any
    // other type.
    static uint8_t* buildFixedRequest(uint8_t type, uint32_t address, uint32_t value);

    // MSG_SET_DEVICE_NICKNAME: the 200-byte record.
    static uint8_t* buildNicknameRequest(const SetDeviceNicknamePayload& record);
    // MSG_IGNORE_DEVICE: the 133-byte record; only for servers of 2.4.3 or later.
    static bool serverSupportsIgnore(uint8_t major, uint8_t minor, uint8_t revision);
    static uint8_t* buildIgnoreDeviceRequest(const IgnoreDevicePayload& record);
    // A text request: the UTF-8 bytes of `text`, with a NUL counted in `length` when
    // `withNul` (custom event, request 80, reverse clients), without (rename server).
    static uint8_t* buildTextRequest(uint8_t type, const wxString& text, bool withNul);
    // "%s:%d" of the client's host and port, with NUL (add or remove reverse client).
    static uint8_t* buildReverseClientRequest(bool add, const wxString& clientHost, int32_t clientPort);
    // A raw request: a copy of `size` bytes.
    static uint8_t* buildRawRequest(uint8_t type, const uint8_t* data, size_t size);
    // MSG_BIND_WITH_PASSWORD: 32 lowercase hex digits of the MD5 of the part after the
    // first backslash (the whole text without one), then the part before it; no NUL.
    static uint8_t* buildPasswordBindRequest(uint32_t address, const wxString& passwordText);
    // The 32 lowercase hex digits of the MD5 digest of `bytes`.
    static std::string md5Hex(const std::string& bytes);

    // A text's UTF-8 bytes cut to at most `maxBytes`, never inside a character.
    static std::string utf8Cut(const wxString& text, size_t maxBytes);
};
