/*
 * Builds the RET_SUBMIT for vhci_hcd from a remembered CMD_SUBMIT and the server's answer message.
 * buildRetSubmit checks the answer's header and length, then sends it by type to nonIsoReply or
 * isoReply; refusals and driver-made replies go through buildStatusReply. Every path ends in
 * finishHeader, which encodes the header from the reply's status and actualLength, so those must
 * be final first. IN data is not copied: addSegment records pointers into the answer, merging
 * neighbours, and flatten or the caller's writer lays out header, segments and descriptors in that
 * order.
 */
#include "driver/UsbipReplyBuilder.h"

#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/WireBytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

int32_t leI32(const uint8_t* p) { return int32_t(WireBytes::le32(p)); }

// Clamps to kMaxIsoPackets even for a header that was never checked, bounding every descriptor
// buffer built here.
size_t packetCount(const UsbipHeader& request)
{
    if (request.numberOfPackets <= 0)
        return 0;
    return size_t(std::min<int32_t>(request.numberOfPackets, UsbipCodec::kMaxIsoPackets));
}

size_t requestedLength(const UsbipHeader& request)
{
    // A negative requested length counts as 0, so no answer can yield data for it.
    return request.transferBufferLength > 0 ? size_t(request.transferBufferLength) : 0;
}

void finishHeader(const UsbipHeader& request, UsbipReply& r, int32_t startFrame, int32_t errorCount)
{
    UsbipHeader h;
    h.command = USBIP_RET_SUBMIT;
    h.seqnum = request.seqnum;
    h.devid = request.devid;
    h.direction = request.direction;
    h.ep = request.ep;
    h.status = r.status;
    h.actualLength = r.actualLength;
    const size_t p = packetCount(request);
    // Start frame, packet count and error count are written only for isochronous requests;
    // otherwise they stay zero.
    if (p) {
        h.startFrame = startFrame;
        h.numberOfPackets = int32_t(p);
        h.errorCount = errorCount;
    }
    UsbipCodec::encodeHeader(h, r.header);
}

UsbipReply refuse(const UsbipHeader& request, const uint8_t* iso, size_t isoSize, std::string why)
{
    // A refusal still gets the request's p descriptors, so vhci_hcd always receives the form it
    // expects.
    UsbipReply r = UsbipReplyBuilder::buildStatusReply(request, iso, isoSize, UsbipReplyBuilder::kMalformedAnswerStatus);
    r.answerAccepted = false;
    r.error = std::move(why);
    return r;
}

// A refusal of an answer too short for its type.
UsbipReply refuseShort(const UsbipHeader& request, const uint8_t* iso, size_t isoSize, uint8_t type,
                       size_t payloadSize, size_t need)
{
    return refuse(request, iso, isoSize,
                  "answer type " + std::to_string(type) + " of " + std::to_string(payloadSize) +
                      " payload bytes, needs " + std::to_string(need));
}

void addSegment(UsbipReply& r, const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    // Merges a segment that begins exactly where the last one ends; gaps between isochronous slots
    // keep segments apart.
    if (!r.data.empty() && r.data.back().data + r.data.back().size == data)
        r.data.back().size += size; // neighbouring full slots go out as one write
    else
        r.data.push_back({data, size});
}

// Control and bulk answers: one run of IN data at `dataOffset` of the payload.
UsbipReply nonIsoReply(const UsbipHeader& request, const uint8_t* payload, size_t payloadSize, int32_t status,
                       int32_t announced, size_t dataOffset)
{
    UsbipReply r;
    r.status = status;
    // Actual length is the smallest of announced (negative as 0), requested and, for IN, carried;
    // OUT carries no data back.
    size_t actual = announced > 0 ? size_t(announced) : 0;
    actual = std::min(actual, requestedLength(request));
    if (request.direction == 1) {
        // Callers have checked payloadSize >= dataOffset, so this subtraction cannot wrap.
        actual = std::min(actual, payloadSize - dataOffset);
        addSegment(r, payload + dataOffset, actual);
    }
    r.actualLength = int32_t(actual);
    finishHeader(request, r, 0, 0);
    return r;
}

// Isochronous answers (type 37): a 12-byte head (result, error count, start frame), one
// 12-byte entry per packet, then each packet's IN data in its slot of the request's
// packet lengths.
UsbipReply isoReply(const UsbipHeader& request, const uint8_t* iso, size_t isoSize, const uint8_t* payload,
                    size_t payloadSize)
{
    const size_t p = packetCount(request);
    // Refused before any packet is read so decodeIsoPacket below always finds each request
    // descriptor.
    if (isoSize < p * UsbipCodec::kIsoPacketSize)
        return refuse(request, iso, isoSize, "request's packet descriptors are missing");
    // The answer's fixed part is a 12-byte head plus 12 bytes per packet; the IN data area follows
    // it.
    const size_t head = 12 + 12 * p;
    if (payloadSize < head)
        return refuseShort(request, iso, isoSize, MSG_ISO_TRANSFER_ACK, payloadSize, head);
    const int32_t result = leI32(payload);
    const uint32_t errorCount = WireBytes::le32(payload + 4);
    const uint32_t startFrame = WireBytes::le32(payload + 8);
    const uint8_t* dataArea = payload + head;
    const size_t dataAreaSize = payloadSize - head;
    const size_t requested = requestedLength(request);

    UsbipReply r;
    // A negative result becomes the reply status and zeroes every packet's actual length; any
    // other result is status 0.
    r.status = result < 0 ? result : 0;
    r.isoDescriptors.assign(p * UsbipCodec::kIsoPacketSize, 0);
    uint64_t slotStart = 0;
    size_t total = 0;
    for (size_t i = 0; i < p; ++i) {
        UsbipIsoPacket pk;
        UsbipCodec::decodeIsoPacket(iso, isoSize, i, pk);
        const uint8_t* entry = payload + 12 + 12 * i;
        size_t actual = 0;
        if (result >= 0) {
            actual = std::min<size_t>(WireBytes::le32(entry + 4), pk.length);
            // total never exceeds requested, since each packet is capped by what remains, so
            // requested - total cannot wrap.
            actual = std::min(actual, requested - total);
            if (request.direction == 1) {
                // Example: request lengths 100 and 200, announced 80 and 250, a 150-byte data
                // area: packet 0 gives 80 from slot 0, packet 1 gives min(200, 50) = 50 from slot
                // 100, total 130, in two segments.
                size_t inSlot = slotStart < dataAreaSize ? size_t(dataAreaSize - slotStart) : 0;
                actual = std::min(actual, inSlot);
                addSegment(r, dataArea + slotStart, actual);
            }
        }
        pk.actualLength = uint32_t(actual);
        pk.status = leI32(entry + 8);
        UsbipCodec::encodeIsoPacket(pk, r.isoDescriptors.data() + i * UsbipCodec::kIsoPacketSize);
        total += actual;
        // Slots follow the request's packet lengths, not the actual ones; the 64-bit sum cannot
        // wrap even with large lengths.
        slotStart += pk.length;
    }
    r.actualLength = int32_t(total);
    finishHeader(request, r, int32_t(startFrame), int32_t(errorCount));
    return r;
}

} // namespace

// Sums segment sizes; for an accepted IN reply this equals actualLength.
size_t UsbipReply::dataSize() const
{
    size_t n = 0;
    for (const Segment& s : data)
        n += s.size;
    return n;
}

std::vector<uint8_t> UsbipReply::flatten() const
{
    // Order is header, then IN data, then descriptors, the order vhci_hcd reads them.
    std::vector<uint8_t> out(header, header + sizeof header);
    for (const Segment& s : data)
        out.insert(out.end(), s.data, s.data + s.size);
    out.insert(out.end(), isoDescriptors.begin(), isoDescriptors.end());
    return out;
}

bool UsbipReplyBuilder::isTransferAnswer(uint8_t type)
{
    return type == MSG_CTRL_TRANSFER_ACK || type == MSG_BULK_INT_TRANSFER_ACK || type == MSG_CLEAR_HALT_ACK ||
           type == MSG_ISO_TRANSFER_ACK;
}

UsbipReply UsbipReplyBuilder::buildStatusReply(const UsbipHeader& request, const uint8_t* iso, size_t isoSize,
                                               int32_t status)
{
    UsbipReply r;
    r.status = status;
    r.actualLength = 0;
    const size_t p = packetCount(request);
    r.isoDescriptors.assign(p * UsbipCodec::kIsoPacketSize, 0);
    for (size_t i = 0; i < p; ++i) {
        UsbipIsoPacket pk; // offset and length 0 when the request's descriptor is missing
        UsbipCodec::decodeIsoPacket(iso, isoSize, i, pk);
        pk.actualLength = 0;
        pk.status = status;
        UsbipCodec::encodeIsoPacket(pk, r.isoDescriptors.data() + i * UsbipCodec::kIsoPacketSize);
    }
    finishHeader(request, r, 0, 0);
    return r;
}

UsbipReply UsbipReplyBuilder::buildRetSubmit(const UsbipHeader& request, const uint8_t* iso, size_t isoSize,
                                             const uint8_t* answer, size_t answerSize)
{
    // A null or short answer is refused before its header is read.
    if (!answer || answerSize < MESSAGE_HEADER_SIZE)
        return refuse(request, iso, isoSize, "answer of " + std::to_string(answerSize) + " bytes is shorter than its header");
    const uint8_t type = MessageHeader::type(answer);
    const uint64_t announcedPayload = MessageHeader::length(answer);
    // Trailing bytes beyond the announced payload are ignored; only an announced length larger
    // than what arrived is refused.
    if (announcedPayload > answerSize - MESSAGE_HEADER_SIZE)
        return refuse(request, iso, isoSize,
                      "answer announces " + std::to_string(announcedPayload) + " payload bytes but carries " +
                          std::to_string(answerSize - MESSAGE_HEADER_SIZE));
    const uint8_t* payload = MessageHeader::payload(answer);
    const size_t payloadSize = size_t(announcedPayload);
    const size_t p = packetCount(request);

    auto shortAnswer = [&](size_t need) { return refuseShort(request, iso, isoSize, type, payloadSize, need); };

    // An isochronous request accepts only an isochronous answer, and an isochronous answer needs
    // an isochronous request; either mismatch is refused.
    if (type == MSG_ISO_TRANSFER_ACK || p != 0) {
        if (type != MSG_ISO_TRANSFER_ACK) {
            char text[80];
            snprintf(text, sizeof text, "Unexpected msg->type %u response to usbip request", unsigned(type));
            return refuse(request, iso, isoSize, text);
        }
        return isoReply(request, iso, isoSize, payload, payloadSize);
    }

    switch (type) {
    case MSG_CTRL_TRANSFER_ACK: {
        if (payloadSize < 16)
            return shortAnswer(16);
        const int32_t status = leI32(payload + 8);
        UsbipReply r = nonIsoReply(request, payload, payloadSize, status, leI32(payload + 12), 16);
        const uint8_t* s = request.setup;
        // A successful standard SET_CONFIGURATION (request type 0, request 9, index and length 0)
        // reports wValue as the new configuration.
        if (status == 0 && s[0] == 0 && s[1] == 9 && WireBytes::le16(s + 4) == 0 && WireBytes::le16(s + 6) == 0)
            r.newConfigurationValue = WireBytes::le16(s + 2);
        return r;
    }
    case MSG_BULK_INT_TRANSFER_ACK: {
        if (payloadSize < 4)
            return shortAnswer(4);
        const int32_t result = leI32(payload);
        // A non-negative bulk result is the announced length with status 0; a negative one is the
        // status with nothing announced.
        return nonIsoReply(request, payload, payloadSize, result < 0 ? result : 0, result < 0 ? 0 : result, 4);
    }
    case MSG_CLEAR_HALT_ACK: {
        if (payloadSize < 4)
            return shortAnswer(4);
        // Clear-halt answers carry no data, so actual length is always 0.
        return nonIsoReply(request, payload, payloadSize, leI32(payload), 0, 4);
    }
    default: {
        char text[80];
        snprintf(text, sizeof text, "Unexpected msg->type %u response to usbip request", unsigned(type));
        return refuse(request, iso, isoSize, text);
    }
    }
}
