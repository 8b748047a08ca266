// OwnedBytes: a heap block of bytes owned by one record. Copying duplicates the block, so a
// record copied into and out of an event never shares its bytes and each block is freed
// exactly once, by its owner's destructor.
//
// Not locked: like the records that hold it, each thread works on its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class OwnedBytes {
public:
    OwnedBytes() = default;
    OwnedBytes(const void* bytes, size_t count);
    OwnedBytes(const OwnedBytes& other);
    OwnedBytes& operator=(const OwnedBytes& other);
    OwnedBytes(OwnedBytes&& other) noexcept;
    OwnedBytes& operator=(OwnedBytes&& other) noexcept;
    ~OwnedBytes() = default;

    // Replaces the content with a copy of `count` bytes (none when bytes is null).
    void assign(const void* bytes, size_t count);
    // Replaces the content with `count` zero bytes and returns them for filling.
    uint8_t* allocate(size_t count);
    void reset();

    const uint8_t* get() const { return m_bytes.get(); }
    uint8_t* get() { return m_bytes.get(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_size = 0;
};
