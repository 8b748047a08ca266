/*
 * Encodes and decodes the hub's length-prefixed frames. serialize lays a Message out as a 33-byte
 * little-endian header followed by the payload. encodeFrame adds the 8-byte size prefix and
 * compresses the bytes with LZ4 when that pays. readFrame reverses this: it reads the prefix,
 * checks both sizes, reads the body into the caller's `body` buffer, decompresses into `plain`
 * when needed, and parses the header from whichever buffer holds plain bytes. Both scratch buffers
 * only grow, so a caller that reuses them across frames avoids reallocating.
 */
#include "HubFrame.h"

#include <lz4.h>

#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace hub {

// Little-endian: bytes 01 02 00 00 give 0x0201 = 513.
uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get64(const uint8_t* p)
{
    return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void put64(uint8_t* p, uint64_t v)
{
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

std::vector<uint8_t> serialize(const Message& m)
{
    // Header offsets are type 0, timeoutMs 1-4, opaque 5-16, requestId 17-24, address 25-28,
    // payload length 29-32, and the payload starts at 33.
    std::vector<uint8_t> out(kHeaderSize + m.payload.size());
    out[0] = m.type;
    put32(&out[1], m.timeoutMs);
    memcpy(&out[5], m.opaque, 12);
    put64(&out[17], m.requestId);
    put32(&out[25], m.address);
    put32(&out[29], uint32_t(m.payload.size()));
    if (!m.payload.empty())
        memcpy(&out[kHeaderSize], m.payload.data(), m.payload.size());
    return out;
}

std::vector<uint8_t> encodeFrame(const Message& m, uint32_t compressLimit)
{
    std::vector<uint8_t> raw = serialize(m);
    const uint32_t total = uint32_t(raw.size());
    std::vector<uint8_t> frame(8 + size_t(total));
    uint32_t compressed = 0;
    // Only a message longer than compressLimit is tried, and the output capacity equals the
    // message size. LZ4 therefore returns 0 when the block would not be smaller or equal, and the
    // frame falls back to raw bytes with compressed size 0. With limit 1024, a 100-byte payload
    // (133 bytes total) is always sent raw.
    if (total > compressLimit) {
        int r = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(&frame[8]),
                                     int(total), int(total));
        if (r > 0)
            compressed = uint32_t(r);
    }
    if (compressed == 0)
        memcpy(&frame[8], raw.data(), total);
    put32(&frame[0], compressed);
    put32(&frame[4], total);
    // This trims the unused tail of the buffer when the LZ4 block is shorter than the message.
    frame.resize(8 + size_t(compressed ? compressed : total));
    return frame;
}

namespace {

// 1 when all bytes came, 0 at end of stream, -1 on error.
int readAll(int fd, uint8_t* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        // recv can still return fewer bytes than asked (for example after a signal), so the loop
        // keeps reading until `size` bytes have arrived.
        ssize_t r = ::recv(fd, data + got, size - got, MSG_WAITALL);
        if (r == 0)
            return 0;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        got += size_t(r);
    }
    return 1;
}

}  // namespace

bool readFrame(int fd, Message& out, FrameInfo& info, std::vector<uint8_t>& body, std::vector<uint8_t>& plain,
               std::string& why)
{
    uint8_t prefix[8];
    int r = readAll(fd, prefix, 8);
    if (r <= 0) {
        why = r == 0 ? "eof" : std::string("recv error: ") + strerror(errno);
        return false;
    }
    info.compressedSize = get32(prefix);
    info.uncompressedSize = get32(prefix + 4);
    // Both sizes are bounded before anything is allocated. An uncompressed size below 33 cannot
    // hold a header, so a 0/0 prefix is refused here.
    if (info.compressedSize > kMaxMessage || info.uncompressedSize > kMaxMessage ||
        info.uncompressedSize < kHeaderSize) {
        why = "bad sizes";
        return false;
    }
    // A compressed size of 0 means the body is the raw message, uncompressedSize bytes long.
    const uint32_t bodySize = info.compressedSize ? info.compressedSize : info.uncompressedSize;
    if (body.size() < bodySize)
        body.resize(bodySize);
    r = readAll(fd, body.data(), bodySize);
    if (r <= 0) {
        why = r == 0 ? "eof" : std::string("recv error: ") + strerror(errno);
        return false;
    }
    const uint8_t* m = body.data();
    if (info.compressedSize) {
        if (plain.size() < info.uncompressedSize)
            plain.resize(info.uncompressedSize);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(plain.data()),
                                    int(info.compressedSize), int(info.uncompressedSize));
        // The block must expand to exactly the announced size; a shorter result is refused as well
        // as a decode error.
        if (n < 0 || uint32_t(n) != info.uncompressedSize) {
            why = "bad lz4 block";
            return false;
        }
        m = plain.data();
    }
    const uint32_t length = get32(m + 29);
    // The sum is done in 64 bits so a huge length cannot wrap. An uncompressed size of 40 with
    // length 100 gives 133 > 40 and is refused; bytes after 33+length are ignored.
    if (uint64_t(kHeaderSize) + length > info.uncompressedSize) {
        why = "length beyond frame";
        return false;
    }
    out.type = m[0];
    out.timeoutMs = get32(m + 1);
    memcpy(out.opaque, m + 5, 12);
    out.requestId = get64(m + 17);
    out.address = get32(m + 25);
    out.payload.assign(m + kHeaderSize, m + kHeaderSize + length);
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        // A return of 0 also counts as failure, so the loop cannot spin.
        ssize_t r = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += size_t(r);
    }
    return true;
}

std::string hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    // Two lowercase digits per byte, high nibble first: 0xAB becomes "ab".
    std::string s(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 15];
    }
    return s;
}

bool parseHex(const std::string& text, std::vector<uint8_t>& out)
{
    // Odd lengths are refused. `out` is cleared first, so on a bad digit it holds only the bytes
    // before it; an empty text gives an empty `out` and true.
    if (text.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        int hi = nib(text[i]), lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

}  // namespace hub
