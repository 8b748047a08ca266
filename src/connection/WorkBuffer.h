// WorkBuffer: a reusable heap buffer that only grows (free and allocate anew, contents
// not kept, unless growKeeping asks for them) and is never shrunk, so steady traffic
// allocates nothing here. Owned by one thread at a time; no lock.
#pragma once

#include "connection/HeapPages.h"

#include <cstdint>
#include <cstdlib>

class WorkBuffer {
public:
    WorkBuffer() = default;
    ~WorkBuffer() { release(); }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;

    // Makes room for at least `size` bytes; false when memory is short (the buffer is
    // then empty).
    bool reserve(uint32_t size)
    {
        if (size <= cap && buf)
            return true;
        release();
        buf = static_cast<uint8_t*>(malloc(size ? size : 1));
        if (!buf)
            return false;
        cap = size;
        return true;
    }
    // Makes room for at least `size` bytes and keeps what the buffer held; false when
    // memory is short (the buffer is then unchanged).
    bool growKeeping(uint32_t size)
    {
        if (size <= cap && buf)
            return true;
        void* grown = realloc(buf, size ? size : 1);
        if (!grown)
            return false;
        buf = static_cast<uint8_t*>(grown);
        cap = size;
        return true;
    }
    void release()
    {
        HeapPages::freeBlock(buf);
        buf = nullptr;
        cap = 0;
    }
    uint8_t* data() { return buf; }
    const uint8_t* data() const { return buf; }
    uint32_t capacity() const { return cap; }

private:
    uint8_t* buf = nullptr;
    uint32_t cap = 0;
};
