/*
 * Tests the driver's message builders and readers. A local cancel answer keeps the request's
 * header bytes and carries the status in its payload, and the notices carry the address they are
 * given. The readers accept a message only when its stated length fits the buffer and covers the
 * fields they read.
 */
#include "driver/DriverMessages.h"

#include "connection/MessageTypes.h"
#include "connection/WireBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(DriverMessages, LocalCancelAnswerCopiesTheRequestsHeader)
{
    // Both request types are checked, and each must be answered with its own acknowledgement type.
    for (uint8_t type : {uint8_t(MSG_DRIVER_28), uint8_t(MSG_CANCEL_TRANSFER)}) {
        uint8_t request[37];
        for (int i = 0; i < 37; ++i)
            request[i] = uint8_t(i + 1);
        request[0] = type;
        MessagePtr a = DriverMessages::buildLocalCancelAnswer(request, -19);
        ASSERT_TRUE(a);
        EXPECT_EQ(MessageHeader::type(a.get()), type == MSG_DRIVER_28 ? MSG_DRIVER_28_ACK : MSG_CANCEL_TRANSFER_ACK);
        EXPECT_EQ(MessageHeader::totalSize(a.get()), 37u);
        EXPECT_EQ(MessageHeader::timeoutMs(a.get()), 0u);
        // The 24 header bytes from offset 5 on must match the request, so the answer goes back to
        // the same request.
        EXPECT_EQ(0, memcmp(a.get() + 5, request + 5, 24));
        EXPECT_EQ(int32_t(WireBytes::le32(MessageHeader::payload(a.get()))), -19);
    }
}

TEST(DriverMessages, Notices)
{
    MessagePtr u = DriverMessages::buildUnbindAck(0x0302);
    EXPECT_EQ(MessageHeader::type(u.get()), MSG_UNBIND_ACK);
    EXPECT_EQ(MessageHeader::address(u.get()), 0x0302u);
    EXPECT_EQ(MessageHeader::totalSize(u.get()), 33u);
    MessagePtr c = DriverMessages::buildConnectionClosed(7);
    EXPECT_EQ(MessageHeader::type(c.get()), MSG_CONNECTION_CLOSED);
    EXPECT_EQ(MessageHeader::address(c.get()), 7u);
}

TEST(DriverMessages, BindAckIsReadWithinItsLength)
{
    std::vector<uint8_t> full(MESSAGE_HEADER_SIZE + DriverMessages::kBindAckNameOffset + 6, 0);
    full[0] = MSG_BIND_ACK;
    MessageHeader::setAddress(full.data(), 9);
    MessageHeader::setLength(full.data(), uint32_t(full.size() - MESSAGE_HEADER_SIZE));
    // Payload bytes 4 and 5 are the speed and the first byte of the descriptor block, where 18 is
    // the descriptor's length.
    full[MESSAGE_HEADER_SIZE + 4] = 2;
    full[MESSAGE_HEADER_SIZE + 5] = 18;
    memcpy(full.data() + MESSAGE_HEADER_SIZE + DriverMessages::kBindAckNameOffset, "Disk\0", 5);
    BindAckView v;
    ASSERT_TRUE(DriverMessages::readBindAck(full.data(), full.size(), v));
    EXPECT_EQ(v.address, 9u);
    EXPECT_EQ(v.speed, 2);
    EXPECT_EQ(v.descriptorsSize, DriverMessages::kDescriptorBlockSize);
    EXPECT_EQ(v.descriptors[0], 18);
    EXPECT_EQ(v.name, "Disk");

    // A payload of 5 + 18 bytes stops inside the descriptor block, so only 18 descriptor bytes are
    // read and the name is empty.
    std::vector<uint8_t> small(MESSAGE_HEADER_SIZE + 5 + 18, 0);
    MessageHeader::setLength(small.data(), 5 + 18);
    ASSERT_TRUE(DriverMessages::readBindAck(small.data(), small.size(), v));
    EXPECT_EQ(v.descriptorsSize, 18u);
    EXPECT_EQ(v.name, "");

    // The stated length of 24 runs one byte past the buffer, so the read is refused.
    MessageHeader::setLength(small.data(), 5 + 19); // claims a byte it lacks
    EXPECT_FALSE(DriverMessages::readBindAck(small.data(), small.size(), v));
    // A length of 4 does not reach the speed byte.
    MessageHeader::setLength(small.data(), 4);
    EXPECT_FALSE(DriverMessages::readBindAck(small.data(), small.size(), v));
    EXPECT_FALSE(DriverMessages::readBindAck(small.data(), 32, v));
}

TEST(DriverMessages, HubLoginVersion)
{
    std::vector<uint8_t> m(MESSAGE_HEADER_SIZE + 2, 0);
    m[MESSAGE_HEADER_SIZE + 1] = 42;
    MessageHeader::setLength(m.data(), 2);
    uint8_t v = 0;
    ASSERT_TRUE(DriverMessages::readHubLoginVersion(m.data(), m.size(), v));
    EXPECT_EQ(v, 42);
    MessageHeader::setLength(m.data(), 1);
    EXPECT_FALSE(DriverMessages::readHubLoginVersion(m.data(), m.size(), v));
    MessageHeader::setLength(m.data(), 2);
    // The buffer is one byte shorter than the stated length of 2.
    EXPECT_FALSE(DriverMessages::readHubLoginVersion(m.data(), m.size() - 1, v));
}
