// UsbipCodec: the USB/IP wire format spoken with vhci_hcd on a device socket: the 48-byte
// header of CMD_SUBMIT, RET_SUBMIT, CMD_UNLINK and RET_UNLINK, and the 16-byte isochronous
// packet descriptors, all big-endian on the wire and host order in the structs below.
//
// Pure functions over caller-owned byte buffers: no state, no locks, no logging; any thread
// may call them at any time. Decoders never read past the size they are given; encoders
// write exactly the number of bytes their contract names into a buffer the caller owns.
//
// A header whose lengths are refused (checkCmdSubmit) leaves the stream unreadable: the
// caller cannot know how many bytes follow it, so it must end the device's socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum UsbipCommandCode : uint32_t {
    USBIP_CMD_SUBMIT = 1,
    USBIP_CMD_UNLINK = 2,
    USBIP_RET_SUBMIT = 3,
    USBIP_RET_UNLINK = 4,
};

// One USB/IP header in host order. Which fields are meaningful depends on `command`;
// decodeHeader fills only those of its command and leaves the rest zero, encodeHeader
// writes only those of its command and zeros elsewhere.
struct UsbipHeader {
    // Basic header, every command (offsets 0-19).
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;      // low byte: the local device id
    uint32_t direction = 0;  // 0 OUT, 1 IN
    uint32_t ep = 0;         // endpoint number 0-15

    // CMD_SUBMIT (offsets 20-47).
    uint32_t transferFlags = 0;
    int32_t transferBufferLength = 0;
    int32_t startFrame = 0;       // also RET_SUBMIT
    int32_t numberOfPackets = 0;  // also RET_SUBMIT; 0 for non-isochronous transfers
    int32_t interval = 0;
    uint8_t setup[8] = {};        // as on the bus (little-endian fields), never swapped

    // CMD_UNLINK (offset 20).
    uint32_t unlinkSeqnum = 0;

    // RET_SUBMIT (offsets 20, 24, 36) and RET_UNLINK (offset 20).
    int32_t status = 0;
    int32_t actualLength = 0;
    int32_t errorCount = 0;
};

// One isochronous packet descriptor in host order.
struct UsbipIsoPacket {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};

class UsbipCodec {
public:
    static constexpr size_t kHeaderSize = 48;
    static constexpr size_t kIsoPacketSize = 16;
    // The kernel never sends more packets per URB; a larger count is refused.
    static constexpr int32_t kMaxIsoPackets = 1024;

    // The largest transfer_buffer_length accepted for a request of `numberOfPackets`
    // packets: every transfer message built from it, and the server's answer to it, then
    // fits in MAX_MESSAGE_SIZE (the isochronous fixed part, 17 + 12p, is the largest).
    static int64_t maxTransferBufferLength(int32_t numberOfPackets);

    // Reads the 48 bytes at `buf` (network order) into `out`. False only when `size` is
    // below 48. A command other than 1-4 yields just the basic header; whether it is
    // acceptable is the caller's decision.
    static bool decodeHeader(const uint8_t* buf, size_t size, UsbipHeader& out);

    // Writes `h` as 48 bytes in network order to `out` (the caller's 48-byte buffer).
    static void encodeHeader(const UsbipHeader& h, uint8_t* out);

    // Checks a decoded CMD_SUBMIT before anything that follows it is read: direction 0 or
    // 1, ep 0-15, 0 <= numberOfPackets <= 1024, 0 <= transferBufferLength <=
    // maxTransferBufferLength. Returns "" when acceptable, else the reason (a log text).
    static std::string checkCmdSubmit(const UsbipHeader& h);

    // Checks a decoded RET_SUBMIT (the peer side, used by the stand-in kernel and the fuzz
    // target): 0 <= actualLength within MAX_MESSAGE_SIZE, 0 <= numberOfPackets <= 1024.
    static std::string checkRetSubmit(const UsbipHeader& h);

    // Bytes that follow an accepted CMD_SUBMIT on the socket, in this order: OUT data
    // (transferBufferLength when direction is 0, else 0), then the isochronous
    // descriptors (16 x numberOfPackets). Only meaningful after checkCmdSubmit passed.
    static size_t submitOutDataSize(const UsbipHeader& h);
    static size_t submitIsoDescriptorsSize(const UsbipHeader& h);

    // Endpoint address of a request: direction << 7 | ep (ep masked to 4 bits).
    static uint8_t endpointAddress(const UsbipHeader& h);

    // Packet `index` of a block of descriptors (`size` bytes, network order). False when
    // the descriptor does not lie wholly inside the block.
    static bool decodeIsoPacket(const uint8_t* descriptors, size_t size, size_t index, UsbipIsoPacket& out);
    // Writes one descriptor as 16 bytes in network order to `out`.
    static void encodeIsoPacket(const UsbipIsoPacket& p, uint8_t* out);

    // The 48-byte RET_UNLINK for a CMD_UNLINK `unlink` that cancelled a request with
    // `direction` and `ep`: command 4, the unlink's own seqnum and devid, `status` at 20,
    // bytes 24-47 zero. Written to the caller's 48-byte `out`.
    static void encodeRetUnlink(const UsbipHeader& unlink, uint32_t direction, uint32_t ep, int32_t status,
                                uint8_t* out);
};
