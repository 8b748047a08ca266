/*
 * Pins how a USB/IP submit header becomes an outgoing message: its type, the header's request id
 * (taken from seqnum), its address and timeout, and the payload byte offsets, for bulk, interrupt,
 * control and isochronous endpoints. Control requests on endpoint 0 are split further into
 * set-address, clear-halt and plain transfers. Malformed headers are refused with text. A bulk-OUT
 * message prepared in advance is handed over rather than copied. Every case builds its header with
 * the helpers below, so seqnum 0x1234 and devid 0x10004 recur in the expectations.
 */
#include "driver/UsbipSubmitTranslator.h"

#include "connection/MessageTypes.h"
#include "connection/WireBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds a submit header with the fixed seqnum 0x1234, which is expected back as the message's
// request id, and the fixed devid 0x10004, which the unknown-endpoint text prints in decimal as
// 65540. In these tests direction 1 is IN and 0 is OUT.
UsbipHeader submit(uint32_t direction, uint32_t ep, int32_t length, int32_t packets = 0)
{
    UsbipHeader h;
    h.command = USBIP_CMD_SUBMIT;
    h.seqnum = 0x1234;
    h.devid = 0x10004;
    h.direction = direction;
    h.ep = ep;
    h.transferBufferLength = length;
    h.numberOfPackets = packets;
    return h;
}

// A control request always goes to endpoint 0. Exactly 8 bytes of setup are copied, so every
// caller passes eight.
UsbipHeader control(uint32_t direction, std::vector<uint8_t> setup, int32_t length = 0)
{
    UsbipHeader h = submit(direction, 0, length);
    memcpy(h.setup, setup.data(), 8);
    return h;
}

// Encodes one 16-byte USB/IP descriptor per packet, with each offset running on from the lengths
// before it: {2, 2} gives offsets 0 and 2. The offsets do not appear in the 12-byte packet entries
// of the message.
std::vector<uint8_t> isoDescriptors(const std::vector<uint32_t>& lengths)
{
    std::vector<uint8_t> out(16 * lengths.size());
    uint32_t offset = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        UsbipIsoPacket p{offset, lengths[i], 0, 0};
        UsbipCodec::encodeIsoPacket(p, out.data() + 16 * i);
        offset += lengths[i];
    }
    return out;
}

// The whole message size, header included. The header is 33 bytes: the control case totals 57 with
// a 24-byte payload.
uint64_t size(const MessagePtr& m) { return MessageHeader::totalSize(m.get()); }
const uint8_t* payload(const MessagePtr& m) { return MessageHeader::payload(m.get()); }

// Passed to the translator as the target address and expected back unchanged in the message
// header.
constexpr uint32_t kAddress = 0x0301;

} // namespace

TEST(UsbipSubmitTranslator, BulkInRequest)
{
    auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(submit(1, 1, 512), nullptr, 0, nullptr, 0,
                                                                     kAddress, USB_ENDPOINT_BULK);
    ASSERT_EQ(t.outcome, SubmitTranslation::Outcome::Message) << t.error;
    const uint8_t* m = t.message.get();
    // 33 header bytes plus a 13-byte payload: an IN request carries no data, only the length it
    // asks for.
    EXPECT_EQ(size(t.message), 46u);
    EXPECT_EQ(MessageHeader::type(m), MSG_BULK_INT_TRANSFER);
    // Bulk, interrupt and control messages carry a 3000 ms timeout; isochronous and clear-halt
    // messages carry 0.
    EXPECT_EQ(MessageHeader::timeoutMs(m), 3000u);
    EXPECT_EQ(MessageHeader::requestId(m), 0x1234u);
    EXPECT_EQ(MessageHeader::address(m), kAddress);
    // Endpoint 1 with the IN direction becomes 0x81, so the direction sets the top bit of the
    // endpoint number; the word at offset 9 is the 512 bytes asked for.
    EXPECT_EQ(WireBytes::le32(payload(t.message)), 0x81u);
    EXPECT_EQ(WireBytes::le32(payload(t.message) + 5), 3u);
    EXPECT_EQ(WireBytes::le32(payload(t.message) + 9), 512u);
}

TEST(UsbipSubmitTranslator, InterruptOutCarriesItsData)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    UsbipHeader h = submit(0, 2, 4);
    h.transferFlags = 1;
    auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(h, data, 4, nullptr, 0, kAddress,
                                                                     USB_ENDPOINT_INTERRUPT);
    ASSERT_EQ(t.outcome, SubmitTranslation::Outcome::Message) << t.error;
    // 13 fixed payload bytes plus the 4 OUT data bytes, which start at offset 13.
    EXPECT_EQ(MessageHeader::length(t.message.get()), 17u);
    EXPECT_EQ(payload(t.message)[4], 2);
    EXPECT_EQ(WireBytes::le32(payload(t.message) + 5), 1u);
    EXPECT_EQ(0, memcmp(payload(t.message) + 13, data, 4));
}

TEST(UsbipSubmitTranslator, BulkOutReadIntoAPreparedMessageIsTakenWithoutACopy)
{
    // The same request twice: data in a buffer of its own, and data read into the
    // message prepared for it. Both give the same bytes; the prepared one is the message.
    const std::vector<uint8_t> data = {9, 8, 7, 6, 5};
    UsbipHeader h = submit(0, 2, 5);
    auto copied = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(h, data.data(), 5, nullptr, 0, kAddress,
                                                                          USB_ENDPOINT_BULK);
    // prepareBulkOut allocates a message sized for 5 data bytes. bulkOutData points at where those
    // bytes sit, so a reader can fill the message directly.
    MessagePtr prepared = UsbipSubmitTranslator::prepareBulkOut(5);
    ASSERT_TRUE(prepared);
    uint8_t* const area = UsbipSubmitTranslator::bulkOutData(prepared.get());
    memcpy(area, data.data(), 5);
    const uint8_t* const message = prepared.get();
    auto inPlace = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(h, area, 5, nullptr, 0, kAddress,
                                                                           USB_ENDPOINT_BULK, &prepared);
    ASSERT_EQ(inPlace.outcome, SubmitTranslation::Outcome::Message) << inPlace.error;
    EXPECT_EQ(inPlace.message.get(), message);
    EXPECT_FALSE(prepared);
    ASSERT_EQ(MessageHeader::totalSize(inPlace.message.get()), MessageHeader::totalSize(copied.message.get()));
    EXPECT_EQ(0, memcmp(inPlace.message.get(), copied.message.get(), MessageHeader::totalSize(copied.message.get())));

    // A prepared message is left alone for a request that is not bulk or interrupt.
    MessagePtr unused = UsbipSubmitTranslator::prepareBulkOut(5);
    // Type -1 on endpoint 2 is neither bulk nor interrupt, so no message results and the prepared
    // one stays with its owner.
    auto iso = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(
        h, UsbipSubmitTranslator::bulkOutData(unused.get()), 5, nullptr, 0, kAddress, -1, &unused);
    EXPECT_NE(iso.outcome, SubmitTranslation::Outcome::Message);
    EXPECT_TRUE(unused);
}

TEST(UsbipSubmitTranslator, ControlOutWithEightDataBytes)
{
    const std::vector<uint8_t> setup = {0x21, 9, 0, 2, 0, 0, 8, 0};
    const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(control(0, setup, 8), data, 8, nullptr, 0,
                                                                     kAddress, USB_ENDPOINT_UNKNOWN);
    ASSERT_EQ(t.outcome, SubmitTranslation::Outcome::Message) << t.error;
    // 33 header bytes plus a 24-byte payload: the endpoint word, the flags word, the 8 setup bytes
    // at offset 8, then the 8 OUT data bytes at offset 16.
    EXPECT_EQ(size(t.message), 57u);
    EXPECT_EQ(MessageHeader::type(t.message.get()), MSG_CTRL_TRANSFER);
    EXPECT_EQ(MessageHeader::length(t.message.get()), 24u);
    EXPECT_EQ(MessageHeader::timeoutMs(t.message.get()), 3000u);
    EXPECT_EQ(WireBytes::le32(payload(t.message)), 0u);
    EXPECT_EQ(0, memcmp(payload(t.message) + 8, setup.data(), 8));
    EXPECT_EQ(0, memcmp(payload(t.message) + 16, data, 8));
}

TEST(UsbipSubmitTranslator, ControlInCarriesNoData)
{
    auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(control(1, {0x80, 6, 0, 1, 0, 0, 18, 0}, 18),
                                                                     nullptr, 0, nullptr, 0, kAddress, -1);
    ASSERT_EQ(t.outcome, SubmitTranslation::Outcome::Message) << t.error;
    // 8 bytes of endpoint and flags plus 8 setup bytes; the 18 bytes asked for are not part of the
    // message.
    EXPECT_EQ(MessageHeader::length(t.message.get()), 16u);
}

TEST(UsbipSubmitTranslator, TransferFlags)
{
    // Pairs of USB/IP transfer flags and message flags. Bit 0 maps to 2 and bit 1 to 4, while
    // 0x200 and 0x40000 are dropped, so 0x40003 gives 6. The mapped value lands in the control
    // payload's word at offset 4.
    const uint32_t cases[][2] = {{0, 0}, {1, 2}, {2, 4}, {3, 6}, {0x200, 0}, {0x40003, 6}};
    for (auto& c : cases) {
        EXPECT_EQ(UsbipSubmitTranslator::transferFlagsToMessageFlags(c[0]), c[1]) << c[0];
        UsbipHeader h = control(1, {0x80, 6, 0, 1, 0, 0, 18, 0}, 18);
        h.transferFlags = c[0];
        auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(h, nullptr, 0, nullptr, 0, kAddress, -1);
        ASSERT_TRUE(t.message);
        EXPECT_EQ(WireBytes::le32(payload(t.message) + 4), c[1]);
    }
}

TEST(UsbipSubmitTranslator, IsochronousInWithEightPackets)
{
    std::vector<uint32_t> lengths(8, 192);
    auto iso = isoDescriptors(lengths);
    UsbipHeader h = submit(1, 3, 8 * 192, 8);
    h.startFrame = 77;
    auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(h, nullptr, 0, iso.data(), iso.size(), kAddress,
                                                                     USB_ENDPOINT_ISOCHRONOUS);
    ASSERT_EQ(t.outcome, SubmitTranslation::Outcome::Message) << t.error;
    const uint8_t* p = payload(t.message);
    EXPECT_EQ(MessageHeader::type(t.message.get()), MSG_ISO_TRANSFER);
    // 17 fixed bytes plus one 12-byte entry per packet: 17 + 8 × 12 = 113. An IN request adds no
    // data.
    EXPECT_EQ(MessageHeader::length(t.message.get()), 113u);
    EXPECT_EQ(MessageHeader::timeoutMs(t.message.get()), 0u);
    // The words at offsets 5, 9 and 13 hold the total length 1536, the start frame 77 and the
    // packet count 8.
    EXPECT_EQ(WireBytes::le32(p), 0x83u);
    EXPECT_EQ(WireBytes::le32(p + 5), 8u * 192);
    EXPECT_EQ(WireBytes::le32(p + 9), 77u);
    EXPECT_EQ(WireBytes::le32(p + 13), 8u);
    for (int i = 0; i < 8; ++i) {
        // Each entry starts at 17 + 12·i with the packet's length, and the two words after it are
        // zero.
        EXPECT_EQ(WireBytes::le32(p + 17 + 12 * i), 192u);
        EXPECT_EQ(WireBytes::le32(p + 21 + 12 * i), 0u);
        EXPECT_EQ(WireBytes::le32(p + 25 + 12 * i), 0u);
    }
}

TEST(UsbipSubmitTranslator, IsochronousOutPutsDataAfterThePackets)
{
    auto iso = isoDescriptors({2, 2});
    const uint8_t data[4] = {0xA, 0xB, 0xC, 0xD};
    auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(submit(0, 4, 4, 2), data, 4, iso.data(),
                                                                     iso.size(), kAddress, USB_ENDPOINT_ISOCHRONOUS);
    ASSERT_EQ(t.outcome, SubmitTranslation::Outcome::Message) << t.error;
    // 17 fixed bytes, two 12-byte packet entries, then the 4 data bytes at offset 41.
    EXPECT_EQ(MessageHeader::length(t.message.get()), 17u + 24 + 4);
    EXPECT_EQ(0, memcmp(payload(t.message) + 41, data, 4));
}

TEST(UsbipSubmitTranslator, ControlPathDecisions)
{
    // Standard setup packets on endpoint 0. Request 5 with request type 0 (SET_ADDRESS) comes out
    // as SetAddress with no message. CLEAR_FEATURE (1) to an endpoint with feature 0 becomes a
    // clear-halt message. Feature 1, SET_CONFIGURATION (9), and request 5 with the IN bit 0x80 set
    // all stay plain control transfers.
    struct Case {
        std::vector<uint8_t> setup;
        SubmitTranslation::Outcome outcome;
        uint8_t type;
    } cases[] = {
        {{0, 5, 3, 0, 0, 0, 0, 0}, SubmitTranslation::Outcome::SetAddress, 0},
        {{2, 1, 0, 0, 2, 0, 0, 0}, SubmitTranslation::Outcome::Message, MSG_CLEAR_HALT},
        {{2, 1, 1, 0, 2, 0, 0, 0}, SubmitTranslation::Outcome::Message, MSG_CTRL_TRANSFER},
        {{0, 9, 2, 0, 0, 0, 0, 0}, SubmitTranslation::Outcome::Message, MSG_CTRL_TRANSFER},
        {{0x80, 5, 0, 0, 0, 0, 0, 0}, SubmitTranslation::Outcome::Message, MSG_CTRL_TRANSFER},
    };
    for (const Case& c : cases) {
        auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(control(0, c.setup), nullptr, 0, nullptr, 0,
                                                                         kAddress, -1);
        ASSERT_EQ(t.outcome, c.outcome) << int(c.setup[0]) << " " << int(c.setup[1]);
        if (c.outcome == SubmitTranslation::Outcome::Message)
            EXPECT_EQ(MessageHeader::type(t.message.get()), c.type);
        else
            EXPECT_FALSE(t.message);
    }
}

TEST(UsbipSubmitTranslator, ClearHaltNamesTheEndpoint)
{
    auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(control(0, {2, 1, 0, 0, 0x82, 0, 0, 0}), nullptr,
                                                                     0, nullptr, 0, kAddress, -1);
    ASSERT_TRUE(t.message);
    // 33 header bytes plus a 4-byte word naming the endpoint, taken from setup bytes 4 and 5
    // (wIndex), 0x82 here.
    EXPECT_EQ(size(t.message), 37u);
    EXPECT_EQ(MessageHeader::timeoutMs(t.message.get()), 0u);
    EXPECT_EQ(MessageHeader::requestId(t.message.get()), 0x1234u);
    EXPECT_EQ(WireBytes::le32(payload(t.message)), 0x82u);
}

TEST(UsbipSubmitTranslator, UnknownEndpointIsReportedWithItsText)
{
    auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(submit(1, 5, 64), nullptr, 0, nullptr, 0,
                                                                     kAddress, USB_ENDPOINT_UNKNOWN);
    EXPECT_EQ(t.outcome, SubmitTranslation::Outcome::UnknownEndpoint);
    // The device id 0x10004 is printed in decimal and the endpoint number as given.
    EXPECT_EQ(t.error, "Unknown endpoint type for device 65540, ep 5");
    EXPECT_FALSE(t.message);
    // Type 2 is not taken as a known endpoint type either.
    auto odd = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(submit(1, 5, 64), nullptr, 0, nullptr, 0,
                                                                       kAddress, 2);
    EXPECT_EQ(odd.outcome, SubmitTranslation::Outcome::UnknownEndpoint);
}

TEST(UsbipSubmitTranslator, MalformedRequestsAreRefused)
{
    const uint8_t data[16] = {};
    auto iso2 = isoDescriptors({8, 8});
    auto isoTooLong = isoDescriptors({8, 9});
    // Each row names its broken rule in what. Two of them need numbers: two packets need 32
    // descriptor bytes but get 16, and lengths 8 + 9 = 17 exceed the 16-byte buffer. A refusal
    // never comes with a message and always comes with text.
    struct Case {
        const char* what;
        UsbipHeader h;
        const uint8_t* out;
        size_t outSize;
        const uint8_t* iso;
        size_t isoSize;
        int type;
    } cases[] = {
        {"negative length", submit(1, 1, -1), nullptr, 0, nullptr, 0, USB_ENDPOINT_BULK},
        {"OUT data shorter than announced", submit(0, 1, 16), data, 8, nullptr, 0, USB_ENDPOINT_BULK},
        {"OUT data on an IN request", submit(1, 1, 16), data, 16, nullptr, 0, USB_ENDPOINT_BULK},
        {"OUT data missing", submit(0, 1, 16), nullptr, 16, nullptr, 0, USB_ENDPOINT_BULK},
        {"descriptor bytes do not match count", submit(1, 3, 16, 2), nullptr, 0, iso2.data(), 16,
         USB_ENDPOINT_ISOCHRONOUS},
        {"packets on a bulk endpoint", submit(1, 1, 16, 2), nullptr, 0, iso2.data(), iso2.size(), USB_ENDPOINT_BULK},
        {"packets on endpoint 0", submit(1, 0, 16, 2), nullptr, 0, iso2.data(), iso2.size(), -1},
        {"packets longer than the buffer", submit(1, 3, 16, 2), nullptr, 0, isoTooLong.data(), isoTooLong.size(),
         USB_ENDPOINT_ISOCHRONOUS},
        {"1025 packets", submit(1, 3, 16, 1025), nullptr, 0, nullptr, 0, USB_ENDPOINT_ISOCHRONOUS},
        {"oversize buffer", submit(1, 1, int32_t(MAX_MESSAGE_SIZE)), nullptr, 0, nullptr, 0, USB_ENDPOINT_BULK},
        {"direction 2", submit(2, 1, 0), nullptr, 0, nullptr, 0, USB_ENDPOINT_BULK},
    };
    for (const Case& c : cases) {
        auto t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(c.h, c.out, c.outSize, c.iso, c.isoSize,
                                                                         kAddress, c.type);
        EXPECT_EQ(t.outcome, SubmitTranslation::Outcome::Refused) << c.what;
        EXPECT_FALSE(t.message) << c.what;
        EXPECT_FALSE(t.error.empty()) << c.what;
    }
}

TEST(UsbipSubmitTranslator, CancelTransfer)
{
    MessagePtr m = UsbipSubmitTranslator::buildCancelTransfer(kAddress, 0x81);
    ASSERT_TRUE(m);
    EXPECT_EQ(MessageHeader::type(m.get()), MSG_CANCEL_TRANSFER);
    // 33 header bytes plus the endpoint word. A cancel carries request id 0 rather than a seqnum.
    EXPECT_EQ(MessageHeader::totalSize(m.get()), 37u);
    EXPECT_EQ(MessageHeader::requestId(m.get()), 0u);
    EXPECT_EQ(MessageHeader::address(m.get()), kAddress);
    EXPECT_EQ(WireBytes::le32(MessageHeader::payload(m.get())), 0x81u);
}
