/*
 * Turns a decoded USB/IP CMD_SUBMIT, with its OUT data and isochronous descriptors, into one heap
 * transfer message, or into an outcome the caller answers itself. translateCmdSubmitToQuillfathom
 * runs the shared body checks first and sends endpoint 0 to the control path. For other endpoints
 * it builds a bulk/interrupt message, possibly reusing a buffer from prepareBulkOut, or an
 * isochronous message with a 12-byte entry per packet. Failures come back as a Refused outcome
 * carrying a text, through refused() and withMessage(). buildCancelTransfer is used on its own for
 * unlinked requests.
 */
#include "driver/UsbipSubmitTranslator.h"

#include "connection/MessageTypes.h"
#include "connection/WireBytes.h"

#include <cstdio>
#include <cstring>

namespace {

// The returned translation has no message, so the caller has only the text to log.
SubmitTranslation refused(std::string why)
{
    SubmitTranslation t;
    t.outcome = SubmitTranslation::Outcome::Refused;
    t.error = std::move(why);
    return t;
}

// A null message means the allocation failed, so callers can pass allocation results straight in
// and get Refused.
SubmitTranslation withMessage(MessagePtr m)
{
    if (!m)
        return refused("no memory for a transfer message");
    SubmitTranslation t;
    t.outcome = SubmitTranslation::Outcome::Message;
    t.message = std::move(m);
    return t;
}

// Common checks of the bytes that came with the header.
std::string checkBodies(const UsbipHeader& h, size_t outSize, const uint8_t* outData, size_t isoSize)
{
    std::string why = UsbipCodec::checkCmdSubmit(h);
    if (!why.empty())
        return why;
    // The OUT data must be exactly the size the header implies. A nonzero size with a null pointer
    // is refused as well.
    if (outSize != UsbipCodec::submitOutDataSize(h) || (outSize != 0 && !outData))
        return "usbip submit OUT data of " + std::to_string(outSize) + " bytes for a buffer of " +
               std::to_string(h.transferBufferLength);
    // The descriptor bytes must match the packet count exactly.
    if (isoSize != UsbipCodec::submitIsoDescriptorsSize(h))
        return "usbip submit with " + std::to_string(isoSize) + " bytes of packet descriptors for " +
               std::to_string(h.numberOfPackets) + " packets";
    return std::string();
}

} // namespace

SubmitTranslation UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(const UsbipHeader& h, const uint8_t* outData,
                                                                         size_t outSize, const uint8_t* iso,
                                                                         size_t isoSize, uint32_t deviceAddress,
                                                                         int endpointType, MessagePtr* prepared)
{
    std::string why = checkBodies(h, outSize, outData, isoSize);
    if (!why.empty())
        return refused(why);
    // Endpoint 0 ignores endpointType. The control path runs checkBodies again on the same input.
    if (h.ep == 0)
        return translateUSBIPCtrlRequestToQuillfathom(h, outData, outSize, deviceAddress);

    // Any other value, such as USB_ENDPOINT_UNKNOWN or 2, gets its own outcome rather than
    // Refused.
    if (endpointType != USB_ENDPOINT_ISOCHRONOUS && endpointType != USB_ENDPOINT_INTERRUPT &&
        endpointType != USB_ENDPOINT_BULK) {
        char text[96];
        // snprintf truncates the text to fit the 96 bytes.
        snprintf(text, sizeof text, "Unknown endpoint type for device %u, ep %u", h.devid, h.ep);
        SubmitTranslation t;
        t.outcome = SubmitTranslation::Outcome::UnknownEndpoint;
        t.error = text;
        return t;
    }
    // The reply's form follows the packet count, so it must match the endpoint.
    if (h.numberOfPackets != 0 && endpointType != USB_ENDPOINT_ISOCHRONOUS)
        return refused("usbip submit with " + std::to_string(h.numberOfPackets) +
                       " packets for a non-isochronous endpoint");

    const uint8_t epAddress = UsbipCodec::endpointAddress(h);
    // For example, transfer_flags 0x3 gives flags 6, and higher bits are dropped.
    const uint8_t flags = uint8_t(transferFlagsToMessageFlags(h.transferFlags));

    if (endpointType != USB_ENDPOINT_ISOCHRONOUS) {
        // A prepared message already holds the data where it belongs.
        const bool inPlace = prepared && *prepared && outSize && outData == bulkOutData(prepared->get()) &&
                             MessageHeader::length(prepared->get()) == kBulkFixedPart + outSize;
        // When in place, *prepared is moved out and left empty. Otherwise prepareBulkOut returns
        // null above MAX_MESSAGE_SIZE, which ends up as Refused.
        MessagePtr m = inPlace ? std::move(*prepared) : prepareBulkOut(outSize);
        if (!m)
            return refused("no memory for a transfer message");
        uint8_t* msg = m.get();
        MessageHeader::setTimeoutMs(msg, kBulkTimeoutMs);
        MessageHeader::setRequestId(msg, h.seqnum);
        MessageHeader::setAddress(msg, deviceAddress);
        // The 13-byte fixed part holds: u32 endpoint address at 0, flags byte at 4, u32 endpoint
        // type at 5, u32 buffer length at 9. OUT data follows at 13.
        uint8_t* p = MessageHeader::payload(msg);
        WireBytes::putLe32(p + 0, epAddress);
        p[4] = flags;
        WireBytes::putLe32(p + 5, uint32_t(endpointType));
        WireBytes::putLe32(p + 9, uint32_t(h.transferBufferLength));
        // In place, the data already sits at p + 13, and copying would overlap it.
        if (outSize && !inPlace)
            memcpy(p + kBulkFixedPart, outData, outSize);
        return withMessage(std::move(m));
    }

    const size_t packets = size_t(h.numberOfPackets);
    // The sum is kept in 64 bits so that many packet lengths cannot wrap. For example, 3 packets
    // of 1024 against a 2048-byte buffer give 3072, which is refused.
    uint64_t lengthSum = 0;
    for (size_t i = 0; i < packets; ++i) {
        UsbipIsoPacket pk;
        UsbipCodec::decodeIsoPacket(iso, isoSize, i, pk);
        lengthSum += pk.length;
    }
    if (lengthSum > uint64_t(h.transferBufferLength))
        return refused("usbip isochronous packets of " + std::to_string(lengthSum) + " bytes for a buffer of " +
                       std::to_string(h.transferBufferLength));

    // 17 fixed bytes plus 12 per packet; for example, 8 packets give 113, and the OUT data
    // follows.
    const uint32_t fixedPart = uint32_t(17 + 12 * packets);
    // No timeout is set on the isochronous message.
    MessagePtr m(MessageHeader::allocateForFill(MSG_ISO_TRANSFER, uint32_t(fixedPart + outSize), fixedPart));
    if (!m)
        return refused("no memory for a transfer message");
    uint8_t* msg = m.get();
    MessageHeader::setRequestId(msg, h.seqnum);
    MessageHeader::setAddress(msg, deviceAddress);
    uint8_t* p = MessageHeader::payload(msg);
    WireBytes::putLe32(p + 0, epAddress);
    p[4] = flags;
    // Layout: endpoint address at 0, flags at 4, buffer length at 5, start frame at 9, packet
    // count at 13. Entries begin at 17.
    WireBytes::putLe32(p + 5, uint32_t(h.transferBufferLength));
    WireBytes::putLe32(p + 9, uint32_t(h.startFrame));
    WireBytes::putLe32(p + 13, uint32_t(packets));
    for (size_t i = 0; i < packets; ++i) {
        UsbipIsoPacket pk;
        UsbipCodec::decodeIsoPacket(iso, isoSize, i, pk);
        WireBytes::putLe32(p + 17 + 12 * i, pk.length); // actual length and status stay 0
    }
    if (outSize)
        memcpy(p + 17 + 12 * packets, outData, outSize);
    return withMessage(std::move(m));
}

SubmitTranslation UsbipSubmitTranslator::translateUSBIPCtrlRequestToQuillfathom(const UsbipHeader& h,
                                                                                const uint8_t* outData,
                                                                                size_t outSize,
                                                                                uint32_t deviceAddress)
{
    // The expected descriptor size is passed in, so that comparison cannot fail here. Packets on
    // endpoint 0 are refused just below instead.
    std::string why = checkBodies(h, outSize, outData, UsbipCodec::submitIsoDescriptorsSize(h));
    if (!why.empty())
        return refused(why);
    if (h.ep != 0)
        return refused("control path for endpoint " + std::to_string(h.ep));
    if (h.numberOfPackets != 0)
        return refused("usbip submit with " + std::to_string(h.numberOfPackets) + " packets for endpoint 0");

    // bmRequestType 0 with bRequest 5 is answered locally, and no message is built.
    if (isSetAddress(h.setup)) {
        SubmitTranslation t;
        t.outcome = SubmitTranslation::Outcome::SetAddress;
        return t;
    }
    // The payload is wIndex, read little-endian from setup bytes 4-5 and widened to u32.
    if (isClearEndpointHalt(h.setup)) {
        MessagePtr m(MessageHeader::allocate(MSG_CLEAR_HALT, 4));
        if (!m)
            return refused("no memory for a transfer message");
        MessageHeader::setRequestId(m.get(), h.seqnum);
        MessageHeader::setAddress(m.get(), deviceAddress);
        WireBytes::putLe32(MessageHeader::payload(m.get()), WireBytes::le16(h.setup + 4));
        return withMessage(std::move(m));
    }

    // Layout: u32 0 at 0, u32 flags at 4, the 8-byte setup packet at 8, OUT data at 16.
    MessagePtr m(MessageHeader::allocate(MSG_CTRL_TRANSFER, uint32_t(16 + outSize)));
    if (!m)
        return refused("no memory for a transfer message");
    uint8_t* msg = m.get();
    MessageHeader::setTimeoutMs(msg, kCtrlTimeoutMs);
    MessageHeader::setRequestId(msg, h.seqnum);
    MessageHeader::setAddress(msg, deviceAddress);
    uint8_t* p = MessageHeader::payload(msg);
    WireBytes::putLe32(p + 0, 0);
    WireBytes::putLe32(p + 4, transferFlagsToMessageFlags(h.transferFlags));
    memcpy(p + 8, h.setup, 8);
    if (outSize)
        memcpy(p + 16, outData, outSize);
    return withMessage(std::move(m));
}

// Only the 13-byte fixed part is prepared for filling; the caller writes the data area.
MessagePtr UsbipSubmitTranslator::prepareBulkOut(size_t outSize)
{
    if (outSize > MAX_MESSAGE_SIZE)
        return nullptr;
    return MessagePtr(MessageHeader::allocateForFill(MSG_BULK_INT_TRANSFER, uint32_t(kBulkFixedPart + outSize),
                                                     kBulkFixedPart));
}

MessagePtr UsbipSubmitTranslator::buildCancelTransfer(uint32_t deviceAddress, uint8_t endpointAddress)
{
    // Only the address and payload are set here. A null message is returned as it is.
    MessagePtr m(MessageHeader::allocate(MSG_CANCEL_TRANSFER, 4));
    if (!m)
        return m;
    MessageHeader::setAddress(m.get(), deviceAddress);
    WireBytes::putLe32(MessageHeader::payload(m.get()), endpointAddress);
    return m;
}
