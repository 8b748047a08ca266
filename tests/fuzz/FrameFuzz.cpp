// Fuzz entry for the frame reader: the input is what a server sent, read frame by frame as
// the transport does (8-byte prefix, then the body it announces, each in a buffer of
// exactly its size). A decoded message must lie within what its prefix announced and must
// come back unchanged through the writer, compressed and raw. The header of a large
// compressed message must come out of the start of its block that the reader reads
// before it judges the type. The input is also taken once
// as a message of its own (length field set to fit) and must survive writing and reading.
#include "connection/FrameCodec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFuzzMessageBytes = 1 << 20;

void require(bool ok)
{
    if (!ok)
        abort();
}

// Writes `message` with the given compression limit, reads the frame back and compares.
void roundTrip(const uint8_t* message, uint32_t compressionLimit)
{
    WorkBuffer frame;
    uint32_t frameSize = 0;
    uint64_t total = 0;
    require(FrameCodec::encode(message, compressionLimit, frame, frameSize, total) == FrameCodec::EncodeStatus::Ok);
    require(total == MessageHeader::totalSize(message));
    require(frameSize >= FRAME_PREFIX_SIZE);
    const FramePrefix prefix = FrameCodec::parsePrefix(frame.data());
    require(FrameCodec::prefixValid(prefix));
    require(prefix.uncompressedSize == total);
    require(FrameCodec::bodySize(prefix) == frameSize - FRAME_PREFIX_SIZE);
    if (total <= compressionLimit)
        require(prefix.compressedSize == 0);
    std::vector<uint8_t> body(frame.data() + FRAME_PREFIX_SIZE, frame.data() + frameSize);
    uint8_t* back = nullptr;
    int lz4Result = 0;
    require(FrameCodec::decode(prefix, body.data(), uint32_t(body.size()), back, lz4Result) ==
            FrameCodec::DecodeStatus::Ok);
    require(back && MessageHeader::totalSize(back) == total);
    require(memcmp(back, message, size_t(total)) == 0);
    free(back);
}

// One frame from the stream; false when the stream ends or the reader would stop here.
bool readFrame(const uint8_t*& cursor, size_t& left)
{
    if (left < FRAME_PREFIX_SIZE)
        return false;
    const FramePrefix prefix = FrameCodec::parsePrefix(cursor);
    cursor += FRAME_PREFIX_SIZE;
    left -= FRAME_PREFIX_SIZE;
    if (!FrameCodec::prefixValid(prefix))
        return false;
    const uint32_t bodySize = FrameCodec::bodySize(prefix);
    if (bodySize > left)
        return false;
    std::vector<uint8_t> body(cursor, cursor + bodySize);
    cursor += bodySize;
    left -= bodySize;
    // A large message's type is judged from the start of its block alone: what that
    // start yields, the whole block yields too.
    uint8_t early[MESSAGE_HEADER_SIZE];
    const uint32_t reach = std::min(bodySize, FrameCodec::headerReach(prefix.uncompressedSize));
    const bool judged = prefix.compressedSize != 0 && FrameCodec::needsTypeCheck(prefix) &&
                        FrameCodec::peekCompressedHeader(body.data(), reach, early);
    if (judged) {
        uint8_t whole[MESSAGE_HEADER_SIZE];
        require(FrameCodec::peekCompressedHeader(body.data(), bodySize, whole));
        require(memcmp(early, whole, MESSAGE_HEADER_SIZE) == 0);
    }
    // A message of megabytes costs the fuzzer a fresh mapping and its page faults on every
    // try, and no body of a few KiB decompresses to it; such frames are skipped.
    if (prefix.compressedSize != 0 && prefix.uncompressedSize > kFuzzMessageBytes)
        return true;

    uint8_t* message = nullptr;
    int lz4Result = 0;
    const FrameCodec::DecodeStatus status =
        FrameCodec::decode(prefix, body.data(), bodySize, message, lz4Result);
    if (status != FrameCodec::DecodeStatus::Ok) {
        require(message == nullptr);
        return true;
    }
    require(message != nullptr);
    // Every valid block of a large message has its header within reach.
    if (prefix.compressedSize != 0 && FrameCodec::needsTypeCheck(prefix))
        require(judged && memcmp(early, message, MESSAGE_HEADER_SIZE) == 0);
    // Never more than the frame announced, and the header's length agrees with the bytes.
    const uint64_t total = MessageHeader::totalSize(message);
    require(total <= prefix.uncompressedSize);
    require(FrameCodec::messageFits(message, prefix.uncompressedSize));
    if (prefix.compressedSize == 0) {
        require(total <= bodySize);
        require(memcmp(message, body.data(), size_t(total)) == 0);
    }
    roundTrip(message, 0);
    roundTrip(message, UINT32_MAX);
    free(message);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* cursor = data;
    size_t left = size;
    while (readFrame(cursor, left)) {
    }

    // The input as one message: a header (zero-filled where the input is short) whose
    // length field covers the rest.
    std::vector<uint8_t> message(std::max<size_t>(size, MESSAGE_HEADER_SIZE));
    if (size)
        memcpy(message.data(), data, size);
    MessageHeader::setLength(message.data(), uint32_t(message.size() - MESSAGE_HEADER_SIZE));
    roundTrip(message.data(), size ? data[0] : 0);
    return 0;
}
