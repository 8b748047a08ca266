/*
 * Builds the small local answers and notices the driver thread sends, and reads bind and hub-login
 * acknowledgements. Both readers first pass through carriedPayload, which takes the payload length
 * from the header only when the bytes actually given hold it.
 */
#include "driver/DriverMessages.h"

#include "connection/MessageTypes.h"
#include "connection/WireBytes.h"

#include <cstring>

namespace {

// Payload size of a message as far as it is really carried; false when malformed.
bool carriedPayload(const uint8_t* msg, size_t size, size_t& payloadSize)
{
    if (!msg || size < MESSAGE_HEADER_SIZE)
        return false;
    const uint32_t announced = MessageHeader::length(msg);
    // Comparing against size minus the header, rather than adding the announced length to the
    // header size, means no sum can wrap; the subtraction itself cannot wrap because of the check
    // above.
    if (announced > size - MESSAGE_HEADER_SIZE)
        return false;
    payloadSize = announced;
    return true;
}

} // namespace

MessagePtr DriverMessages::buildLocalCancelAnswer(const uint8_t* request, int32_t status)
{
    // Only a type-28 request gets the type-28 answer; every other request is answered as a cancel.
    const uint8_t type = MessageHeader::type(request) == MSG_DRIVER_28 ? MSG_DRIVER_28_ACK : MSG_CANCEL_TRANSFER_ACK;
    MessagePtr m(MessageHeader::allocate(type, 4));
    if (!m)
        return m;
    memcpy(m.get() + MessageHeader::kOpaqueOffset, request + MessageHeader::kOpaqueOffset,
           MessageHeader::kLengthOffset - MessageHeader::kOpaqueOffset);
    WireBytes::putLe32(MessageHeader::payload(m.get()), uint32_t(status));
    return m;
}

MessagePtr DriverMessages::buildUnbindAck(uint32_t address)
{
    MessagePtr m(MessageHeader::allocate(MSG_UNBIND_ACK, 0));
    if (m)
        MessageHeader::setAddress(m.get(), address);
    return m;
}

MessagePtr DriverMessages::buildConnectionClosed(uint16_t connectionId)
{
    MessagePtr m(MessageHeader::allocate(MSG_CONNECTION_CLOSED, 0));
    if (m)
        MessageHeader::setAddress(m.get(), connectionId);
    return m;
}

bool DriverMessages::readBindAck(const uint8_t* msg, size_t size, BindAckView& out)
{
    size_t payloadSize = 0;
    if (!carriedPayload(msg, size, payloadSize) || payloadSize < 5)
        return false;
    const uint8_t* p = MessageHeader::payload(msg);
    out = BindAckView();
    out.address = MessageHeader::address(msg);
    out.speed = p[4];
    out.descriptors = p + 5;
    // The block is clipped to what is carried: a 100-byte payload yields 95 descriptor bytes, and
    // a longer payload still yields at most kDescriptorBlockSize.
    out.descriptorsSize = payloadSize - 5 < kDescriptorBlockSize ? payloadSize - 5 : kDescriptorBlockSize;
    // A name is read only when the payload reaches past the descriptor block, and its length is
    // bounded by both the payload and kMaxNameLength.
    if (payloadSize > kBindAckNameOffset) {
        size_t n = WireBytes::boundedTextLength(p, payloadSize, kBindAckNameOffset, kMaxNameLength);
        out.name.assign(reinterpret_cast<const char*>(p + kBindAckNameOffset), n);
    }
    return true;
}

bool DriverMessages::readHubLoginVersion(const uint8_t* msg, size_t size, uint8_t& version)
{
    size_t payloadSize = 0;
    if (!carriedPayload(msg, size, payloadSize) || payloadSize < 2)
        return false;
    version = MessageHeader::payload(msg)[1];
    return true;
}
