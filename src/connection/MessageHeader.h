// MessageHeader: the 33-byte little-endian header in front of every server and driver
// message, and the message buffer it starts. A message is one heap block of exactly
// 33 + length bytes, allocated zero-filled; whoever holds it last frees it with
// MessageHeader::freeMessage (or holds it in a MessagePtr).
#pragma once

#include "connection/HeapPages.h"
#include "connection/WireBytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

constexpr uint32_t MESSAGE_HEADER_SIZE = 33;
constexpr uint32_t MAX_MESSAGE_SIZE = 52428800;

class MessageHeader {
public:
    static constexpr size_t kTypeOffset = 0;
    static constexpr size_t kTimeoutOffset = 1;
    static constexpr size_t kOpaqueOffset = 5;
    static constexpr size_t kOpaqueSize = 12;
    static constexpr size_t kRequestIdOffset = 17;
    static constexpr size_t kAddressOffset = 25;
    static constexpr size_t kLengthOffset = 29;

    // A zero-filled message of the given type with room for `payloadLength` bytes, or
    // null when it would exceed MAX_MESSAGE_SIZE or memory is short.
    static uint8_t* allocate(uint8_t type, uint32_t payloadLength)
    {
        if (payloadLength > MAX_MESSAGE_SIZE - MESSAGE_HEADER_SIZE)
            return nullptr;
        uint8_t* m = static_cast<uint8_t*>(calloc(1, MESSAGE_HEADER_SIZE + size_t(payloadLength)));
        if (!m)
            return nullptr;
        m[kTypeOffset] = type;
        WireBytes::putLe32(m + kLengthOffset, payloadLength);
        return m;
    }
    // The same with only the header and the first `zeroed` payload bytes zero-filled: for
    // a message whose caller writes the rest (OUT data), so it is not written twice.
    static uint8_t* allocateForFill(uint8_t type, uint32_t payloadLength, uint32_t zeroed)
    {
        if (payloadLength > MAX_MESSAGE_SIZE - MESSAGE_HEADER_SIZE || zeroed > payloadLength)
            return nullptr;
        uint8_t* m = static_cast<uint8_t*>(malloc(MESSAGE_HEADER_SIZE + size_t(payloadLength)));
        if (!m)
            return nullptr;
        memset(m, 0, MESSAGE_HEADER_SIZE + size_t(zeroed));
        m[kTypeOffset] = type;
        WireBytes::putLe32(m + kLengthOffset, payloadLength);
        return m;
    }
    // A large message's pages go back to the system as it is freed (HeapPages).
    static void freeMessage(uint8_t* m) { HeapPages::freeBlock(m); }

    static uint8_t type(const uint8_t* m) { return m[kTypeOffset]; }
    static void setType(uint8_t* m, uint8_t t) { m[kTypeOffset] = t; }
    static uint32_t timeoutMs(const uint8_t* m) { return WireBytes::le32(m + kTimeoutOffset); }
    static void setTimeoutMs(uint8_t* m, uint32_t v) { WireBytes::putLe32(m + kTimeoutOffset, v); }
    static uint64_t requestId(const uint8_t* m) { return WireBytes::le64(m + kRequestIdOffset); }
    static void setRequestId(uint8_t* m, uint64_t v) { WireBytes::putLe64(m + kRequestIdOffset, v); }
    static uint32_t address(const uint8_t* m) { return WireBytes::le32(m + kAddressOffset); }
    static void setAddress(uint8_t* m, uint32_t v) { WireBytes::putLe32(m + kAddressOffset, v); }
    static uint32_t length(const uint8_t* m) { return WireBytes::le32(m + kLengthOffset); }
    static void setLength(uint8_t* m, uint32_t v) { WireBytes::putLe32(m + kLengthOffset, v); }
    static uint8_t* payload(uint8_t* m) { return m + MESSAGE_HEADER_SIZE; }
    static const uint8_t* payload(const uint8_t* m) { return m + MESSAGE_HEADER_SIZE; }
    // Total size of a well-formed message: header plus its length field.
    static uint64_t totalSize(const uint8_t* m) { return uint64_t(MESSAGE_HEADER_SIZE) + length(m); }
};

struct MessageFree {
    void operator()(uint8_t* m) const { MessageHeader::freeMessage(m); }
};
using MessagePtr = std::unique_ptr<uint8_t, MessageFree>;
