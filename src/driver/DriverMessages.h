// DriverMessages: builders and checked readers for the small messages that travel on the
// driver queue besides transfers: the local answer to a cancel, the unbind and
// connection-closed notices, and the fields the driver reads from a bind or hub-login
// acknowledgement.
//
// Pure; callable from any thread. Builders return a new zero-filled heap message that the
// caller owns (null only when memory is short). Readers take the message and its real
// size and never read past it nor past its `length` field.
#pragma once

#include "connection/MessageHeader.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct BindAckView {
    uint32_t address = 0;
    uint8_t speed = 0;
    const uint8_t* descriptors = nullptr; // inside the message (borrowed)
    size_t descriptorsSize = 0;           // bytes carried, at most kDescriptorBlockSize
    std::string name;                     // device name, UTF-8; "" when not carried
};

class DriverMessages {
public:
    static constexpr size_t kDescriptorBlockSize = 65553;
    static constexpr size_t kBindAckNameOffset = 5 + kDescriptorBlockSize; // payload offset
    static constexpr size_t kMaxNameLength = 1024;

    // The 37-byte local answer to a request of type 28 (answer 29) or 30 (answer 31):
    // header bytes 5-28 copied from `request` (its 12 opaque bytes, requestId, address),
    // timeout 0, length 4, i32 `status` at payload 0. `request` must hold at least 33 bytes.
    static MessagePtr buildLocalCancelAnswer(const uint8_t* request, int32_t status);
    // 33-byte MSG_UNBIND_ACK for the device at `address`.
    static MessagePtr buildUnbindAck(uint32_t address);
    // 33-byte MSG_CONNECTION_CLOSED whose `address` holds the closed connection's id.
    static MessagePtr buildConnectionClosed(uint16_t connectionId);

    // Fields of a MSG_BIND_ACK of `size` bytes: false when the message is shorter than its
    // header, its length field claims more than `size`, or the payload lacks the speed byte.
    // A shorter descriptor block is returned as far as it is carried.
    static bool readBindAck(const uint8_t* msg, size_t size, BindAckView& out);
    // Payload byte 1 of a MSG_HUB_LOGIN_ACK; false when the message does not carry it.
    static bool readHubLoginVersion(const uint8_t* msg, size_t size, uint8_t& version);
};
