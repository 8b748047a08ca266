// FrameCodec: the frame that carries one message on a server connection, as pure
// functions over byte buffers (no sockets, threads or logging).
//
// A frame is an 8-byte little-endian prefix {u32 compressedSize, u32 uncompressedSize}
// and a body: an LZ4 block of the message when compressedSize is not 0, else the message
// itself. Neither size may exceed MAX_MESSAGE_SIZE. Callers own every buffer passed in;
// the codec never frees a message.
#pragma once

#include "connection/MessageHeader.h"
#include "connection/WorkBuffer.h"

#include <cstdint>

constexpr uint32_t FRAME_PREFIX_SIZE = 8;

struct FramePrefix {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
};

class FrameCodec {
public:
    enum class EncodeStatus { Ok, TooBig, NoMemory };
    enum class DecodeStatus {
        Ok,
        Corrupt,           // sizes out of range, or fewer bytes than the header claims
        DecompressError,   // the LZ4 block is bad or decompresses to another size
        NoMemory,
    };

    // Writes the frame of `message` (33 + length bytes) into `frame`, growing it as
    // needed, and sets `frameSize`. The message is compressed when its size exceeds
    // `compressionLimit` and the block fits into the message's own size; otherwise it
    // goes raw. TooBig when the message exceeds MAX_MESSAGE_SIZE; `totalSize` is then
    // the size refused.
    static EncodeStatus encode(const uint8_t* message, uint32_t compressionLimit, WorkBuffer& frame,
                               uint32_t& frameSize, uint64_t& totalSize);
    // The same frame in two parts, without copying a raw message: the 8 prefix bytes go to
    // `prefix`; `body` points at the message itself, or at its LZ4 block in `compressed`.
    static EncodeStatus encodeParts(const uint8_t* message, uint32_t compressionLimit, WorkBuffer& compressed,
                                    uint8_t* prefix, const uint8_t*& body, uint32_t& bodySize, uint64_t& totalSize);

    // Whether compressing a message of `total` bytes may pay. Rule: only above
    // `compressionLimit` (the protocol's), and for a message of kProbeFrom bytes or more only
    // when its first kProbeSize bytes shrink by at least an eighth. Transfer data is
    // uniform enough that its first block speaks for the rest, so random or already
    // compressed data goes raw without the cost of compressing it whole.
    static bool worthCompressing(const uint8_t* message, uint32_t total, uint32_t compressionLimit);
    static constexpr uint32_t kProbeFrom = 16384;
    static constexpr uint32_t kProbeSize = 4096;

    static FramePrefix parsePrefix(const uint8_t* prefix);
    static void writePrefix(uint8_t* out, const FramePrefix& prefix);
    // True when neither size exceeds MAX_MESSAGE_SIZE and a compressed body is no larger
    // than LZ4 can make a block of the uncompressed size (a larger one cannot be valid,
    // and would only make the reader hold a large buffer).
    static bool prefixValid(const FramePrefix& prefix);
    // Bytes of body that follow a valid prefix.
    static uint32_t bodySize(const FramePrefix& prefix);

    // Turns a received body of `bodyLength` bytes into a new message buffer (owned by the
    // caller, in `out`); a compressed body is decompressed straight into it. On
    // DecompressError `lz4Result` holds the LZ4 result (or the decompressed size when it
    // differs from uncompressedSize).
    static DecodeStatus decode(const FramePrefix& prefix, const uint8_t* body, uint32_t bodyLength, uint8_t*& out,
                               int& lz4Result);
    // True when `size` bytes hold a whole message (its header and the payload it announces).
    static bool messageFits(const uint8_t* data, uint32_t size);

    // The message inside `data` when its header and payload lie within `size` bytes.
    static uint8_t* copyMessage(const uint8_t* data, uint32_t size);

    // Largest message (header included) of a type that carries no bulk data: texts,
    // device records, status answers. Transfer answers, bind answers (which carry the
    // descriptors) and every other transfer message may reach MAX_MESSAGE_SIZE.
    static constexpr uint32_t kSmallMessageMax = 65536;
    static uint32_t maxMessageSize(uint8_t type);
    // True when a message of `type` and `messageSize` bytes (as its frame announces) may
    // be held; a larger one is read past and dropped, since nothing of its type needs it.
    static bool withinTypeLimit(uint8_t type, uint32_t messageSize) { return messageSize <= maxMessageSize(type); }
    // Largest message (header included) a peer may send before its login is accepted: what
    // comes first is the hello (757 bytes with every field), time requests and pongs. The
    // bound is on the expanded size; a valid prefix keeps an LZ4 body within
    // LZ4_COMPRESSBOUND of it, so neither buffer of such a frame passes about 64 KiB.
    static constexpr uint32_t kBeforeLoginMax = 65536;
    static bool fitsBeforeLogin(const FramePrefix& prefix) { return prefix.uncompressedSize <= kBeforeLoginMax; }
    // True when a frame announcing `uncompressedSize` bytes needs its type checked before
    // its body is read whole or decompressed.
    static bool needsTypeCheck(const FramePrefix& prefix) { return prefix.uncompressedSize > kSmallMessageMax; }
    // The message header at the start of a compressed body, decompressing only as far as
    // it reaches; false when the bytes given do not yield 33. `compressedSize` may be less
    // than the whole block: the header of a block that can be valid lies within
    // headerReach bytes of its start.
    static bool peekCompressedHeader(const uint8_t* body, uint32_t compressedSize,
                                     uint8_t (&header)[MESSAGE_HEADER_SIZE]);
    // Bytes from the start of a valid LZ4 block of `uncompressedSize` bytes that hold its
    // first MESSAGE_HEADER_SIZE bytes. Each byte of a length extension stands for 255
    // bytes of output and no length may exceed the output, so before the header is out a
    // block can have spent at most uncompressedSize / 255 bytes on lengths, plus the
    // tokens, offsets and literals of the few sequences that make 33 bytes.
    static uint32_t headerReach(uint32_t uncompressedSize) { return uncompressedSize / 255 + kHeaderSlack; }
    static constexpr uint32_t kHeaderSlack = 256;
};
