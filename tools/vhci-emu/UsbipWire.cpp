/*
 * Encodes and decodes the big-endian USB/IP headers and isochronous descriptors field by field,
 * and produces and checks the bulk stream pattern. Pattern bytes come from one of two lazily built
 * tables, each holding two periods, chosen by a process-wide flag; fillPattern and checkPattern
 * copy or compare whole slices of the active table.
 */
#include "UsbipWire.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace vhci {

uint32_t readBe32(const uint8_t* p)
{
    // The first byte is the most significant, so 00 00 01 02 reads as 258.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void writeBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void encodeSubmit(const SubmitHeader& h, uint8_t out[kUsbipHeaderSize])
{
    // The offsets fill all 48 bytes (40 plus the 8 setup bytes), so no clearing is needed, unlike
    // encodeUnlink.
    writeBe32(out + 0, kUsbipCmdSubmit);
    writeBe32(out + 4, h.seqnum);
    writeBe32(out + 8, h.devid);
    writeBe32(out + 12, h.direction);
    writeBe32(out + 16, h.ep);
    writeBe32(out + 20, h.transferFlags);
    writeBe32(out + 24, uint32_t(h.bufferLength));
    writeBe32(out + 28, uint32_t(h.startFrame));
    writeBe32(out + 32, uint32_t(h.numberOfPackets));
    writeBe32(out + 36, uint32_t(h.interval));
    std::memcpy(out + 40, h.setup, 8);
}

void encodeUnlink(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                  uint32_t unlinkSeqnum, uint8_t out[kUsbipHeaderSize])
{
    // Only the first 24 bytes carry fields; clearing first leaves the rest of the header zero.
    std::memset(out, 0, kUsbipHeaderSize);
    writeBe32(out + 0, kUsbipCmdUnlink);
    writeBe32(out + 4, seqnum);
    writeBe32(out + 8, devid);
    writeBe32(out + 12, direction);
    writeBe32(out + 16, ep);
    writeBe32(out + 20, unlinkSeqnum);
}

ReplyHeader decodeReply(const uint8_t* p)
{
    ReplyHeader h;
    h.command = readBe32(p + 0);
    h.seqnum = readBe32(p + 4);
    h.devid = readBe32(p + 8);
    h.direction = readBe32(p + 12);
    h.ep = readBe32(p + 16);
    // Signed fields come back through a cast of the unsigned word, so ffffffff becomes -1.
    h.status = int32_t(readBe32(p + 20));
    h.actualLength = int32_t(readBe32(p + 24));
    h.startFrame = int32_t(readBe32(p + 28));
    h.numberOfPackets = int32_t(readBe32(p + 32));
    h.errorCount = int32_t(readBe32(p + 36));
    return h;
}

void encodeIso(const IsoPacket& iso, uint8_t out[kUsbipIsoSize])
{
    writeBe32(out + 0, iso.offset);
    writeBe32(out + 4, iso.length);
    writeBe32(out + 8, iso.actualLength);
    writeBe32(out + 12, uint32_t(iso.status));
}

IsoPacket decodeIso(const uint8_t* p)
{
    IsoPacket iso;
    iso.offset = readBe32(p + 0);
    iso.length = readBe32(p + 4);
    iso.actualLength = readBe32(p + 8);
    iso.status = int32_t(readBe32(p + 12));
    return iso;
}

uint8_t patternByte(uint64_t i)
{
    // Example: i = 300 gives 300*7 + 1 = 2101, kept as 2101 mod 256 = 53; i = kPatternPeriod
    // starts over at 0.
    uint64_t j = i % kPatternPeriod;
    return uint8_t(j * 7 + (j >> 8));
}

namespace {

// Two periods back to back, so any run of up to one period is one contiguous slice.
const std::vector<uint8_t>& patternTable()
{
    // The table is built once on first use; static local initialisation is thread-safe in C++11
    // and later.
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(2 * kPatternPeriod);
        for (uint64_t i = 0; i < t.size(); ++i)
            t[i] = patternByte(i);
        return t;
    }();
    return table;
}

const std::vector<uint8_t>& noiseTable()
{
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(2 * kNoisePeriod);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        // Each step shifts and XORs the 64-bit state, and bits 32 to 39 become the byte, stored in
        // both halves of the table.
        for (uint64_t i = 0; i < kNoisePeriod; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            t[i] = t[i + kNoisePeriod] = uint8_t(x >> 32);
        }
        return t;
    }();
    return table;
}

std::atomic<bool> noisePattern{false};

// The table in use and its period.
const std::vector<uint8_t>& activeTable(uint64_t& period)
{
    // The flag is read once, so the period and the table always match within one call, even if
    // setNoisePattern runs at the same time.
    const bool noise = noisePattern.load();
    period = noise ? kNoisePeriod : kPatternPeriod;
    return noise ? noiseTable() : patternTable();
}

}  // namespace

void setNoisePattern(bool noise)
{
    noisePattern = noise;
}

void fillPattern(uint8_t* out, size_t len, uint64_t pos)
{
    uint64_t period = 0;
    const std::vector<uint8_t>& t = activeTable(period);
    while (len > 0) {
        // start is below the period and n is at most one period, so start + n stays inside the
        // doubled table. Example: pos = 65520, len = 3 copies entries 65520 to 65522, which are
        // the bytes for stream positions 65520, 0 and 1.
        size_t start = size_t(pos % period);
        size_t n = len < period ? len : size_t(period);
        std::memcpy(out, t.data() + start, n);
        out += n;
        len -= n;
        pos += n;
    }
}

int64_t checkPattern(const uint8_t* data, size_t len, uint64_t pos)
{
    uint64_t period = 0;
    const std::vector<uint8_t>& t = activeTable(period);
    size_t done = 0;
    while (done < len) {
        size_t start = size_t((pos + done) % period);
        size_t n = len - done < period ? len - done : size_t(period);
        // memcmp checks a whole slice quickly; only a slice that differs is scanned byte by byte,
        // and the result is an absolute stream position, not an offset into data.
        if (std::memcmp(data + done, t.data() + start, n) != 0) {
            for (size_t i = 0; i < n; ++i)
                if (data[done + i] != t[start + i])
                    return int64_t(pos + done + i);
        }
        done += n;
    }
    return -1;
}

std::string toHex(const uint8_t* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool fromHex(const std::string& hex, std::string& out)
{
    // An odd length can't form whole bytes and fails before out is touched; a bad digit later
    // fails with out partly filled.
    if (hex.size() % 2)
        return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(char(hi * 16 + lo));
    }
    return true;
}

}  // namespace vhci
