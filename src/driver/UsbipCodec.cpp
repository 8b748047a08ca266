/*
 * Converts USB/IP headers and isochronous packet descriptors between their big-endian wire form
 * and the host-order structs, and checks decoded submits. decodeHeader and encodeHeader share one
 * offset table, chosen per command, so the fields of an unknown command stay zero both ways.
 * checkCmdSubmit must pass before submitOutDataSize, submitIsoDescriptorsSize or
 * maxTransferBufferLength are trusted to size what follows on the socket; decodeIsoPacket reads
 * descriptor blocks received after an accepted submit.
 */
#include "driver/UsbipCodec.h"

#include "connection/MessageHeader.h"
#include "connection/WireBytes.h"

#include <cstring>

namespace {

// Signed fields travel as the same 32 bits; the cast reinterprets them so -1 round-trips as
// 0xFFFFFFFF.
int32_t beI32(const uint8_t* p) { return int32_t(WireBytes::be32(p)); }
void putBeI32(uint8_t* p, int32_t v) { WireBytes::putBe32(p, uint32_t(v)); }

} // namespace

int64_t UsbipCodec::maxTransferBufferLength(int32_t numberOfPackets)
{
    // A negative count is taken as 0, so it can never raise the bound.
    int64_t p = numberOfPackets < 0 ? 0 : numberOfPackets;
    // Computed in 64 bits so the result may go negative without wrapping; for 2 packets it is
    // MAX_MESSAGE_SIZE - MESSAGE_HEADER_SIZE - 41.
    return int64_t(MAX_MESSAGE_SIZE) - MESSAGE_HEADER_SIZE - 17 - 12 * p;
}

bool UsbipCodec::decodeHeader(const uint8_t* buf, size_t size, UsbipHeader& out)
{
    if (!buf || size < kHeaderSize)
        return false;
    // Resets every field first, so nothing from an earlier decode into the same struct survives.
    out = UsbipHeader();
    out.command = WireBytes::be32(buf + 0);
    out.seqnum = WireBytes::be32(buf + 4);
    out.devid = WireBytes::be32(buf + 8);
    out.direction = WireBytes::be32(buf + 12);
    out.ep = WireBytes::be32(buf + 16);
    switch (out.command) {
    case USBIP_CMD_SUBMIT:
        out.transferFlags = WireBytes::be32(buf + 20);
        out.transferBufferLength = beI32(buf + 24);
        out.startFrame = beI32(buf + 28);
        out.numberOfPackets = beI32(buf + 32);
        out.interval = beI32(buf + 36);
        memcpy(out.setup, buf + 40, 8);
        break;
    case USBIP_CMD_UNLINK:
        out.unlinkSeqnum = WireBytes::be32(buf + 20);
        break;
    case USBIP_RET_SUBMIT:
        out.status = beI32(buf + 20);
        out.actualLength = beI32(buf + 24);
        out.startFrame = beI32(buf + 28);
        out.numberOfPackets = beI32(buf + 32);
        out.errorCount = beI32(buf + 36);
        break;
    case USBIP_RET_UNLINK:
        out.status = beI32(buf + 20);
        break;
    default:
        break;
    }
    return true;
}

void UsbipCodec::encodeHeader(const UsbipHeader& h, uint8_t* out)
{
    // Zeroing first leaves bytes 20-47 zero wherever the command writes no field there, including
    // for unknown commands.
    memset(out, 0, kHeaderSize);
    WireBytes::putBe32(out + 0, h.command);
    WireBytes::putBe32(out + 4, h.seqnum);
    WireBytes::putBe32(out + 8, h.devid);
    WireBytes::putBe32(out + 12, h.direction);
    WireBytes::putBe32(out + 16, h.ep);
    switch (h.command) {
    case USBIP_CMD_SUBMIT:
        WireBytes::putBe32(out + 20, h.transferFlags);
        putBeI32(out + 24, h.transferBufferLength);
        putBeI32(out + 28, h.startFrame);
        putBeI32(out + 32, h.numberOfPackets);
        putBeI32(out + 36, h.interval);
        memcpy(out + 40, h.setup, 8);
        break;
    case USBIP_CMD_UNLINK:
        WireBytes::putBe32(out + 20, h.unlinkSeqnum);
        break;
    case USBIP_RET_SUBMIT:
        putBeI32(out + 20, h.status);
        putBeI32(out + 24, h.actualLength);
        putBeI32(out + 28, h.startFrame);
        putBeI32(out + 32, h.numberOfPackets);
        putBeI32(out + 36, h.errorCount);
        break;
    case USBIP_RET_UNLINK:
        putBeI32(out + 20, h.status);
        break;
    default:
        break;
    }
}

std::string UsbipCodec::checkCmdSubmit(const UsbipHeader& h)
{
    if (h.command != USBIP_CMD_SUBMIT)
        return "not a CMD_SUBMIT: command " + std::to_string(h.command);
    if (h.direction > 1)
        return "usbip submit with direction " + std::to_string(h.direction);
    if (h.ep > 15)
        return "usbip submit for endpoint " + std::to_string(h.ep);
    // The packet count is checked before the length, so maxTransferBufferLength only ever sees a
    // count in 0..1024.
    if (h.numberOfPackets < 0 || h.numberOfPackets > kMaxIsoPackets)
        return "usbip submit with number_of_packets " + std::to_string(h.numberOfPackets);
    // Both sides compare as int64_t, so a length near INT32_MAX is refused rather than wrapping.
    if (h.transferBufferLength < 0 || h.transferBufferLength > maxTransferBufferLength(h.numberOfPackets))
        return "usbip submit with transfer_buffer_length " + std::to_string(h.transferBufferLength);
    return std::string();
}

std::string UsbipCodec::checkRetSubmit(const UsbipHeader& h)
{
    if (h.command != USBIP_RET_SUBMIT)
        return "not a RET_SUBMIT: command " + std::to_string(h.command);
    if (h.numberOfPackets < 0 || h.numberOfPackets > kMaxIsoPackets)
        return "usbip reply with number_of_packets " + std::to_string(h.numberOfPackets);
    // Widened to int64_t so the signed length is never compared against MAX_MESSAGE_SIZE as
    // unsigned.
    if (h.actualLength < 0 || h.actualLength > int64_t(MAX_MESSAGE_SIZE))
        return "usbip reply with actual_length " + std::to_string(h.actualLength);
    return std::string();
}

size_t UsbipCodec::submitOutDataSize(const UsbipHeader& h)
{
    // IN requests carry no data after the header; a non-positive length also yields 0.
    if (h.direction != 0 || h.transferBufferLength <= 0)
        return 0;
    return size_t(h.transferBufferLength);
}

size_t UsbipCodec::submitIsoDescriptorsSize(const UsbipHeader& h)
{
    // After checkCmdSubmit the count is at most 1024, so this is at most 16384 bytes.
    return h.numberOfPackets > 0 ? kIsoPacketSize * size_t(h.numberOfPackets) : 0;
}

uint8_t UsbipCodec::endpointAddress(const UsbipHeader& h)
{
    // Direction 1 and ep 2 give 0x82; an ep of 0x12 would be masked to 0x02.
    return uint8_t(((h.direction & 1) << 7) | (h.ep & 0x0F));
}

bool UsbipCodec::decodeIsoPacket(const uint8_t* descriptors, size_t size, size_t index, UsbipIsoPacket& out)
{
    // Dividing first refuses a descriptor only partly present: a 40-byte block holds indexes 0 and
    // 1, and index 2 is refused.
    if (!descriptors || index >= size / kIsoPacketSize)
        return false;
    const uint8_t* p = descriptors + index * kIsoPacketSize;
    out.offset = WireBytes::be32(p);
    out.length = WireBytes::be32(p + 4);
    out.actualLength = WireBytes::be32(p + 8);
    out.status = beI32(p + 12);
    return true;
}

void UsbipCodec::encodeIsoPacket(const UsbipIsoPacket& p, uint8_t* out)
{
    WireBytes::putBe32(out, p.offset);
    WireBytes::putBe32(out + 4, p.length);
    WireBytes::putBe32(out + 8, p.actualLength);
    putBeI32(out + 12, p.status);
}

void UsbipCodec::encodeRetUnlink(const UsbipHeader& unlink, uint32_t direction, uint32_t ep, int32_t status,
                                 uint8_t* out)
{
    // Only the fields RET_UNLINK encodes are set; the rest stay zero, matching bytes 24-47 zeroed
    // by encodeHeader.
    UsbipHeader r;
    r.command = USBIP_RET_UNLINK;
    // The reply carries the unlink's own seqnum, not the cancelled request's; direction and ep
    // come from the caller.
    r.seqnum = unlink.seqnum;
    r.devid = unlink.devid;
    r.direction = direction;
    r.ep = ep;
    r.status = status;
    encodeHeader(r, out);
}
