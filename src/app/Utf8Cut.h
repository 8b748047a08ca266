// Utf8Cut: where to cut UTF-8 bytes without splitting a character. Header-only and free of
// wx, so that codecs over byte buffers can use it too. Pure; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The length to cut `size` bytes to so that at most `maxBytes` remain and no character is
// split: back over at most three continuation bytes (no character has more; further back
// the bytes are not UTF-8 and are cut at `maxBytes`).
inline size_t utf8CutPoint(const char* bytes, size_t size, size_t maxBytes)
{
    if (size <= maxBytes)
        return size;
    size_t cut = maxBytes;
    while (cut > 0 && maxBytes - cut < 3 && (uint8_t(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    return (uint8_t(bytes[cut]) & 0xC0) == 0x80 ? maxBytes : cut;
}
