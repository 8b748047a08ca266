// Fuzz entry for every server message payload the client reads: the input is one payload
// (in a buffer of exactly its size) and each reader takes it in turn: device record, hello,
// notice, server text, configuration change, bind and unbind answers, time in use, the
// control-transfer answer's UAS rewrite and the compact isochronous answer. Besides staying
// inside the bytes, each must keep its promise: a text holds no more characters than its
// field had bytes (ASCII comes back exactly), a payload is refused exactly when it is too
// short, and the expanded isochronous answer carries each packet's data in its slot.
#include "app/Utf8Text.h"
#include "connection/ConnectionMessages.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolPayloads.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        abort();
}

// Without a loop of its own: slots can be megabytes, and every compare here is traced.
bool allZero(const uint8_t* p, size_t n)
{
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool wellFormedUtf8(const uint8_t* s, size_t n)
{
    for (size_t i = 0; i < n;) {
        const uint8_t b = s[i];
        size_t len;
        uint32_t cp, min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The text a reader made of the field at `offset` (at most `maxLen` bytes, ending at the
// first NUL or the payload's end). A text that is shown (a notice, a server message) and is
// longer than `shownMax` bytes comes back cut, with the cut mark after it.
void checkText(const wxString& text, const uint8_t* p, size_t size, size_t offset, size_t maxLen,
               size_t shownMax = SIZE_MAX)
{
    size_t n = 0;
    bool ascii = true;
    for (size_t i = offset; i < size && n < maxLen && p[i] != 0; ++i, ++n)
        ascii = ascii && p[i] < 0x80;
    wxString body = text;
    const bool cut = n > shownMax;
    if (cut)
        require(text.EndsWith(wxString::FromUTF8(Utf8Text::kCutMark), &body));
    const size_t shown = cut ? shownMax : n;
    require(body.length() <= shown);
    require(body.find(wxUniChar(0)) == wxString::npos);
    // Whatever the bytes, only Unicode scalar values come out: converting back cannot fail.
    for (size_t i = 0; i < body.length(); ++i) {
        const uint32_t c = body[i].GetValue();
        require(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
    }
    if (ascii) {
        require(body.length() == shown);
        for (size_t i = 0; i < shown; ++i)
            require(body[i] == wxUniChar(p[offset + i]));
        return;
    }
    // A field that is well-formed UTF-8 comes back byte for byte (a cut one up to the last
    // whole character that fits).
    if (wellFormedUtf8(p + offset, n)) {
        const wxScopedCharBuffer utf8 = body.utf8_str();
        require(cut ? utf8.length() <= shown && utf8.length() + 4 > shown : utf8.length() == n);
        require(memcmp(utf8.data(), p + offset, utf8.length()) == 0);
    }
}

void fuzzDeviceRecord(const uint8_t* p, size_t size)
{
    DeviceEvent d;
    const bool ok = ProtocolPayloads::readDeviceInfo(p, size, d);
    require(ok == (size >= ProtocolPayloads::kDeviceInfoMinimum));
    if (!ok)
        return;
    checkText(d.vendor, p, size, 4, 64);
    checkText(d.product, p, size, 68, 64);
    checkText(d.nickname, p, size, 157, 64);
    checkText(d.clientId, p, size, 226, size >= 290 ? 64 : 0);
    checkText(d.deviceSerial, p, size, 306, size >= 434 ? 128 : 0);
    checkText(d.boundClientHostname, p, size, 434, size >= 498 ? 64 : 0);
    require(d.state <= 3);
    require(d.address == WireBytes::le32(p + 132));
}

void fuzzHello(const uint8_t* p, size_t size)
{
    std::vector<uint8_t> m(MESSAGE_HEADER_SIZE + size);
    m[0] = MSG_SERVER_HELLO;
    MessageHeader::setLength(m.data(), uint32_t(size));
    if (size)
        memcpy(m.data() + MESSAGE_HEADER_SIZE, p, size);
    // Fields the hello does not reach keep what they had.
    ServerHelloFields io;
    io.hostname = "unset";
    io.interfaceName = "unset";
    io.serverSupportsUasp = true;
    int version = 0;
    const ConnectionMessages::HelloResult r = ConnectionMessages::applyHello(m.data(), io, version);
    require(version == (size ? int(p[0]) : -1));
    if (size < ConnectionMessages::kHelloFixedLength) {
        require(r == ConnectionMessages::HelloResult::TooShort);
        return;
    }
    if (p[0] != ConnectionMessages::kProtocolVersion) {
        require(r == ConnectionMessages::HelloResult::WrongVersion);
        return;
    }
    require(r == ConnectionMessages::HelloResult::Applied);
    if (p[1] != 0)
        checkText(io.serverName, p, size, 1, 128);
    checkText(io.serverSerial, p, size, 129, 37);
    require(io.serverMajor == p[184] && io.serverMinor == p[185] && io.serverRevision == p[186]);
    if (size > 443)
        checkText(io.hostname, p, size, 188, 256);
    else
        require(io.hostname == "unset");
    if (size > 699)
        checkText(io.interfaceName, p, size, 444, 256);
    else
        require(io.interfaceName == "unset");
    require(io.serverSupportsUasp == (size > 723 ? p[723] != 0 : true));
}

void fuzzTexts(const uint8_t* p, size_t size)
{
    checkText(ProtocolPayloads::readNoticeText(p, size), p, size, 0, size, Utf8Text::kShownMaxBytes);
    wxString text;
    const bool ok = ProtocolPayloads::readServerMessageText(p, size, text);
    require(ok == (size >= ProtocolPayloads::kServerMessageTextOffset));
    if (ok)
        checkText(text, p, size, ProtocolPayloads::kServerMessageTextOffset, size, Utf8Text::kShownMaxBytes);
    if (size >= 3) {
        const size_t offset = p[0];
        const size_t maxLen = size_t(p[1]) | size_t(p[2]) << 8;
        checkText(ProtocolPayloads::readText(p, size, offset, maxLen), p, size, offset, maxLen);
    }

    ServerConfigChangedEvent change;
    const bool changed = ProtocolPayloads::readServerConfigChanged(p, size, change);
    require(changed == (size >= ProtocolPayloads::kConfigChangedMinimum));
    if (changed) {
        checkText(change.serverName, p, size, 0, 128);
        checkText(change.text2, p, size, 128, 37);
    }
}

void fuzzAnswers(const uint8_t* p, size_t size)
{
    int32_t status = 0;
    const bool ok = ProtocolPayloads::readStatus(p, size, status);
    require(ok == (size >= 4));
    if (ok) {
        require(status == int32_t(WireBytes::le32(p)));
        const int32_t code = ProtocolPayloads::bindResultCode(status);
        require(code >= 0 && code <= 7);
    }
    uint64_t timeInUse = 0;
    require(ProtocolPayloads::readTimeInUse(p, size, timeInUse) == (size >= 8));
}

// The rewrite may change only UAS protocol bytes (0x62 to 0x50), and only inside the IN
// data the answer carries; it counts each change.
void fuzzConfigAnswer(const uint8_t* p, size_t size)
{
    ProtocolPayloads::isConfigDescriptorAnswer(p, size);
    std::vector<uint8_t> copy(p, p + size);
    const int changed = ProtocolPayloads::rewriteUasInConfigAnswer(copy.data(), copy.size());
    require(changed >= 0);
    size_t end = 16;
    if (size >= 16) {
        const int32_t actual = int32_t(WireBytes::le32(p + 12));
        if (actual > 1)
            end += std::min(size_t(actual), size - 16);
    }
    int seen = 0;
    for (size_t i = 0; i < size; ++i) {
        if (copy[i] == p[i])
            continue;
        require(i >= 16 && i < end && p[i] == 0x62 && copy[i] == 0x50);
        ++seen;
    }
    require(seen == changed);
}

// Slots of many megabytes cost the fuzzer tens of milliseconds each and reach no other
// branch; beyond this sum (and below the largest message) the expansion is not tried.
constexpr uint64_t kFuzzSlotBytes = 4 << 20;

// The slot lengths of the descriptors the packed byte count leaves room for.
uint64_t slotSum(const uint8_t* p, size_t size)
{
    if (size < 12 || WireBytes::le32(p) > size - 12)
        return 0;
    const size_t end = 12 + (size - 12 - WireBytes::le32(p)) / 12 * 12;
    uint64_t sum = 0;
    for (size_t at = 12; at < end; at += 12)
        sum += WireBytes::le32(p + at);
    return sum;
}

void fuzzIsoCompact(const uint8_t* p, size_t size)
{
    const uint64_t expandsTo = slotSum(p, size);
    if (expandsTo > kFuzzSlotBytes && expandsTo <= MAX_MESSAGE_SIZE)
        return;
    uint8_t* msg = MessageHeader::allocate(MSG_ISO_TRANSFER_ACK_COMPACT, uint32_t(size));
    if (!msg)
        return;
    if (size)
        memcpy(MessageHeader::payload(msg), p, size);
    MessageHeader::setRequestId(msg, 0x1122334455667788ull);
    const std::vector<uint8_t> before(msg, msg + MESSAGE_HEADER_SIZE + size);
    std::string why;
    if (!ProtocolPayloads::expandIsoCompact(msg, why)) {
        require(!why.empty());
        require(memcmp(msg, before.data(), before.size()) == 0);
        MessageHeader::freeMessage(msg);
        return;
    }
    // Head, descriptors and the rest of the header stay; the data moves into the slots.
    require(MessageHeader::type(msg) == MSG_ISO_TRANSFER_ACK);
    require(MessageHeader::requestId(msg) == 0x1122334455667788ull);
    const uint32_t packed = WireBytes::le32(p);
    require(size >= 12 + uint64_t(packed));
    const size_t descriptorBytes = size - 12 - packed;
    require(descriptorBytes > 0 && descriptorBytes % 12 == 0);
    const size_t n = descriptorBytes / 12;
    const uint8_t* q = MessageHeader::payload(msg);
    require(memcmp(q, p, 12 + n * 12) == 0);
    uint64_t slots = 0, actuals = 0;
    const uint8_t* packedData = p + 12 + n * 12;
    const uint8_t* slotData = q + 12 + n * 12;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t slot = WireBytes::le32(p + 12 + 12 * i);
        const uint32_t actual = WireBytes::le32(p + 12 + 12 * i + 4);
        require(actual <= slot);
        require(memcmp(slotData + slots, packedData + actuals, actual) == 0);
        require(allZero(slotData + slots + actual, slot - actual));
        slots += slot;
        actuals += actual;
    }
    require(actuals == packed);
    require(MessageHeader::length(msg) == 12 + n * 12 + slots);
    require(MessageHeader::totalSize(msg) <= MAX_MESSAGE_SIZE);
    MessageHeader::freeMessage(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so a read past the end shows under the sanitizers.
    const std::vector<uint8_t> payload(data, data + size);
    const uint8_t* p = payload.data();
    fuzzDeviceRecord(p, size);
    fuzzHello(p, size);
    fuzzTexts(p, size);
    fuzzAnswers(p, size);
    fuzzConfigAnswer(p, size);
    fuzzIsoCompact(p, size);
    return 0;
}
