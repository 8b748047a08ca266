// A server's transfer answers over a real connection to the hub simulator, finished on the
// connection's receive thread by the Linux driver: the kernel's side (a socketpair end)
// gets every reply in the order the server sent the answers, and -m traces each one.
#include "AppFixture.h"
#include "DriverTestSupport.h"
#include "HubSimProcess.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include "app/EventBus.h"
#include "connection/Connection.h"
#include "connection/TCPTransport.h"
#include "records/ConnectionEvent.h"

#include <gtest/gtest.h>

#include <functional>

using namespace drivertest;

namespace {

const uint8_t kGetDescriptor[8] = {0x80, 6, 0, 1, 0, 0, 1, 0};

class TransferAnswerRoad : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        if (!hub.start())
            GTEST_SKIP() << "hubsim not built";
        bridge = std::make_unique<TestLinuxDriver>(&app);
        ASSERT_TRUE(bridge->start());
        driver.publish(bridge.get());
        auto* t = new TCPTransport(-1, nullptr, "127.0.0.1", hub.port, false);
        connection.reset(new Connection(t, 1, "found", &app, &driver));
        ASSERT_TRUE(pumpUntil([&] { return states.seen(1, 3); })) << "no hello";
        ASSERT_EQ(bridge->compressAddress(1, 5), 4);
        bridge->liveConnections = {1};
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        kernel = pair[0];
        bridge->startDeviceReceiver(pair[1]);
    }
    void TearDown() override
    {
        if (connection) {
            EventBus::postInt(EVT_CLOSE_CONNECTION, -1);
            pumpUntil([&] { return states.seen(1, 8); });
            connection.reset();
        }
        bridge.reset();
        if (kernel >= 0)
            close(kernel);
        AppFixture::TearDown();
    }
    // Control requests 1..n from the kernel, each waited for at the (recorded) server.
    void submit(uint32_t n)
    {
        for (uint32_t seq = 1; seq <= n; ++seq)
            ASSERT_TRUE(sendAll(kernel, cmdSubmit(seq, 4, 1, 0, 1, kGetDescriptor)));
        ASSERT_TRUE(eventually([&] { return bridge->pendingRequestCount() == n; }));
    }
    // The hub sends an answer of `type` to request `seq` of device 5; each type's payload
    // says "success, one byte 0xA5" (clear-halt: success, no data).
    void answer(int type, uint32_t seq)
    {
        const char* payload = type == MSG_CTRL_TRANSFER_ACK ? "0000000000000000" "00000000" "01000000" "a5"
                              : type == MSG_BULK_INT_TRANSFER_ACK ? "01000000a5"
                                                                  : "00000000";
        ASSERT_EQ(hub.command("send type=" + std::to_string(type) + " address=5 requestid=" + std::to_string(seq) +
                              " payload=" + payload),
                  "OK");
    }
    // The next reply on the kernel's side (header and any IN data).
    UsbipHeader readReply()
    {
        uint8_t raw[UsbipCodec::kHeaderSize];
        UsbipHeader h;
        EXPECT_TRUE(readWithDeadline(kernel, raw, sizeof raw));
        UsbipCodec::decodeHeader(raw, sizeof raw, h);
        if (h.direction == 1 && h.actualLength > 0) {
            std::vector<uint8_t> data(size_t(h.actualLength));
            EXPECT_TRUE(readWithDeadline(kernel, data.data(), data.size()));
        }
        return h;
    }

    StateRecorder states;
    HubSim hub;
    std::unique_ptr<TestLinuxDriver> bridge;
    ClientDriverSlot driver;
    std::unique_ptr<Connection> connection;
    int kernel = -1;
};

struct Sent {
    int type;
    uint32_t seq;
};

} // namespace

TEST_F(TransferAnswerRoad, RepliesReachTheKernelInTheOrderTheServerSentThem)
{
    // Every kind of transfer answer, out of the requests' order, with a message that takes
    // the handler thread's road in between: the kernel sees the server's order.
    submit(8);
    const std::vector<Sent> order = {{MSG_CLEAR_HALT_ACK, 3},        {MSG_CTRL_TRANSFER_ACK, 1},
                                     {MSG_BULK_INT_TRANSFER_ACK, 5}, {MSG_CTRL_TRANSFER_ACK, 8},
                                     {MSG_BULK_INT_TRANSFER_ACK, 2}, {MSG_CLEAR_HALT_ACK, 7},
                                     {MSG_CTRL_TRANSFER_ACK, 4},     {MSG_BULK_INT_TRANSFER_ACK, 6}};
    for (size_t i = 0; i < order.size(); ++i) {
        answer(order[i].type, order[i].seq);
        if (i == 3) {
            ASSERT_EQ(hub.command("send type=31 address=5 requestid=99 payload=00000000"), "OK");
        }
    }
    for (const Sent& s : order) {
        UsbipHeader r = readReply();
        EXPECT_EQ(r.command, USBIP_RET_SUBMIT);
        EXPECT_EQ(r.seqnum, s.seq) << "answer of type " << s.type;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.actualLength, s.type == MSG_CLEAR_HALT_ACK ? 0 : 1);
    }
    EXPECT_EQ(bridge->pendingRequestCount(), 0u);
}

TEST_F(TransferAnswerRoad, DebugTraceShowsEveryAnswerFinishedOnTheReceiveThread)
{
    LogCapture log;
    app.traceMsgs = true;
    submit(3);
    answer(MSG_CTRL_TRANSFER_ACK, 1);
    answer(MSG_BULK_INT_TRANSFER_ACK, 2);
    answer(MSG_CLEAR_HALT_ACK, 3);
    for (int i = 0; i < 3; ++i)
        readReply();
    std::vector<std::string> traced;
    ASSERT_TRUE(eventually([&] {
        traced.clear();
        for (const auto& l : log.lines())
            if (l.text.rfind("u->d:", 0) == 0)
                traced.push_back(l.text);
        return traced.size() >= 3;
    }));
    EXPECT_EQ(traced, (std::vector<std::string>{"u->d:14 05", "u->d:19 05", "u->d:27 05"}));
}
