/*
 * Tests how UsbipReplyBuilder turns a device answer message into the RET_SUBMIT reply to a USB/IP
 * submit. Each answer is a message header carrying type, request id and payload length, followed
 * by a little-endian payload whose layout depends on the type. The reply holds the encoded 48-byte
 * header, the data pieces and the iso descriptors, which flatten joins in that order. The tests
 * check that status and actual length follow the answer but never exceed what was requested or
 * carried. Malformed or unexpected answers must still produce one well-formed reply, and
 * status-only replies need no answer.
 */
#include "driver/UsbipReplyBuilder.h"

#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/WireBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// seqnum 0x55 matches the request id that answer writes into each message.
UsbipHeader request(uint32_t direction, uint32_t ep, int32_t length, int32_t packets = 0)
{
    UsbipHeader h;
    h.command = USBIP_CMD_SUBMIT;
    h.seqnum = 0x55;
    h.devid = 0x10006;
    h.direction = direction;
    h.ep = ep;
    h.transferBufferLength = length;
    h.numberOfPackets = packets;
    return h;
}

// A whole answer message: header + payload; `lengthField` overrides the announced length.
std::vector<uint8_t> answer(uint8_t type, const std::vector<uint8_t>& payload, int64_t lengthField = -1)
{
    std::vector<uint8_t> m(MESSAGE_HEADER_SIZE + payload.size());
    m[0] = type;
    MessageHeader::setRequestId(m.data(), 0x55);
    // A negative lengthField means the real payload size; a larger value makes the header announce
    // bytes the message does not hold.
    MessageHeader::setLength(m.data(), lengthField < 0 ? uint32_t(payload.size()) : uint32_t(lengthField));
    std::copy(payload.begin(), payload.end(), m.begin() + MESSAGE_HEADER_SIZE);
    return m;
}

void putI32(std::vector<uint8_t>& v, int32_t x)
{
    uint8_t b[4];
    // Answer payload integers are little-endian, unlike the big-endian USB/IP header.
    WireBytes::putLe32(b, uint32_t(x));
    v.insert(v.end(), b, b + 4);
}

// Bulk answer payload: a 4-byte result, then data bytes counting up from 0 so their order can be
// checked.
std::vector<uint8_t> bulkPayload(int32_t result, size_t dataBytes)
{
    std::vector<uint8_t> p;
    putI32(p, result);
    for (size_t i = 0; i < dataBytes; ++i)
        p.push_back(uint8_t(i));
    return p;
}

std::vector<uint8_t> ctrlPayload(int32_t status, int32_t actual, size_t dataBytes)
{
    // Control answer payload: 8 zero bytes, status, actual length, then data counting from 0xC0,
    // so 16 bytes come before the data.
    std::vector<uint8_t> p(8, 0);
    putI32(p, status);
    putI32(p, actual);
    for (size_t i = 0; i < dataBytes; ++i)
        p.push_back(uint8_t(0xC0 + i));
    return p;
}

// One 16-byte entry per packet with offsets laid end to end: lengths 32, 32, 32 give offsets 0, 32
// and 64.
std::vector<uint8_t> isoRequestDescriptors(const std::vector<uint32_t>& lengths)
{
    std::vector<uint8_t> out(16 * lengths.size());
    uint32_t offset = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        UsbipCodec::encodeIsoPacket(UsbipIsoPacket{offset, lengths[i], 0, 0}, out.data() + 16 * i);
        offset += lengths[i];
    }
    return out;
}

// Iso answer: result, error count, start frame, per packet {length, actual, status}, then
// each packet's slot of its full length filled with (packet index + 1) for `actual` bytes.
std::vector<uint8_t> isoPayload(int32_t result, const std::vector<uint32_t>& lengths,
                                const std::vector<uint32_t>& actuals, size_t trimData = 0)
{
    std::vector<uint8_t> p;
    putI32(p, result);
    putI32(p, 1);
    putI32(p, 900);
    for (size_t i = 0; i < lengths.size(); ++i) {
        putI32(p, int32_t(lengths[i]));
        putI32(p, int32_t(actuals[i]));
        putI32(p, i == 1 ? -18 : 0);
    }
    for (size_t i = 0; i < lengths.size(); ++i)
        for (uint32_t b = 0; b < lengths[i]; ++b)
            p.push_back(b < actuals[i] ? uint8_t(i + 1) : 0xEE);
    // trimData removes bytes from the end of the data area, giving an answer shorter than its
    // packet slots.
    p.resize(p.size() - trimData);
    return p;
}

UsbipHeader decoded(const UsbipReply& r)
{
    UsbipHeader h;
    // Decodes the reply's encoded header back into fields so tests compare values, not bytes.
    UsbipCodec::decodeHeader(r.header, sizeof r.header, h);
    return h;
}

UsbipIsoPacket replyPacket(const UsbipReply& r, size_t i)
{
    UsbipIsoPacket p;
    UsbipCodec::decodeIsoPacket(r.isoDescriptors.data(), r.isoDescriptors.size(), i, p);
    return p;
}

} // namespace

TEST(UsbipReplyBuilder, HeaderEchoesTheRequest)
{
    auto a = answer(MSG_BULK_INT_TRANSFER_ACK, bulkPayload(4, 4));
    UsbipReply r = UsbipReplyBuilder::buildRetSubmit(request(1, 2, 64), nullptr, 0, a.data(), a.size());
    UsbipHeader h = decoded(r);
    EXPECT_EQ(h.command, uint32_t(USBIP_RET_SUBMIT));
    EXPECT_EQ(h.seqnum, 0x55u);
    EXPECT_EQ(h.devid, 0x10006u);
    EXPECT_EQ(h.direction, 1u);
    EXPECT_EQ(h.ep, 2u);
    // A non-iso request gets zero start frame, packet count and error count.
    EXPECT_EQ(h.startFrame, 0);
    EXPECT_EQ(h.numberOfPackets, 0);
    EXPECT_EQ(h.errorCount, 0);
}

TEST(UsbipReplyBuilder, BulkAndControlResults)
{
    // A negative bulk result becomes the status and no data is sent. Otherwise status is 0 and the
    // result is the actual length, capped by the bytes carried (100 announced, 60 carried gives
    // 60) and by the request (100 against 50 gives 50). Control answers keep their status even
    // with data (-121 with 9 bytes), and a negative actual length becomes 0.
    struct Case {
        const char* what;
        uint32_t direction;
        int32_t requested;
        uint8_t type;
        std::vector<uint8_t> payload;
        int32_t status, actual;
        size_t dataBytes;
    } cases[] = {
        {"bulk -32", 1, 512, MSG_BULK_INT_TRANSFER_ACK, bulkPayload(-32, 0), -32, 0, 0},
        {"bulk IN 100", 1, 512, MSG_BULK_INT_TRANSFER_ACK, bulkPayload(100, 100), 0, 100, 100},
        {"bulk OUT 100", 0, 512, MSG_BULK_INT_TRANSFER_ACK, bulkPayload(100, 0), 0, 100, 0},
        {"bulk IN announces more than carried", 1, 512, MSG_BULK_INT_TRANSFER_ACK, bulkPayload(100, 60), 0, 60, 60},
        {"bulk IN carries more than requested", 1, 50, MSG_BULK_INT_TRANSFER_ACK, bulkPayload(100, 100), 0, 50, 50},
        {"bulk OUT announces more than requested", 0, 50, MSG_BULK_INT_TRANSFER_ACK, bulkPayload(100, 0), 0, 50, 0},
        {"ctrl IN 18", 1, 18, MSG_CTRL_TRANSFER_ACK, ctrlPayload(0, 18, 18), 0, 18, 18},
        {"ctrl IN stall", 1, 18, MSG_CTRL_TRANSFER_ACK, ctrlPayload(-32, 0, 0), -32, 0, 0},
        {"ctrl IN negative actual", 1, 18, MSG_CTRL_TRANSFER_ACK, ctrlPayload(0, -5, 4), 0, 0, 0},
        {"ctrl IN short with data", 1, 64, MSG_CTRL_TRANSFER_ACK, ctrlPayload(-121, 9, 9), -121, 9, 9},
        {"ctrl OUT", 0, 8, MSG_CTRL_TRANSFER_ACK, ctrlPayload(0, 8, 0), 0, 8, 0},
        {"clear halt", 0, 0, MSG_CLEAR_HALT_ACK, bulkPayload(-71, 0), -71, 0, 0},
    };
    for (const Case& c : cases) {
        auto a = answer(c.type, c.payload);
        UsbipReply r = UsbipReplyBuilder::buildRetSubmit(request(c.direction, 1, c.requested), nullptr, 0, a.data(),
                                                         a.size());
        EXPECT_TRUE(r.answerAccepted) << c.what << ": " << r.error;
        UsbipHeader h = decoded(r);
        EXPECT_EQ(h.status, c.status) << c.what;
        EXPECT_EQ(h.actualLength, c.actual) << c.what;
        EXPECT_EQ(r.dataSize(), c.dataBytes) << c.what;
        EXPECT_TRUE(r.isoDescriptors.empty()) << c.what;
        // flatten is the 48-byte header followed by the data bytes.
        EXPECT_EQ(r.flatten().size(), 48 + c.dataBytes) << c.what;
    }
}

TEST(UsbipReplyBuilder, InDataComesStraightFromTheAnswer)
{
    auto a = answer(MSG_BULK_INT_TRANSFER_ACK, bulkPayload(100, 100));
    UsbipReply r = UsbipReplyBuilder::buildRetSubmit(request(1, 1, 512), nullptr, 0, a.data(), a.size());
    ASSERT_EQ(r.data.size(), 1u);
    // IN data points into the answer buffer just after the 4-byte result rather than being copied,
    // so the answer must stay alive until the reply is flattened.
    EXPECT_EQ(r.data[0].data, a.data() + MESSAGE_HEADER_SIZE + 4);
    auto flat = r.flatten();
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(flat[48 + i], uint8_t(i));
}

TEST(UsbipReplyBuilder, SetConfigurationIsReportedOnlyWhenItSucceeded)
{
    UsbipHeader req = request(0, 0, 0);
    // A standard SET_CONFIGURATION setup with value 2. newConfigurationValue reports 2 only for a
    // control answer with status 0, and -1 for a stall, another request such as SET_INTERFACE, or
    // a bulk answer.
    const uint8_t setConfig2[8] = {0, 9, 2, 0, 0, 0, 0, 0};
    memcpy(req.setup, setConfig2, 8);
    auto ok = answer(MSG_CTRL_TRANSFER_ACK, ctrlPayload(0, 0, 0));
    EXPECT_EQ(UsbipReplyBuilder::buildRetSubmit(req, nullptr, 0, ok.data(), ok.size()).newConfigurationValue, 2);
    auto stall = answer(MSG_CTRL_TRANSFER_ACK, ctrlPayload(-32, 0, 0));
    EXPECT_EQ(UsbipReplyBuilder::buildRetSubmit(req, nullptr, 0, stall.data(), stall.size()).newConfigurationValue, -1);
    const uint8_t setInterface[8] = {1, 11, 1, 0, 0, 0, 0, 0};
    memcpy(req.setup, setInterface, 8);
    EXPECT_EQ(UsbipReplyBuilder::buildRetSubmit(req, nullptr, 0, ok.data(), ok.size()).newConfigurationValue, -1);
    auto bulkOk = answer(MSG_BULK_INT_TRANSFER_ACK, bulkPayload(0, 0));
    memcpy(req.setup, setConfig2, 8);
    EXPECT_EQ(UsbipReplyBuilder::buildRetSubmit(req, nullptr, 0, bulkOk.data(), bulkOk.size()).newConfigurationValue,
              -1);
}

TEST(UsbipReplyBuilder, IsochronousInIsGatheredFromItsSlots)
{
    const std::vector<uint32_t> lengths = {32, 32, 32};
    auto iso = isoRequestDescriptors(lengths);
    // Three 32-byte slots holding 10, 0 and 20 bytes, with status -18 on packet 1, error count 1
    // and start frame 900.
    auto a = answer(MSG_ISO_TRANSFER_ACK, isoPayload(0, lengths, {10, 0, 20}));
    UsbipReply r = UsbipReplyBuilder::buildRetSubmit(request(1, 3, 96, 3), iso.data(), iso.size(), a.data(), a.size());
    ASSERT_TRUE(r.answerAccepted) << r.error;
    UsbipHeader h = decoded(r);
    EXPECT_EQ(h.status, 0);
    // The header's actual length is the sum over packets: 10 + 0 + 20 = 30.
    EXPECT_EQ(h.actualLength, 30);
    EXPECT_EQ(h.numberOfPackets, 3);
    EXPECT_EQ(h.startFrame, 900);
    EXPECT_EQ(h.errorCount, 1);
    auto flat = r.flatten();
    // 48-byte header, 30 gathered data bytes, then three 16-byte descriptors.
    ASSERT_EQ(flat.size(), 48u + 30 + 48);
    std::vector<uint8_t> expectedData(10, 1);
    expectedData.insert(expectedData.end(), 20, 3); // packet 2 follows packet 0 directly
    EXPECT_EQ(std::vector<uint8_t>(flat.begin() + 48, flat.begin() + 78), expectedData);
    const uint32_t actuals[] = {10, 0, 20};
    for (size_t i = 0; i < 3; ++i) {
        UsbipIsoPacket p = replyPacket(r, i);
        // Offsets and lengths come from the request's descriptors, not from where the data landed
        // in the gathered buffer.
        EXPECT_EQ(p.offset, 32u * i);
        EXPECT_EQ(p.length, 32u);
        EXPECT_EQ(p.actualLength, actuals[i]);
        EXPECT_EQ(p.status, i == 1 ? -18 : 0);
    }
}

TEST(UsbipReplyBuilder, IsochronousActualLengthsAlwaysAddUp)
{
    const std::vector<uint32_t> lengths = {16, 16, 16};
    auto iso = isoRequestDescriptors(lengths);
    // Packet actual lengths are capped at their own length (40 becomes 16) and by the bytes really
    // held: trimming 20 of 48 leaves 28, split 16, 12, 0. A negative result zeroes every packet
    // and becomes the status, and OUT is capped at each length even with no data.
    struct Case {
        const char* what;
        uint32_t direction;
        int32_t result;
        std::vector<uint32_t> announced;
        size_t trim;
        int32_t status;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"packet announces more than its length", 1, 0, {40, 16, 16}, 0, 0, {16, 16, 16}},
        {"data area cut short", 1, 0, {16, 16, 16}, 20, 0, {16, 12, 0}},
        {"negative result", 1, -71, {16, 16, 16}, 0, -71, {0, 0, 0}},
        {"OUT keeps announced within length", 0, 0, {8, 40, 0}, 48, 0, {8, 16, 0}},
    };
    for (const Case& c : cases) {
        auto a = answer(MSG_ISO_TRANSFER_ACK, isoPayload(c.result, lengths, c.announced, c.trim));
        UsbipReply r = UsbipReplyBuilder::buildRetSubmit(request(c.direction, 3, 48, 3), iso.data(), iso.size(),
                                                         a.data(), a.size());
        ASSERT_TRUE(r.answerAccepted) << c.what << ": " << r.error;
        UsbipHeader h = decoded(r);
        EXPECT_EQ(h.status, c.status) << c.what;
        uint32_t sum = 0;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(replyPacket(r, i).actualLength, c.expected[i]) << c.what << " packet " << i;
            sum += replyPacket(r, i).actualLength;
        }
        // Whatever was capped, the header total equals the sum of the packet actual lengths, and
        // only IN replies carry that many data bytes.
        EXPECT_EQ(uint32_t(h.actualLength), sum) << c.what;
        EXPECT_EQ(r.dataSize(), c.direction == 1 ? sum : 0u) << c.what;
    }
}

TEST(UsbipReplyBuilder, IsochronousTotalNeverExceedsTheBuffer)
{
    // Descriptors that claim more than the buffer (never sent by the kernel) are still capped.
    auto iso = isoRequestDescriptors({16, 16});
    auto a = answer(MSG_ISO_TRANSFER_ACK, isoPayload(0, {16, 16}, {16, 16}));
    // Two full 16-byte packets against a 20-byte buffer are cut to 20 in both actual length and
    // data.
    UsbipReply r = UsbipReplyBuilder::buildRetSubmit(request(1, 3, 20, 2), iso.data(), iso.size(), a.data(), a.size());
    EXPECT_EQ(decoded(r).actualLength, 20);
    EXPECT_EQ(r.dataSize(), 20u);
}

TEST(UsbipReplyBuilder, RefusedAnswersStillGiveOneWellFormedReply)
{
    const std::vector<uint32_t> lengths = {8, 8};
    auto iso = isoRequestDescriptors(lengths);
    std::vector<uint8_t> tiny(20, 0);
    // Each case breaks a different check. They cover a 20-byte message shorter than a header, a
    // length field of 9 for 8 payload bytes, payloads short of their fixed part (3 of 4, 15 of 16,
    // 0 of 4), and 35 iso bytes where 12 fixed plus 12 per packet need 36. The rest are a bulk
    // answer to an iso request and answer types that are not transfer answers.
    struct Case {
        const char* what;
        UsbipHeader req;
        std::vector<uint8_t> msg;
    } cases[] = {
        {"shorter than a header", request(1, 1, 64), tiny},
        {"length field beyond the bytes", request(1, 1, 64), answer(MSG_BULK_INT_TRANSFER_ACK, bulkPayload(4, 4), 9)},
        {"bulk without result", request(1, 1, 64), answer(MSG_BULK_INT_TRANSFER_ACK, {1, 2, 3})},
        {"ctrl without actual length", request(1, 0, 64), answer(MSG_CTRL_TRANSFER_ACK, std::vector<uint8_t>(15))},
        {"clear halt without status", request(0, 0, 0), answer(MSG_CLEAR_HALT_ACK, {})},
        {"iso without all packet entries", request(1, 3, 16, 2), answer(MSG_ISO_TRANSFER_ACK, std::vector<uint8_t>(35))},
        {"bulk answer to an iso request", request(1, 3, 16, 2), answer(MSG_BULK_INT_TRANSFER_ACK, bulkPayload(16, 16))},
        {"cancel ack", request(1, 1, 64), answer(MSG_CANCEL_TRANSFER_ACK, bulkPayload(0, 0))},
        {"unbind ack", request(1, 1, 64), answer(MSG_UNBIND_ACK, {})},
    };
    for (const Case& c : cases) {
        const bool isIso = c.req.numberOfPackets != 0;
        UsbipReply r = UsbipReplyBuilder::buildRetSubmit(c.req, isIso ? iso.data() : nullptr, isIso ? iso.size() : 0,
                                                         c.msg.data(), c.msg.size());
        EXPECT_FALSE(r.answerAccepted) << c.what;
        EXPECT_FALSE(r.error.empty()) << c.what;
        UsbipHeader h = decoded(r);
        // Even when refused, the reply carries kMalformedAnswerStatus, no data and, for iso, one
        // descriptor per requested packet.
        EXPECT_EQ(h.status, UsbipReplyBuilder::kMalformedAnswerStatus) << c.what;
        EXPECT_EQ(h.actualLength, 0) << c.what;
        EXPECT_EQ(r.dataSize(), 0u) << c.what;
        EXPECT_EQ(h.numberOfPackets, c.req.numberOfPackets) << c.what;
        EXPECT_EQ(r.isoDescriptors.size(), 16u * size_t(c.req.numberOfPackets)) << c.what;
    }
    auto unexpected = answer(MSG_CANCEL_TRANSFER_ACK, bulkPayload(0, 0));
    // The error names the answer's type in decimal.
    EXPECT_EQ(UsbipReplyBuilder::buildRetSubmit(request(1, 1, 64), nullptr, 0, unexpected.data(), unexpected.size()).error,
              "Unexpected msg->type 31 response to usbip request");
}

TEST(UsbipReplyBuilder, StatusReplies)
{
    // With no answer, the reply is just the header, with the given status and the request's
    // seqnum.
    UsbipReply setAddress = UsbipReplyBuilder::buildStatusReply(request(0, 0, 0), nullptr, 0, 0);
    EXPECT_EQ(setAddress.flatten().size(), 48u);
    EXPECT_EQ(decoded(setAddress).status, 0);
    EXPECT_EQ(decoded(setAddress).seqnum, 0x55u);

    auto iso = isoRequestDescriptors({8, 8});
    // Each iso descriptor keeps its request offset, reports actual length 0 and takes the reply
    // status as its own.
    UsbipReply gone = UsbipReplyBuilder::buildStatusReply(request(1, 3, 16, 2), iso.data(), iso.size(), -ENODEV);
    EXPECT_EQ(decoded(gone).status, -ENODEV);
    EXPECT_EQ(decoded(gone).numberOfPackets, 2);
    EXPECT_EQ(replyPacket(gone, 1).offset, 8u);
    EXPECT_EQ(replyPacket(gone, 1).actualLength, 0u);
    EXPECT_EQ(replyPacket(gone, 1).status, -ENODEV);
}

TEST(UsbipReplyBuilder, OnlyTransferAnswersTakeARequest)
{
    for (int t = 0; t < 256; ++t) {
        // Of all 256 type values, exactly these four count as transfer answers.
        bool expected = t == 14 || t == 19 || t == 27 || t == 37;
        EXPECT_EQ(UsbipReplyBuilder::isTransferAnswer(uint8_t(t)), expected) << t;
    }
}
