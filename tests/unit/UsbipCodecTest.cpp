/*
 * Tests how UsbipCodec maps UsbipHeader to and from the 48-byte USB/IP header, whose 32-bit fields
 * travel big-endian while the 8 setup bytes at offset 40 are copied unchanged. Also covers the
 * CMD_SUBMIT and RET_SUBMIT checks, where an empty string means accepted, the sizes of the bytes
 * that follow a submit, the 16-byte iso packet descriptors, and the RET_UNLINK reply built from an
 * unlink.
 */
#include "driver/UsbipCodec.h"

#include "connection/MessageHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Only direction, endpoint, buffer length and packet count vary between callers; seqnum and devid
// are fixed.
UsbipHeader submit(uint32_t direction, uint32_t ep, int32_t length, int32_t packets = 0)
{
    UsbipHeader h;
    h.command = USBIP_CMD_SUBMIT;
    h.seqnum = 7;
    h.devid = 0x10004;
    h.direction = direction;
    h.ep = ep;
    h.transferBufferLength = length;
    h.numberOfPackets = packets;
    return h;
}

} // namespace

TEST(UsbipCodec, CmdSubmitIsBigEndianOnTheWire)
{
    UsbipHeader h = submit(1, 2, 0x01020304, 0);
    h.transferFlags = 0x200;
    h.startFrame = -1;
    h.interval = 8;
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 0x40, 0};
    memcpy(h.setup, setup, 8);
    uint8_t wire[48];
    UsbipCodec::encodeHeader(h, wire);
    // Seven big-endian words: command, seqnum, devid, direction, ep, transfer flags and buffer
    // length.
    const uint8_t expectedHead[28] = {0, 0, 0, 1, 0, 0, 0, 7, 0, 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2,
                                      0, 0, 2, 0, 1, 2, 3, 4};
    EXPECT_EQ(0, memcmp(wire, expectedHead, sizeof expectedHead));
    EXPECT_EQ(0, memcmp(wire + 40, setup, 8)); // setup is never swapped

    UsbipHeader back;
    ASSERT_TRUE(UsbipCodec::decodeHeader(wire, sizeof wire, back));
    EXPECT_EQ(back.seqnum, 7u);
    EXPECT_EQ(back.transferFlags, 0x200u);
    EXPECT_EQ(back.transferBufferLength, 0x01020304);
    EXPECT_EQ(back.startFrame, -1);
    EXPECT_EQ(back.interval, 8);
    EXPECT_EQ(0, memcmp(back.setup, setup, 8));
}

TEST(UsbipCodec, EachCommandRoundTripsItsOwnFields)
{
    UsbipHeader unlink;
    unlink.command = USBIP_CMD_UNLINK;
    unlink.seqnum = 9;
    unlink.unlinkSeqnum = 5;
    UsbipHeader ret;
    ret.command = USBIP_RET_SUBMIT;
    ret.seqnum = 5;
    ret.status = -32;
    ret.actualLength = 100;
    ret.startFrame = 3;
    ret.numberOfPackets = 2;
    ret.errorCount = 1;
    // Fields a command does not carry are compared too, so they must come back as a fresh
    // UsbipHeader holds them.
    for (const UsbipHeader& h : {unlink, ret}) {
        uint8_t wire[48];
        UsbipCodec::encodeHeader(h, wire);
        UsbipHeader back;
        ASSERT_TRUE(UsbipCodec::decodeHeader(wire, 48, back));
        EXPECT_EQ(back.command, h.command);
        EXPECT_EQ(back.unlinkSeqnum, h.unlinkSeqnum);
        EXPECT_EQ(back.status, h.status);
        EXPECT_EQ(back.actualLength, h.actualLength);
        EXPECT_EQ(back.numberOfPackets, h.numberOfPackets);
        EXPECT_EQ(back.errorCount, h.errorCount);
    }
}

TEST(UsbipCodec, ShortHeaderIsRefused)
{
    uint8_t wire[48] = {};
    UsbipHeader h;
    EXPECT_FALSE(UsbipCodec::decodeHeader(wire, 47, h));
    // A null buffer is refused even when the stated size is large enough.
    EXPECT_FALSE(UsbipCodec::decodeHeader(nullptr, 48, h));
    EXPECT_TRUE(UsbipCodec::decodeHeader(wire, 48, h));
}

TEST(UsbipCodec, UnknownCommandDecodesOnlyTheBasicHeader)
{
    uint8_t wire[48];
    memset(wire, 0xFF, sizeof wire);
    wire[0] = wire[1] = wire[2] = 0;
    wire[3] = 9;
    UsbipHeader h;
    ASSERT_TRUE(UsbipCodec::decodeHeader(wire, 48, h));
    EXPECT_EQ(h.command, 9u);
    // Every byte after the command is 0xFF, so zero here shows that the submit fields were not
    // read for an unknown command.
    EXPECT_EQ(h.transferBufferLength, 0);
    EXPECT_EQ(h.numberOfPackets, 0);
}

TEST(UsbipCodec, SubmitChecks)
{
    const int64_t maxIso1024 = UsbipCodec::maxTransferBufferLength(1024);
    const int64_t max0 = UsbipCodec::maxTransferBufferLength(0);
    EXPECT_EQ(max0, int64_t(MAX_MESSAGE_SIZE) - 33 - 17);
    // With no iso packets the largest accepted buffer is MAX_MESSAGE_SIZE minus 50. The cases
    // probe each edge: one byte past it, negative lengths, more than 1024 or negative packets,
    // direction 2 and endpoint 16.
    struct Case {
        uint32_t direction, ep;
        int64_t length;
        int32_t packets;
        bool ok;
    } cases[] = {
        {1, 1, 512, 0, true},
        {0, 0, 0, 0, true},
        {0, 15, max0, 0, true},
        {0, 15, max0 + 1, 0, false},
        {0, 1, -1, 0, false},
        {1, 1, INT32_MIN, 0, false},
        {1, 3, 100, 1024, true},
        {1, 3, maxIso1024, 1024, true},
        {1, 3, maxIso1024 + 1, 1024, false},
        {1, 3, 100, 1025, false},
        {1, 3, 100, -1, false},
        {2, 1, 0, 0, false},
        {1, 16, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Lengths are narrowed to int32_t, so INT32_MIN reaches the check as a negative buffer
        // length.
        UsbipHeader h = submit(c.direction, c.ep, int32_t(c.length), c.packets);
        EXPECT_EQ(UsbipCodec::checkCmdSubmit(h).empty(), c.ok)
            << "direction " << c.direction << " ep " << c.ep << " length " << c.length << " packets " << c.packets;
    }
    UsbipHeader notSubmit = submit(1, 1, 0);
    notSubmit.command = USBIP_CMD_UNLINK;
    EXPECT_FALSE(UsbipCodec::checkCmdSubmit(notSubmit).empty());
}

TEST(UsbipCodec, BytesThatFollowASubmit)
{
    EXPECT_EQ(UsbipCodec::submitOutDataSize(submit(0, 2, 64)), 64u);
    EXPECT_EQ(UsbipCodec::submitOutDataSize(submit(1, 2, 64)), 0u);
    // Each iso packet descriptor takes 16 bytes, so 3 packets add 48 bytes after the submit.
    EXPECT_EQ(UsbipCodec::submitIsoDescriptorsSize(submit(1, 3, 96, 3)), 48u);
    EXPECT_EQ(UsbipCodec::submitIsoDescriptorsSize(submit(1, 3, 96, 0)), 0u);
    // Direction 1 sets bit 0x80 on the endpoint number, so ep 1 becomes 0x81.
    EXPECT_EQ(UsbipCodec::endpointAddress(submit(1, 1, 0)), 0x81);
    EXPECT_EQ(UsbipCodec::endpointAddress(submit(0, 2, 0)), 0x02);
}

TEST(UsbipCodec, RetSubmitChecks)
{
    UsbipHeader h;
    h.command = USBIP_RET_SUBMIT;
    h.actualLength = 10;
    EXPECT_TRUE(UsbipCodec::checkRetSubmit(h).empty());
    h.actualLength = -1;
    EXPECT_FALSE(UsbipCodec::checkRetSubmit(h).empty());
    h.actualLength = 0;
    // A zero actual length passes, so only the 1025 packets make this case fail.
    h.numberOfPackets = 1025;
    EXPECT_FALSE(UsbipCodec::checkRetSubmit(h).empty());
}

TEST(UsbipCodec, IsoPacketsStayInsideTheirBlock)
{
    UsbipIsoPacket p{0x10, 0x20, 0x08, -18};
    std::vector<uint8_t> block(32);
    UsbipCodec::encodeIsoPacket(p, block.data() + 16);
    // Offset, length, actual length and status are four big-endian words; -18 appears as FF FF FF
    // EE.
    const uint8_t expected[16] = {0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xEE};
    EXPECT_EQ(0, memcmp(block.data() + 16, expected, 16));
    UsbipIsoPacket back;
    // Index 1 reads bytes 16 to 31; a block one byte short, or index 2 in 32 bytes, is refused.
    ASSERT_TRUE(UsbipCodec::decodeIsoPacket(block.data(), block.size(), 1, back));
    EXPECT_EQ(back.offset, 0x10u);
    EXPECT_EQ(back.status, -18);
    EXPECT_FALSE(UsbipCodec::decodeIsoPacket(block.data(), 31, 1, back));
    EXPECT_FALSE(UsbipCodec::decodeIsoPacket(block.data(), block.size(), 2, back));
}

TEST(UsbipCodec, RetUnlinkCarriesTheUnlinksOwnSeqnumAndStatus)
{
    UsbipHeader unlink;
    unlink.command = USBIP_CMD_UNLINK;
    unlink.seqnum = 0x22;
    unlink.devid = 0x10005;
    unlink.unlinkSeqnum = 0x21;
    uint8_t wire[48];
    memset(wire, 0xAA, sizeof wire);
    UsbipCodec::encodeRetUnlink(unlink, 1, 3, -104, wire);
    // Command 4, then the unlink's own seqnum and devid, the second and third arguments in the
    // next two words, and status -104 as FF FF FF 98.
    const uint8_t expected[24] = {0, 0, 0, 4, 0, 0, 0, 0x22, 0, 1, 0, 5, 0, 0, 0, 1, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0x98};
    EXPECT_EQ(0, memcmp(wire, expected, 24));
    // The rest of the header is zeroed over the 0xAA fill.
    for (int i = 24; i < 48; ++i)
        EXPECT_EQ(wire[i], 0) << i;
}
