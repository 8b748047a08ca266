// HubFrame: the hub side's own reading and writing of framed messages.
// Frame: u32 compressed size, u32 uncompressed size (little-endian), then an LZ4 block
// (compressed size != 0) or the raw message. Message: u8 type, u32 timeoutMs, 12 opaque
// bytes, u64 requestId, u32 address, u32 length, payload. Pure functions plus a blocking
// reader over a descriptor; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hub {

constexpr uint32_t kHeaderSize = 33;
constexpr uint32_t kMaxMessage = 52428800;

struct Message {
    uint8_t type = 0;
    uint32_t timeoutMs = 0;
    uint8_t opaque[12] = {};
    uint64_t requestId = 0;
    uint32_t address = 0;
    std::vector<uint8_t> payload;
};

uint32_t get32(const uint8_t* p);
uint64_t get64(const uint8_t* p);
void put32(uint8_t* p, uint32_t v);
void put64(uint8_t* p, uint64_t v);

// The message's bytes (header and payload).
std::vector<uint8_t> serialize(const Message& m);
// A frame; compressed when the message is larger than `compressLimit` and the block is
// no larger than the message.
std::vector<uint8_t> encodeFrame(const Message& m, uint32_t compressLimit);

// Reads one frame from `fd` (blocking). Returns false with `why` set on end of stream
// ("eof"), a socket error or a frame the hub refuses. `scratch` buffers are reused.
struct FrameInfo {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
};
bool readFrame(int fd, Message& out, FrameInfo& info, std::vector<uint8_t>& body, std::vector<uint8_t>& plain,
               std::string& why);

// Writes all bytes; false on failure.
bool writeAll(int fd, const uint8_t* data, size_t size);

std::string hex(const uint8_t* data, size_t size);
bool parseHex(const std::string& text, std::vector<uint8_t>& out);

}  // namespace hub
