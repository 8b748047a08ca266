// TCPTransport against the hub simulator, whose framing is written separately: login
// bytes as the hub logs them, hello and device records, pongs, time requests, large
// compressed messages both ways, and the hub's misbehaviours with the client's log texts.
#include "HubSimProcess.h"
#include "LogCapture.h"

#include "connection/MessageTypes.h"
#include "connection/TCPTransport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Writes each byte as two lowercase hex digits, in order, so the test can build the exact payload
// text the hub simulator puts in its RX log line. An empty range gives an empty string.
std::string hex(const uint8_t* p, size_t n)
{
    std::ostringstream s;
    for (size_t i = 0; i < n; ++i) {
        // Three chars hold the two digits plus the terminator snprintf writes, and a uint8_t never
        // needs more than two.
        char b[3];
        snprintf(b, sizeof(b), "%02x", p[i]);
        s << b;
    }
    return s.str();
}

// A logged-in connection: frames of any size are taken.
struct Owner : TransportOwner {
    // Connection id 3 is the number the expected disconnect texts in the misbehaviour cases carry.
    Owner()
    {
        connectionId = 3;
        loggedIn = true;
    }
};

class HubSimTransport : public ::testing::Test {
protected:
    // Each test gets its own hub simulator and a plain TCP transport. It waits until the hub logs
    // its accept of client 1, so later hub commands act on a connected client.
    void SetUp() override
    {
        if (!hub.start())
            GTEST_SKIP() << "hubsim not built";
        transport = std::make_unique<TCPTransport>(-1, nullptr, "127.0.0.1", hub.port, false);
        transport->setConnection(&owner);
        ASSERT_EQ(transport->connectPlain(), "");
        // An empty result means the line never appeared.
        ASSERT_NE(hub.waitForLog("ACCEPT client=1"), "");
    }
    void send(uint8_t* m) { ASSERT_TRUE(transport->sendMsg(m, frame)); }
    // Owns the raw message that readMsg returns; it is null once the receive side has ended.
    MessagePtr read() { return MessagePtr(transport->readMsg()); }

    // Declared first, so the capture is built before the hub and transport and destroyed after
    // them.
    LogCapture log;
    HubSim hub;
    Owner owner;
    std::unique_ptr<TCPTransport> transport;
    // The one work buffer every send reuses.
    WorkBuffer frame;
};

TEST_F(HubSimTransport, LoginIsAnsweredWithHelloDevicesAndTimeRequest)
{
    // The hub answers a login with what is set here, so these must come before the login is sent.
    ASSERT_EQ(hub.command("set name=\"Lab hub\" serial=SER-9 major=6 minor=2 revision=1"), "OK");
    ASSERT_EQ(hub.command("set timerequest=1"), "OK");
    ASSERT_EQ(hub.command("device address=5 product=Disk vid=0x0781 pid=0x5567 now=0"), "OK");
    uint8_t* login = MessageHeader::allocate(MSG_LOGIN, 128);
    // The payload has two text fields, at offset 0 and at offset 64; the other bytes stay as
    // allocate left them.
    memcpy(MessageHeader::payload(login), "tester (tester)", 15);
    memcpy(MessageHeader::payload(login) + 64, "box", 3);
    const std::string payloadHex = hex(MessageHeader::payload(login), 128);
    send(login);
    // A 128-byte message goes out uncompressed, and its header carries a zero opaque field and
    // request id 0.
    EXPECT_EQ(hub.waitForLog("RX client=1 type=0"),
              "RX client=1 type=0 timeoutMs=0 opaque=000000000000000000000000 requestId=0 address=0 length=128 "
              "compressed=0 payload=" + payloadHex);

    MessagePtr hello = read();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(MessageHeader::type(hello.get()), MSG_SERVER_HELLO);
    ASSERT_EQ(MessageHeader::length(hello.get()), 724u);
    const uint8_t* p = MessageHeader::payload(hello.get());
    EXPECT_EQ(p[0], 8);
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 1), "Lab hub");
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 129), "SER-9");
    // The three version bytes are the major, minor and revision set above.
    EXPECT_EQ(p[184], 6);
    EXPECT_EQ(p[185], 2);
    EXPECT_EQ(p[186], 1);

    MessagePtr device = read();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(MessageHeader::type(device.get()), MSG_DEVICE_INFO);
    ASSERT_EQ(MessageHeader::length(device.get()), 499u);
    const uint8_t* d = MessageHeader::payload(device.get());
    // The vendor and product ids are little-endian 16-bit values at offsets 0 and 2, and the
    // address set above (5) is a 32-bit value at offset 132.
    EXPECT_EQ(WireBytes::le16(d), 0x0781);
    EXPECT_EQ(WireBytes::le16(d + 2), 0x5567);
    EXPECT_STREQ(reinterpret_cast<const char*>(d + 68), "Disk");
    EXPECT_EQ(WireBytes::le32(d + 132), 5u);
    EXPECT_EQ(d[136], 1);

    // The time request comes last, after the hello and the device record, because timerequest=1
    // was set.
    MessagePtr time = read();
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(MessageHeader::type(time.get()), MSG_TIME_REQUEST);
}

TEST_F(HubSimTransport, PingsAreAnsweredUntilTheHubIsToldToStop)
{
    send(MessageHeader::allocate(MSG_PING, 0));
    MessagePtr pong = read();
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(MessageHeader::type(pong.get()), MSG_PONG);
    EXPECT_EQ(MessageHeader::length(pong.get()), 0u);

    ASSERT_EQ(hub.command("pong off"), "OK");
    send(MessageHeader::allocate(MSG_PING, 0));
    // The hub logs the ping (type 10) but sends no pong. The time request it is then told to send
    // is the first thing read, so no pong was queued ahead of it.
    ASSERT_NE(hub.waitForLog("RX client=1 type=10"), "");
    ASSERT_EQ(hub.command("timerequest"), "OK");
    MessagePtr next = read();  // the time request, not a pong
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(MessageHeader::type(next.get()), MSG_TIME_REQUEST);
}

TEST_F(HubSimTransport, LargeMessagesTravelCompressedBothWays)
{
    uint8_t* big = MessageHeader::allocate(MSG_BULK_INT_TRANSFER, 100000);
    MessageHeader::setRequestId(big, 77);
    memset(MessageHeader::payload(big), 0x33, 100000);
    send(big);
    // 100000 bytes of 0x33 go out with compressed=1 and the full uncompressed length. The payload
    // reads 333333, so the hub decoded it.
    std::string line = hub.waitForLog("RX client=1 type=18");
    EXPECT_NE(line.find(" requestId=77 address=0 length=100000 compressed=1 payload=333333"), std::string::npos);

    ASSERT_EQ(hub.command("send type=19 address=9 requestid=77 zeros=200000"), "OK");
    // The header fields the hub was told to use come back unchanged, and the payload arrives at
    // its full 200000 bytes.
    MessagePtr answer = read();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(MessageHeader::type(answer.get()), MSG_BULK_INT_TRANSFER_ACK);
    EXPECT_EQ(MessageHeader::requestId(answer.get()), 77u);
    EXPECT_EQ(MessageHeader::address(answer.get()), 9u);
    EXPECT_EQ(MessageHeader::length(answer.get()), 200000u);
}

// A null text means only the "Message decompression error (" prefix of the last log record is
// checked.
struct Misbehaviour {
    const char* command;
    wxLogLevel level;
    const char* text;
};

TEST(HubSimMisbehaviour, EachEndsTheReceiveSideWithItsText)
{
    const Misbehaviour cases[] = {
        {"malformed bigsize", wxLOG_Error, "Data stream corruption, compressedSize=52428801, uncompressedSize=33"},
        {"malformed zerozero", wxLOG_Message, "Connection 3 remotely disconnected gracefully (rx)"},
        {"malformed shortbody", wxLOG_Error, "Data stream corruption, compressedSize=0, uncompressedSize=40"},
        {"malformed shortblock", wxLOG_Error, nullptr},
        {"malformed badlz4", wxLOG_Error, nullptr},
        {"close", wxLOG_Message, "Connection 3 remotely disconnected gracefully (rx)"},
        {"reset", wxLOG_Message, "Connection 3 remotely disconnected abruptly (rx)"},
    };
    for (const Misbehaviour& c : cases) {
        SCOPED_TRACE(c.command);
        // A fresh capture, hub and transport for each case, because every misbehaviour ends the
        // connection and the last log record must come from this case alone.
        LogCapture log;
        HubSim hub;
        if (!hub.start())
            GTEST_SKIP() << "hubsim not built";
        Owner owner;
        TCPTransport t(-1, nullptr, "127.0.0.1", hub.port, false);
        t.setConnection(&owner);
        ASSERT_EQ(t.connectPlain(), "");
        ASSERT_NE(hub.waitForLog("ACCEPT client=1"), "");
        ASSERT_EQ(hub.command(c.command), "OK");
        // Every case makes the read return nothing; the cases differ only in the log record they
        // leave.
        EXPECT_EQ(t.readMsg(), nullptr);
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, c.level);
        if (c.text)
            EXPECT_EQ(lines.back().text, c.text);
        else
            EXPECT_EQ(lines.back().text.rfind("Message decompression error (", 0), 0u) << lines.back().text;
        hub.command("quit");
    }
}

}  // namespace
