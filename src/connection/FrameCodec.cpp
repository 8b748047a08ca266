/*
 * Turns messages into frames and frames back into messages. encode writes the prefix and body into
 * one growing buffer. encodeParts leaves a raw message where it is and fills a separate buffer
 * only when it compresses; both decide through worthCompressing. On the read side a prefix is
 * parsed and checked with prefixValid, and the type limits and peekCompressedHeader let a large
 * frame be judged by its header. decode then copies or decompresses the body into a new message
 * that must pass messageFits.
 */
#include "connection/FrameCodec.h"

#include "connection/MessageTypes.h"

#include <lz4.h>

#include <cstring>

FrameCodec::EncodeStatus FrameCodec::encode(const uint8_t* message, uint32_t compressionLimit,
                                            WorkBuffer& frame, uint32_t& frameSize, uint64_t& totalSize)
{
    totalSize = MessageHeader::totalSize(message);
    if (totalSize > MAX_MESSAGE_SIZE)
        return EncodeStatus::TooBig;
    const uint32_t total = uint32_t(totalSize);

    // The frame buffer gets room for the whole message in any case; compressing straight
    // behind the prefix saves a copy, and a block that does not fit into `total` bytes
    // (LZ4 returns 0) means the message goes raw.
    if (!frame.reserve(total + FRAME_PREFIX_SIZE))
        return EncodeStatus::NoMemory;
    uint8_t* body = frame.data() + FRAME_PREFIX_SIZE;
    FramePrefix prefix;
    prefix.uncompressedSize = total;
    if (worthCompressing(message, total, compressionLimit)) {
        // The capacity passed is `total`, not LZ4_COMPRESSBOUND, so a block is kept only when it
        // is no larger than the raw message.
        int r = LZ4_compress_default(reinterpret_cast<const char*>(message), reinterpret_cast<char*>(body),
                                     int(total), int(total));
        if (r > 0)
            prefix.compressedSize = uint32_t(r);
    }
    if (prefix.compressedSize == 0)
        memcpy(body, message, total);
    writePrefix(frame.data(), prefix);
    // Example: a 100000-byte message that compresses to 30000 bytes gives a frameSize of 30008;
    // had LZ4 returned 0, it would be 100008.
    frameSize = FRAME_PREFIX_SIZE + (prefix.compressedSize ? prefix.compressedSize : total);
    return EncodeStatus::Ok;
}

FrameCodec::EncodeStatus FrameCodec::encodeParts(const uint8_t* message, uint32_t compressionLimit,
                                                 WorkBuffer& compressed, uint8_t* prefixOut, const uint8_t*& body,
                                                 uint32_t& bodySize, uint64_t& totalSize)
{
    totalSize = MessageHeader::totalSize(message);
    if (totalSize > MAX_MESSAGE_SIZE)
        return EncodeStatus::TooBig;
    const uint32_t total = uint32_t(totalSize);
    FramePrefix prefix;
    prefix.uncompressedSize = total;
    // Raw is the default: body and bodySize point at the caller's message, which must stay alive
    // until the frame is sent.
    body = message;
    bodySize = total;
    if (worthCompressing(message, total, compressionLimit)) {
        if (!compressed.reserve(total))
            return EncodeStatus::NoMemory;
        // A block that does not fit into `total` bytes (LZ4 returns 0) means raw.
        int r = LZ4_compress_default(reinterpret_cast<const char*>(message),
                                     reinterpret_cast<char*>(compressed.data()), int(total), int(total));
        if (r > 0) {
            prefix.compressedSize = uint32_t(r);
            body = compressed.data();
            bodySize = uint32_t(r);
        }
    }
    writePrefix(prefixOut, prefix);
    return EncodeStatus::Ok;
}

bool FrameCodec::worthCompressing(const uint8_t* message, uint32_t total, uint32_t compressionLimit)
{
    // Example with a limit of 1024: a 1024-byte message goes raw, a 1025-byte one is compressed
    // without a probe, and one of 16384 bytes or more is probed first.
    if (total <= compressionLimit)
        return false;
    if (total < kProbeFrom)
        return true;
    // The probe buffer is sized by LZ4_COMPRESSBOUND, so the probe never runs out of room and a
    // zero result can only mean an error.
    char probe[LZ4_COMPRESSBOUND(kProbeSize)];
    const int r = LZ4_compress_default(reinterpret_cast<const char*>(message), probe, int(kProbeSize), int(sizeof probe));
    // The first 4096 bytes must compress to at most 3584 (4096 minus 512). Here total is at least
    // 16384, so the probe stays inside the message.
    return r > 0 && uint32_t(r) <= kProbeSize - kProbeSize / 8;
}

FramePrefix FrameCodec::parsePrefix(const uint8_t* p)
{
    FramePrefix prefix;
    prefix.compressedSize = WireBytes::le32(p);
    prefix.uncompressedSize = WireBytes::le32(p + 4);
    return prefix;
}

void FrameCodec::writePrefix(uint8_t* out, const FramePrefix& prefix)
{
    WireBytes::putLe32(out, prefix.compressedSize);
    WireBytes::putLe32(out + 4, prefix.uncompressedSize);
}

bool FrameCodec::prefixValid(const FramePrefix& prefix)
{
    // Example: for an uncompressedSize of 1000, LZ4_COMPRESSBOUND is 1000 + 1000/255 + 16 = 1019,
    // so a compressedSize of 1020 is refused.
    return prefix.compressedSize <= MAX_MESSAGE_SIZE && prefix.uncompressedSize <= MAX_MESSAGE_SIZE &&
           prefix.compressedSize <= uint32_t(LZ4_COMPRESSBOUND(prefix.uncompressedSize));
}

uint32_t FrameCodec::bodySize(const FramePrefix& prefix)
{
    return prefix.compressedSize ? prefix.compressedSize : prefix.uncompressedSize;
}

uint8_t* FrameCodec::copyMessage(const uint8_t* data, uint32_t size)
{
    // Returns null when the size cannot hold the header or the announced payload, or when
    // allocation fails; bytes beyond the announced message are not copied.
    if (size < MESSAGE_HEADER_SIZE)
        return nullptr;
    // 64-bit sum: a length near 2^32 cannot wrap past the check.
    const uint64_t total = MessageHeader::totalSize(data);
    if (total > size)
        return nullptr;
    uint8_t* m = static_cast<uint8_t*>(malloc(size_t(total)));
    if (m)
        memcpy(m, data, size_t(total));
    return m;
}

uint32_t FrameCodec::maxMessageSize(uint8_t type)
{
    // Types not listed fall to kSmallMessageMax, so a transfer type missing from this list has its
    // large messages dropped.
    switch (type) {
    // Transfers both ways (the same reader serves a peer that sends requests).
    case MSG_CTRL_TRANSFER:
    case MSG_CTRL_TRANSFER_ACK:
    case MSG_BULK_INT_TRANSFER:
    case MSG_BULK_INT_TRANSFER_ACK:
    case MSG_DRIVER_20:
    case MSG_DRIVER_20_ACK:
    case MSG_DRIVER_22:
    case MSG_DRIVER_22_ACK:
    case MSG_CLEAR_HALT_ACK:
    case MSG_DRIVER_28_ACK:
    case MSG_CANCEL_TRANSFER_ACK:
    case MSG_DRIVER_32:
    case MSG_DRIVER_33:
    case MSG_DRIVER_33_ACK:
    case MSG_ISO_TRANSFER:
    case MSG_ISO_TRANSFER_ACK:
    case MSG_DRIVER_59:
    case MSG_DRIVER_59_ACK:
    case MSG_DRIVER_70:
    case MSG_DRIVER_70_ACK:
    case MSG_DRIVER_72:
    case MSG_DRIVER_72_ACK:
    case MSG_ISO_TRANSFER_ACK_COMPACT:
    case MSG_ISO_TRANSFER_2:
    // Bind answers carry the device's descriptors.
    case MSG_BIND_ACK:
        return MAX_MESSAGE_SIZE;
    default:
        return kSmallMessageMax;
    }
}

bool FrameCodec::peekCompressedHeader(const uint8_t* body, uint32_t compressedSize,
                                      uint8_t (&header)[MESSAGE_HEADER_SIZE])
{
    const int r = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(body), reinterpret_cast<char*>(header),
                                              int(compressedSize), int(MESSAGE_HEADER_SIZE),
                                              int(MESSAGE_HEADER_SIZE));
    // Decoding stops after 33 output bytes. Fewer means the bytes given, possibly cut at
    // headerReach, end or break before the header is whole.
    return r == int(MESSAGE_HEADER_SIZE);
}

bool FrameCodec::messageFits(const uint8_t* data, uint32_t size)
{
    // 64-bit sum: a length near 2^32 cannot wrap past the check.
    return size >= MESSAGE_HEADER_SIZE && MessageHeader::totalSize(data) <= size;
}

FrameCodec::DecodeStatus FrameCodec::decode(const FramePrefix& prefix, const uint8_t* body, uint32_t bodyLength,
                                            uint8_t*& out, int& lz4Result)
{
    out = nullptr;
    lz4Result = 0;
    // The bodyLength check makes sure every body byte the prefix announces is present before
    // either path reads it.
    if (!prefixValid(prefix) || bodyLength < bodySize(prefix))
        return DecodeStatus::Corrupt;
    if (prefix.compressedSize == 0) {
        // A raw body is checked with messageFits over uncompressedSize bytes. copyMessage then
        // takes only the message's own 33 + length bytes, so announced bytes beyond it are
        // dropped.
        if (!messageFits(body, prefix.uncompressedSize))
            return DecodeStatus::Corrupt;
        out = copyMessage(body, prefix.uncompressedSize);
        return out ? DecodeStatus::Ok : DecodeStatus::NoMemory;
    }
    // Straight into the message's own buffer: no working buffer, no second copy.
    uint8_t* m = static_cast<uint8_t*>(malloc(prefix.uncompressedSize ? prefix.uncompressedSize : 1));
    if (!m)
        return DecodeStatus::NoMemory;
    int r = LZ4_decompress_safe(reinterpret_cast<const char*>(body), reinterpret_cast<char*>(m),
                                int(prefix.compressedSize), int(prefix.uncompressedSize));
    lz4Result = r;
    // A block that decompresses to fewer bytes than announced would leave the rest of the
    // message unwritten; it is refused like a bad block.
    if (r < 0 || uint32_t(r) != prefix.uncompressedSize) {
        MessageHeader::freeMessage(m);
        return DecodeStatus::DecompressError;
    }
    // Even a block of the announced size must hold a header whose payload fits inside it.
    if (!messageFits(m, prefix.uncompressedSize)) {
        MessageHeader::freeMessage(m);
        return DecodeStatus::Corrupt;
    }
    out = m;
    return DecodeStatus::Ok;
}
