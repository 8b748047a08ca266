// UsbipWire: the host side of the USB/IP wire as pure functions: CMD_SUBMIT and
// CMD_UNLINK out, RET_SUBMIT and RET_UNLINK in, isochronous packet descriptors both
// ways, and the stream pattern that bulk runs write and verify. Kept apart from the
// client's own codec on purpose, so a fault shared by both cannot hide. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vhci {

constexpr uint32_t kUsbipCmdSubmit = 1;
constexpr uint32_t kUsbipCmdUnlink = 2;
constexpr uint32_t kUsbipRetSubmit = 3;
constexpr uint32_t kUsbipRetUnlink = 4;
constexpr size_t kUsbipHeaderSize = 48;
constexpr size_t kUsbipIsoSize = 16;

// transfer_flags bits that Linux sets on the URBs it hands to vhci_hcd.
constexpr uint32_t kUrbShortNotOk = 0x0001;
constexpr uint32_t kUrbIsoAsap = 0x0002;
constexpr uint32_t kUrbDirIn = 0x0200;

struct SubmitHeader {
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;  // 0 OUT, 1 IN
    uint32_t ep = 0;
    uint32_t transferFlags = 0;
    int32_t bufferLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t interval = 0;
    uint8_t setup[8] = {};
};

// The fields of a reply header (RET_SUBMIT or RET_UNLINK; the latter uses only `status`).
struct ReplyHeader {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t status = 0;
    int32_t actualLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t errorCount = 0;
};

struct IsoPacket {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};

uint32_t readBe32(const uint8_t* p);
void writeBe32(uint8_t* p, uint32_t v);

void encodeSubmit(const SubmitHeader& h, uint8_t out[kUsbipHeaderSize]);
void encodeUnlink(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                  uint32_t unlinkSeqnum, uint8_t out[kUsbipHeaderSize]);
// Reads the 48 bytes at `p` (the caller has them all).
ReplyHeader decodeReply(const uint8_t* p);
void encodeIso(const IsoPacket& iso, uint8_t out[kUsbipIsoSize]);
IsoPacket decodeIso(const uint8_t* p);

// The bulk stream pattern: byte i of a stream is patternByte(i). Periodic with a period
// that no power of two divides, so a shifted or repeated block shows.
constexpr uint64_t kPatternPeriod = 65521;
uint8_t patternByte(uint64_t i);
// The noise pattern, chosen with setNoisePattern (the control command PATTERN): bytes
// that LZ4 cannot shrink, periodic only beyond its 64 KiB window.
constexpr uint64_t kNoisePeriod = 1048573;
void setNoisePattern(bool noise);
// Fills `len` bytes with the stream from position `pos` (block copies from a table).
void fillPattern(uint8_t* out, size_t len, uint64_t pos);
// The first position in [pos, pos+len) whose byte differs, or -1 when all match.
int64_t checkPattern(const uint8_t* data, size_t len, uint64_t pos);

std::string toHex(const uint8_t* data, size_t len);
bool fromHex(const std::string& hex, std::string& out);

}  // namespace vhci
