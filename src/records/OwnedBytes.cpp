/*
 * Keeps one heap byte block per owner. Every content change goes through assign, allocate or
 * reset, so m_size always matches the block's length, and an empty record has a null block and
 * size 0. Copies duplicate the bytes; moves hand the block over.
 */
#include "records/OwnedBytes.h"

#include <cstring>
#include <utility>

OwnedBytes::OwnedBytes(const void* bytes, size_t count)
{
    assign(bytes, count);
}

OwnedBytes::OwnedBytes(const OwnedBytes& other)
{
    assign(other.get(), other.size());
}

OwnedBytes& OwnedBytes::operator=(const OwnedBytes& other)
{
    if (this != &other)
        assign(other.get(), other.size());
    return *this;
}

// The source is left with a null block and size 0, so it reads as empty instead of keeping a stale
// size.
OwnedBytes::OwnedBytes(OwnedBytes&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_size(std::exchange(other.m_size, 0))
{
}

OwnedBytes& OwnedBytes::operator=(OwnedBytes&& other) noexcept
{
    if (this != &other) {
        m_bytes = std::move(other.m_bytes);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void OwnedBytes::assign(const void* bytes, size_t count)
{
    // A null pointer and a zero count both leave the record empty, never holding a zero-length
    // block.
    if (!bytes || count == 0) {
        reset();
        return;
    }
    // Copy first: `bytes` may point into the block being replaced.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[count]);
    std::memcpy(copy.get(), bytes, count);
    m_bytes = std::move(copy);
    m_size = count;
}

uint8_t* OwnedBytes::allocate(size_t count)
{
    if (count == 0) {
        reset();
        return nullptr;
    }
    // The trailing () value-initialises the block, so every byte starts at zero.
    m_bytes.reset(new uint8_t[count]());
    m_size = count;
    return m_bytes.get();
}

void OwnedBytes::reset()
{
    m_bytes.reset();
    m_size = 0;
}
