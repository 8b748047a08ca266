/*
 * Decodes server payloads into event records and builds request messages from fixed byte layouts.
 * Readers check a minimum size first, read little-endian fields at fixed offsets, and read
 * trailing fields only when the payload reaches their end. Builders allocate a message through
 * MessageHeader, fill its payload, and return null when the size is too large or allocation fails.
 * expandIsoCompact is the one routine that changes a message the caller already owns: it
 * reallocates it and rewrites it in place. The only state shared between calls is the constant
 * request table.
 */
#include "connection/ProtocolPayloads.h"

#include "app/Utf8Text.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "deviceuse/BindFailurePolicy.h"
#include "driver/UsbDescriptorWalker.h"

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Copies exactly N bytes, the size of the destination array, so the caller must make sure that
// `from` has N readable bytes.
template <size_t N>
void copyBytes(std::array<uint8_t, N>& out, const uint8_t* from)
{
    memcpy(out.data(), from, N);
}

// Puts a text into a fixed field, cut so that the field's last byte stays NUL.
void putTextField(uint8_t* field, size_t fieldSize, const wxString& text)
{
    // Cutting to fieldSize - 1 bytes leaves the field's last byte unwritten. For example, a
    // 64-byte field takes at most 63 bytes of text, and only that many bytes are copied into it.
    const std::string bytes = ProtocolPayloads::utf8Cut(text, fieldSize - 1);
    memcpy(field, bytes.data(), bytes.size());
}

std::string utf8Of(const wxString& text)
{
    return Utf8Text::bytesOf(text);
}

// When usesAddress is set, the header's address is filled in. A payloadSize of 4 carries `value`
// as a little-endian 32-bit number, 1 carries it as a 0/1 flag, and 0 carries nothing.
struct FixedRequestRow {
    uint8_t type;
    bool usesAddress;
    uint8_t payloadSize;
};

// Every request whose payload is empty or of fixed size.
const FixedRequestRow kFixedRequests[] = {
    {MSG_BIND, true, 0},
    {MSG_UNBIND, true, 0},
    {MSG_PORT_POWER, true, 4},
    {MSG_START_SERVER_ADMIN, false, 0},
    {MSG_LIST_REVERSE_CLIENTS, false, 0},
    {MSG_TOGGLE_WAYPOST, false, 1},
    {MSG_REQUEST_78, false, 0},
    {MSG_GET_TIME_IN_USE, true, 0},
    {MSG_CLAIM_PORT, true, 0},
    {MSG_RELEASE_PORT, true, 0},
};

// A text that is shown or logged: from `offset` to its NUL or the payload's end, decoded
// only as far as it will be shown.
wxString shownText(const uint8_t* payload, size_t size, size_t offset)
{
    // The length is bounded by `size` itself, so the text may run to the payload's end. A zero
    // length gives an empty string without decoding anything.
    const size_t n = WireBytes::boundedTextLength(payload, size, offset, size);
    return n ? Utf8Text::decodeCut(reinterpret_cast<const char*>(payload + offset), n) : wxString();
}

// Compact iso layout: a 12-byte head whose first 4 bytes hold the packed byte count, then one
// 12-byte descriptor per packet (slot length at 0, actual length at 4), then the packed data.
constexpr size_t kIsoHead = 12;
constexpr size_t kIsoDescriptor = 12;
constexpr uint32_t kIsoMaxPackets = 65535;

}  // namespace

// ---- server messages -------------------------------------------------------------------

wxString ProtocolPayloads::readText(const uint8_t* payload, size_t size, size_t offset, size_t maxLen)
{
    // maxLen caps how many bytes are searched for the NUL. Unlike shownText, the whole found
    // length is decoded.
    const size_t n = WireBytes::boundedTextLength(payload, size, offset, maxLen);
    if (n == 0)
        return wxString();
    return Utf8Text::decode(reinterpret_cast<const char*>(payload + offset), n);
}

bool ProtocolPayloads::readDeviceInfo(const uint8_t* p, size_t size, DeviceEvent& out)
{
    // Fields after the fixed part are read only when the payload covers their end. For example, a
    // 300-byte payload gets clientId (ending at 290) but not the IPv6 address (which needs 306).
    if (size < kDeviceInfoMinimum)
        return false;
    out.idVendor = WireBytes::le16(p + 0);
    out.idProduct = WireBytes::le16(p + 2);
    out.vendor = readText(p, size, 4, 64);
    out.product = readText(p, size, 68, 64);
    out.address = WireBytes::le32(p + 132);
    // Only the present and in-use bits are kept; any other bits the server sets are dropped.
    out.state = p[136] & (DeviceEvent::StatePresent | DeviceEvent::StateInUse);
    copyBytes(out.boundConnectionUUID, p + 137);
    copyBytes(out.boundConnectionIp, p + 153);
    out.nickname = readText(p, size, 157, 64);
    out.numConfigurations = p[221];
    out.numInterfacesInFirstConfiguration = p[222];
    out.firstInterfaceClass = p[223];
    out.firstInterfaceSubClass = p[224];
    out.firstInterfaceProtocol = p[225];
    if (size >= 290)
        out.clientId = readText(p, size, 226, 64);
    if (size >= 306)
        copyBytes(out.boundConnectionIp6, p + 290);
    if (size >= 434)
        out.deviceSerial = readText(p, size, 306, 128);
    if (size >= 498)
        out.boundClientHostname = readText(p, size, 434, 64);
    if (size >= 499)
        out.hideClientInfo = p[498] != 0;
    return true;
}

int32_t ProtocolPayloads::bindResultCode(int32_t status)
{
    // Any status not listed here, including every other negative value, becomes Refused.
    switch (status) {
    case kBindStatusBound:
        return BindFailurePolicy::Bound;
    case -1:
        return BindFailurePolicy::ServerFailed;
    case -2:
        return BindFailurePolicy::Reserved2;
    case -3:
        return BindFailurePolicy::Reserved3;
    case -7:
        return BindFailurePolicy::PasswordNeeded;
    case -8:
        return BindFailurePolicy::PasswordRefused;
    default:
        return BindFailurePolicy::Refused;
    }
}

bool ProtocolPayloads::readStatus(const uint8_t* payload, size_t size, int32_t& status)
{
    uint32_t raw = 0;
    // On a failed read, `status` is left untouched and false is returned.
    if (!WireBytes::readU32At(payload, size, 0, raw))
        return false;
    status = int32_t(raw);
    return true;
}

wxString ProtocolPayloads::readNoticeText(const uint8_t* payload, size_t size)
{
    return shownText(payload, size, 0);
}

bool ProtocolPayloads::readServerMessageText(const uint8_t* payload, size_t size, wxString& text)
{
    if (size < kServerMessageTextOffset)
        return false;
    text = shownText(payload, size, kServerMessageTextOffset);
    return true;
}

bool ProtocolPayloads::readServerConfigChanged(const uint8_t* p, size_t size, ServerConfigChangedEvent& out)
{
    if (size < kConfigChangedMinimum)
        return false;
    out.serverName = readText(p, size, 0, 128);
    out.text2 = readText(p, size, 128, 37);
    // The waypost flags sit at 169 and 170 and the id starts at 171, all read only from 187 bytes
    // on. The pin at 187 and the authorized byte at 191 need 192 bytes.
    if (size >= 187) {
        out.waypostAvailable = p[169] != 0;
        out.waypostEnabled = p[170] != 0;
        copyBytes(out.waypostId, p + 171);
    }
    if (size >= 192) {
        copyBytes(out.waypostPin, p + 187);
        out.waypostAuthorized = p[191];
    }
    return true;
}

bool ProtocolPayloads::readTimeInUse(const uint8_t* payload, size_t size, uint64_t& timeInUse)
{
    return WireBytes::readU64At(payload, size, 0, timeInUse);
}

bool ProtocolPayloads::expandIsoCompact(uint8_t*& msg, std::string& why)
{
    // `msg` may be replaced by realloc, so the caller must use the updated pointer afterwards.
    // Every earlier failure leaves it unchanged, and a failed realloc also leaves the old block
    // valid.
    const uint64_t len = MessageHeader::length(msg);
    const uint8_t* p = MessageHeader::payload(msg);
    if (len < kIsoHead) {
        why = "shorter than its head";
        return false;
    }
    const int32_t packed = int32_t(WireBytes::le32(p));
    // The count is read as signed, so a value with its top bit set is rejected instead of being
    // taken as a huge length.
    if (packed < 0) {
        why = "negative packed byte count";
        return false;
    }
    // len is at least kIsoHead here, so len - kIsoHead cannot wrap, and descriptorBytes below
    // cannot wrap either.
    if (uint64_t(packed) > len - kIsoHead) {
        why = "packed data longer than the message";
        return false;
    }
    const uint64_t descriptorBytes = len - kIsoHead - uint64_t(packed);
    if (descriptorBytes % kIsoDescriptor != 0) {
        why = "descriptor bytes not a whole number of descriptors";
        return false;
    }
    // Example: len 160 with packed 100 leaves 48 descriptor bytes, which is 4 packets.
    const uint64_t n = descriptorBytes / kIsoDescriptor;
    if (n == 0) {
        why = "no packet descriptor";
        return false;
    }
    if (n > kIsoMaxPackets) {
        why = "more than 65535 packets";
        return false;
    }
    uint64_t slots = 0, actuals = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* d = p + kIsoHead + i * kIsoDescriptor;
        const uint32_t slot = WireBytes::le32(d);
        const uint32_t actual = WireBytes::le32(d + 4);
        // Keeping actual <= slot for every packet makes slots >= actuals. The backward move below
        // depends on that to never overwrite data it has not yet moved.
        if (actual > slot) {
            why = "a packet's actual length exceeds its length";
            return false;
        }
        slots += slot;
        actuals += actual;
    }
    if (actuals != uint64_t(packed)) {
        why = "packed byte count differs from the sum of the actual lengths";
        return false;
    }
    // Each packet gets its full slot length in the expanded message. Example: 4 packets with
    // 64-byte slots give 12 + 48 + 256 = 316. The sums are 64-bit, and with at most 65535 slots
    // below 2^32 each, they cannot overflow.
    const uint64_t newLen = kIsoHead + n * kIsoDescriptor + slots;
    if (MESSAGE_HEADER_SIZE + newLen > MAX_MESSAGE_SIZE) {
        why = "expanded message exceeds the largest message";
        return false;
    }

    uint8_t* grown = static_cast<uint8_t*>(realloc(msg, size_t(MESSAGE_HEADER_SIZE + newLen)));
    if (!grown) {
        why = "out of memory";
        return false;
    }
    msg = grown;
    uint8_t* q = MessageHeader::payload(msg);
    uint8_t* data = q + kIsoHead + n * kIsoDescriptor;
    // From the last packet back to the second: a packet's slot never starts before its
    // packed position, so nothing is overwritten before it has moved. Each slot's tail is
    // zeroed once its packet is in place (the bytes there are stale or uninitialised).
    uint64_t packedEnd = uint64_t(packed);
    uint64_t slotStart = slots;
    // Runs i from n-1 down to 0. Trace with slots 64,64, actuals 10,20 and packed 30: for i=1,
    // slotStart is 64 and packedEnd is 10, so 20 bytes move from 10 to 64 and 44 bytes are zeroed
    // from 84. For i=0, both start at 0, so nothing moves and 54 bytes are zeroed from 10.
    for (uint64_t i = n; i-- > 0;) {
        const uint8_t* d = q + kIsoHead + i * kIsoDescriptor;
        const uint32_t slot = WireBytes::le32(d);
        const uint32_t actual = WireBytes::le32(d + 4);
        slotStart -= slot;
        packedEnd -= actual;
        if (i > 0)
            memmove(data + slotStart, data + packedEnd, actual);
        memset(data + slotStart + actual, 0, slot - actual);
    }
    // Retyped as an ordinary iso transfer answer, so it is handled like one from here on.
    MessageHeader::setType(msg, MSG_ISO_TRANSFER_ACK);
    MessageHeader::setLength(msg, uint32_t(newLen));
    return true;
}

bool ProtocolPayloads::isConfigDescriptorAnswer(const uint8_t* p, size_t size)
{
    // The setup bytes must be the standard USB device-to-host GET_DESCRIPTOR request for a
    // configuration descriptor. The status at 8 must be non-negative, and the actual length at 12
    // must be above 1.
    if (size < 16)
        return false;
    const int32_t status = int32_t(WireBytes::le32(p + 8));
    const int32_t actual = int32_t(WireBytes::le32(p + 12));
    return status >= 0 && p[0] == 0x80 && p[1] == 6 && p[3] == 2 && actual > 1;
}

int ProtocolPayloads::rewriteUasInConfigAnswer(uint8_t* p, size_t size)
{
    if (size < 16)
        return 0;
    const int32_t actual = int32_t(WireBytes::le32(p + 12));
    if (actual <= 1)
        return 0;
    // Takes the smaller of the claimed length and the bytes actually after the 16-byte head, so
    // the walker never reads past the payload.
    const size_t present = std::min(size_t(actual), size - 16);
    return UsbDescriptorWalker::rewriteUasToBulkOnly(p + 16, present);
}

// ---- requests --------------------------------------------------------------------------

std::string ProtocolPayloads::utf8Cut(const wxString& text, size_t maxBytes)
{
    return Utf8Text::cutBytes(utf8Of(text), maxBytes);
}

uint8_t* ProtocolPayloads::buildFixedRequest(uint8_t type, uint32_t address, uint32_t value)
{
    // The table is searched linearly. A type that is not in it gives null, the same as a failed
    // allocation. `value` is ignored for empty payloads, and for the 1-byte payload any nonzero
    // value becomes 1.
    for (const FixedRequestRow& row : kFixedRequests) {
        if (row.type != type)
            continue;
        uint8_t* m = MessageHeader::allocate(type, row.payloadSize);
        if (!m)
            return nullptr;
        if (row.usesAddress)
            MessageHeader::setAddress(m, address);
        if (row.payloadSize == 4)
            WireBytes::putLe32(MessageHeader::payload(m), value);
        else if (row.payloadSize == 1)
            MessageHeader::payload(m)[0] = value ? 1 : 0;
        return m;
    }
    return nullptr;
}

uint8_t* ProtocolPayloads::buildNicknameRequest(const SetDeviceNicknamePayload& r)
{
    // The 200 bytes are: vendor 2, product 2, address 4, a 64-byte nickname at 8, and a 128-byte
    // serial at 72.
    uint8_t* m = MessageHeader::allocate(MSG_SET_DEVICE_NICKNAME, 200);
    if (!m)
        return nullptr;
    uint8_t* p = MessageHeader::payload(m);
    WireBytes::putLe16(p + 0, r.idVendor);
    WireBytes::putLe16(p + 2, r.idProduct);
    WireBytes::putLe32(p + 4, r.address);
    putTextField(p + 8, 64, r.nickname);
    putTextField(p + 72, 128, r.deviceSerial);
    return m;
}

bool ProtocolPayloads::serverSupportsIgnore(uint8_t major, uint8_t minor, uint8_t revision)
{
    // True from version 2.4.3 on. For example, 2.5.0 passes on the minor number, while 2.4.2 and
    // 1.9.9 fail.
    if (major != 2)
        return major > 2;
    if (minor != 4)
        return minor > 4;
    return revision >= 3;
}

uint8_t* ProtocolPayloads::buildIgnoreDeviceRequest(const IgnoreDevicePayload& r)
{
    // The 133 bytes are: vendor 2, product 2, a flag byte, and a 128-byte serial that is written
    // only when the flag is set.
    uint8_t* m = MessageHeader::allocate(MSG_IGNORE_DEVICE, 133);
    if (!m)
        return nullptr;
    uint8_t* p = MessageHeader::payload(m);
    WireBytes::putLe16(p + 0, r.idVendor);
    WireBytes::putLe16(p + 2, r.idProduct);
    p[4] = r.qualifyBySerial ? 1 : 0;
    if (r.qualifyBySerial)
        putTextField(p + 5, 128, r.deviceSerial);
    return m;
}

uint8_t* ProtocolPayloads::buildTextRequest(uint8_t type, const wxString& text, bool withNul)
{
    const std::string bytes = utf8Of(text);
    // With withNul, the size counts one byte past the text, but only the text bytes are copied
    // here.
    const uint64_t size = uint64_t(bytes.size()) + (withNul ? 1 : 0);
    if (size > MAX_MESSAGE_SIZE)
        return nullptr;
    uint8_t* m = MessageHeader::allocate(type, uint32_t(size));
    if (!m)
        return nullptr;
    memcpy(MessageHeader::payload(m), bytes.data(), bytes.size());
    return m;
}

uint8_t* ProtocolPayloads::buildReverseClientRequest(bool add, const wxString& clientHost, int32_t clientPort)
{
    // Example: host "pc1" and port 7575 give the text "pc1:7575" followed by its terminator.
    return buildTextRequest(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT,
                            wxString::Format("%s:%d", clientHost, int(clientPort)), true);
}

uint8_t* ProtocolPayloads::buildRawRequest(uint8_t type, const uint8_t* data, size_t size)
{
    // A size of 0 is allowed and builds an empty payload; `data` is not read then.
    if (size > MAX_MESSAGE_SIZE)
        return nullptr;
    uint8_t* m = MessageHeader::allocate(type, uint32_t(size));
    if (!m)
        return nullptr;
    if (size)
        memcpy(MessageHeader::payload(m), data, size);
    return m;
}

std::string ProtocolPayloads::md5Hex(const std::string& bytes)
{
    unsigned char digest[16] = {};
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    // Each digest byte becomes two lowercase hex digits, high nibble first. For example, 0x3a
    // gives "3a", so 16 bytes give 32 characters.
    for (unsigned char b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    // The digest is derived from a secret; do not leave it on the stack.
    mbedtls_platform_zeroize(digest, sizeof(digest));
    return out;
}

uint8_t* ProtocolPayloads::buildPasswordBindRequest(uint32_t address, const wxString& passwordText)
{
    std::string text = utf8Of(passwordText);
    // The text is split at its first backslash: the part after it is hashed, and the part before
    // it is appended in plain after the hash. For example, "abc\xyz" gives md5Hex("xyz") + "abc".
    // Without a backslash, the whole text is hashed and nothing is appended.
    const size_t slash = text.find('\\');
    std::string hashed = slash == std::string::npos ? text : text.substr(slash + 1);
    std::string plain = slash == std::string::npos ? std::string() : text.substr(0, slash);
    std::string payload = md5Hex(hashed) + plain;
    uint8_t* m = payload.size() > MAX_MESSAGE_SIZE ? nullptr
                                                   : MessageHeader::allocate(MSG_BIND_WITH_PASSWORD, uint32_t(payload.size()));
    if (m) {
        MessageHeader::setAddress(m, address);
        memcpy(MessageHeader::payload(m), payload.data(), payload.size());
    }
    // The copies are wiped whether or not a message was built.
    mbedtls_platform_zeroize(&text[0], text.size());
    mbedtls_platform_zeroize(&hashed[0], hashed.size());
    mbedtls_platform_zeroize(&payload[0], payload.size());
    return m;
}
