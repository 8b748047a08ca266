// WireBytes: the one set of helpers for reading and writing fixed-size integers in byte
// buffers. Server messages are little-endian, USB/IP is big-endian. The checked readers
// take the buffer's real size and fail instead of reading past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class WireBytes {
public:
    static uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
    static uint32_t le32(const uint8_t* p)
    {
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }
    static uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }
    static void putLe16(uint8_t* p, uint16_t v)
    {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
    static void putLe32(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * i));
    }
    static void putLe64(uint8_t* p, uint64_t v)
    {
        putLe32(p, uint32_t(v));
        putLe32(p + 4, uint32_t(v >> 32));
    }

    static uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
    static uint32_t be32(const uint8_t* p)
    {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    static void putBe32(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (24 - 8 * i));
    }

    // Checked little-endian reads at `offset` of a buffer of `size` bytes.
    static bool readU16At(const uint8_t* buf, size_t size, size_t offset, uint16_t& out)
    {
        if (size < 2 || offset > size - 2)
            return false;
        out = le16(buf + offset);
        return true;
    }
    static bool readU32At(const uint8_t* buf, size_t size, size_t offset, uint32_t& out)
    {
        if (size < 4 || offset > size - 4)
            return false;
        out = le32(buf + offset);
        return true;
    }
    static bool readU64At(const uint8_t* buf, size_t size, size_t offset, uint64_t& out)
    {
        if (size < 8 || offset > size - 8)
            return false;
        out = le64(buf + offset);
        return true;
    }
    // A text field of at most `maxLen` bytes at `offset`, ending at the first NUL or at the
    // buffer's end, whichever comes first; never reads past `size`.
    static size_t boundedTextLength(const uint8_t* buf, size_t size, size_t offset, size_t maxLen)
    {
        if (offset >= size)
            return 0;
        size_t avail = size - offset;
        if (avail > maxLen)
            avail = maxLen;
        const void* nul = memchr(buf + offset, 0, avail);
        return nul ? size_t(static_cast<const uint8_t*>(nul) - (buf + offset)) : avail;
    }
};
