// The Linux driver with its threads running; the test plays
// the kernel's side of the device sockets and the servers' side of the connections.
#include "DriverTestSupport.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include "app/EventBus.h"
#include "app/ThreadStart.h"
#include "driver/DeviceSocket.h"
#include "records/SetDebugLevelPayload.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <map>
#include <thread>

using namespace drivertest;

namespace {

const uint8_t kGetDeviceDescriptor[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
const uint8_t kSetAddress[8] = {0, 5, 3, 0, 0, 0, 0, 0};

// Control IN requests of the largest size, answered with a pattern of their seqnum.
const uint8_t kGetLongDescriptor[8] = {0x80, 6, 0, 1, 0, 0, 0xFF, 0xFF};
constexpr size_t kLongReply = 0xFFFF;

std::vector<uint8_t> longData(uint32_t seq)
{
    std::vector<uint8_t> d(kLongReply);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = uint8_t(seq * 31 + i / 251);
    return d;
}

// The kernel side of device `devid` asks for `count` long replies, seqnums from 1.
bool askLong(int fd, uint32_t devid, uint32_t count)
{
    for (uint32_t seq = 1; seq <= count; ++seq)
        if (!sendAll(fd, cmdSubmit(seq, devid, 1, 0, int32_t(kLongReply), kGetLongDescriptor)))
            return false;
    return true;
}

// Whether the driver asked, first, to stop the use of device `address` of `connectionId`.
bool firstStopIs(EventRecorder& stops, uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload p;
    return stops.waitFor(1) && EventBus::payload(stops.events[0], p) && p.address == address &&
           p.connectionId == connectionId;
}

// A connection's answers to them, for the device at `address` of connection 1.
void answerLong(TestLinuxDriver& driver, uint32_t address, uint32_t count)
{
    for (uint32_t seq = 1; seq <= count; ++seq)
        driver.finishTransferAnswer(ctrlAnswer(seq, address, 0, longData(seq)), 1);
}

struct LinuxFixture : ::testing::Test {
    TestApplication app;
    std::unique_ptr<TestLinuxDriver> driver;
    std::vector<int> kernelSockets;

    void SetUp() override
    {
        driver = std::make_unique<TestLinuxDriver>(&app);
        ASSERT_TRUE(driver->start());
    }
    void TearDown() override
    {
        driver.reset();
        for (int fd : kernelSockets)
            close(fd);
        wxTheApp->ProcessPendingEvents();
    }
    // A device socket as the attach makes it: a socketpair whose other end is the kernel's.
    // `sendBuffer`: the driver end's send buffer, when a test needs it small.
    int connectDevice(uint64_t deviceKey = 0, int sendBuffer = 0)
    {
        size_t before = driver->liveDeviceThreads();
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        if (sendBuffer)
            setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        const int fd = pair[0];
        driver->startDeviceReceiver(pair[1], deviceKey);
        kernelSockets.push_back(fd);
        EXPECT_TRUE(eventually([&] { return driver->liveDeviceThreads() == before + 1; }));
        return fd;
    }
    UsbipHeader readReply(int fd, std::vector<uint8_t>* data = nullptr, size_t dataSize = 0)
    {
        uint8_t raw[UsbipCodec::kHeaderSize];
        UsbipHeader h;
        EXPECT_TRUE(readWithDeadline(fd, raw, sizeof raw));
        UsbipCodec::decodeHeader(raw, sizeof raw, h);
        if (data) {
            data->resize(dataSize);
            EXPECT_TRUE(readWithDeadline(fd, data->data(), dataSize));
        }
        return h;
    }
    // Reads the replies to askLong's requests 1 to `count`: whole, in order, each with
    // its own data.
    void readLong(int fd, uint32_t count)
    {
        for (uint32_t seq = 1; seq <= count; ++seq) {
            std::vector<uint8_t> data;
            UsbipHeader r = readReply(fd, &data, kLongReply);
            ASSERT_EQ(r.command, USBIP_RET_SUBMIT);
            ASSERT_EQ(r.seqnum, seq);
            ASSERT_EQ(r.actualLength, int32_t(kLongReply));
            ASSERT_TRUE(data == longData(seq)) << "the data of reply " << seq;
        }
    }
};

} // namespace

TEST_F(LinuxFixture, ControlRequestTravelsUpAndItsAnswerComesBack)
{
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    driver->liveConnections = {1};
    int fd = connectDevice();
    ASSERT_TRUE(sendAll(fd, cmdSubmit(1, 0x10004, 1, 0, 18, kGetDeviceDescriptor)));

    TestLinuxDriver::Sent s;
    ASSERT_TRUE(driver->nextSent(s));
    EXPECT_EQ(s.connectionId, 1);
    EXPECT_EQ(s.bytes[0], MSG_CTRL_TRANSFER);
    EXPECT_EQ(MessageHeader::requestId(s.bytes.data()), 1u);
    EXPECT_EQ(MessageHeader::address(s.bytes.data()), 7u);

    std::vector<uint8_t> descriptor = bulkDeviceDescriptors();
    descriptor.resize(18);
    driver->driverTxPut(ctrlAnswer(1, 7, 0, descriptor), 1);
    std::vector<uint8_t> data;
    UsbipHeader r = readReply(fd, &data, 18);
    EXPECT_EQ(r.command, USBIP_RET_SUBMIT);
    EXPECT_EQ(r.seqnum, 1u);
    EXPECT_EQ(r.devid, 0x10004u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actualLength, 18);
    EXPECT_EQ(data, descriptor);
    EXPECT_EQ(driver->pendingRequestCount(), 0u);
}

TEST_F(LinuxFixture, SetAddressIsAnsweredLocally)
{
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    driver->liveConnections = {1};
    int fd = connectDevice();
    ASSERT_TRUE(sendAll(fd, cmdSubmit(9, 4, 0, 0, 0, kSetAddress)));
    UsbipHeader r = readReply(fd);
    EXPECT_EQ(r.command, USBIP_RET_SUBMIT);
    EXPECT_EQ(r.seqnum, 9u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actualLength, 0);
    EXPECT_EQ(driver->sentCount(), 0u);
}

TEST_F(LinuxFixture, RequestWhoseConnectionIsGoneIsAnsweredWithNoDevice)
{
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    int fd = connectDevice(); // connection 1 is not live
    ASSERT_TRUE(sendAll(fd, cmdSubmit(3, 4, 1, 0, 18, kGetDeviceDescriptor)));
    UsbipHeader r = readReply(fd);
    EXPECT_EQ(r.command, USBIP_RET_SUBMIT);
    EXPECT_EQ(r.seqnum, 3u);
    EXPECT_EQ(r.status, -ENODEV);
    EXPECT_EQ(r.actualLength, 0);
    EXPECT_EQ(driver->pendingRequestCount(), 0u);

    // A bulk request for a device that is not attached gets the same answer.
    ASSERT_TRUE(sendAll(fd, cmdSubmit(4, 4, 1, 1, 512)));
    r = readReply(fd);
    EXPECT_EQ(r.seqnum, 4u);
    EXPECT_EQ(r.status, -ENODEV);
}

TEST_F(LinuxFixture, UnlinkAnswersOnceAndNoReplyFollowsIt)
{
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    driver->liveConnections = {1};
    int fd = connectDevice();
    TestLinuxDriver::Sent s;

    ASSERT_TRUE(sendAll(fd, cmdSubmit(1, 4, 1, 0, 18, kGetDeviceDescriptor)));
    ASSERT_TRUE(driver->nextSent(s));
    ASSERT_TRUE(sendAll(fd, cmdUnlink(2, 4, 1)));
    UsbipHeader r = readReply(fd);
    EXPECT_EQ(r.command, USBIP_RET_UNLINK);
    EXPECT_EQ(r.seqnum, 2u);
    EXPECT_EQ(r.status, -ECONNRESET);
    ASSERT_TRUE(driver->nextSent(s));
    EXPECT_EQ(s.bytes[0], MSG_CANCEL_TRANSFER);
    EXPECT_EQ(MessageHeader::requestId(s.bytes.data()), 0u);
    EXPECT_EQ(WireBytes::le32(MessageHeader::payload(s.bytes.data())), 0x80u);

    // The server's late answer to the unlinked request is dropped: the next reply on the
    // socket is the one for the next request.
    driver->driverTxPut(ctrlAnswer(1, 7, 0, std::vector<uint8_t>(18, 1)), 1);
    ASSERT_TRUE(sendAll(fd, cmdSubmit(3, 4, 1, 0, 18, kGetDeviceDescriptor)));
    ASSERT_TRUE(driver->nextSent(s));
    driver->driverTxPut(ctrlAnswer(3, 7, 0, {}), 1);
    r = readReply(fd);
    EXPECT_EQ(r.command, USBIP_RET_SUBMIT);
    EXPECT_EQ(r.seqnum, 3u);

    // An unlink of a request no longer pending is answered with status 0 and no cancel.
    ASSERT_TRUE(sendAll(fd, cmdUnlink(4, 4, 1)));
    r = readReply(fd);
    EXPECT_EQ(r.command, USBIP_RET_UNLINK);
    EXPECT_EQ(r.seqnum, 4u);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(sendAll(fd, cmdSubmit(5, 4, 1, 0, 18, kGetDeviceDescriptor)));
    ASSERT_TRUE(driver->nextSent(s));
    EXPECT_EQ(s.bytes[0], MSG_CTRL_TRANSFER);
}

TEST_F(LinuxFixture, SameSeqnumOnTwoDevicesReachesEachItsOwnDevice)
{
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    ASSERT_EQ(driver->compressAddress(1, 8), 5);
    driver->liveConnections = {1};
    int fdA = connectDevice();
    int fdB = connectDevice();
    TestLinuxDriver::Sent s;
    ASSERT_TRUE(sendAll(fdA, cmdSubmit(1, 4, 1, 0, 1, kGetDeviceDescriptor)));
    ASSERT_TRUE(driver->nextSent(s));
    ASSERT_TRUE(sendAll(fdB, cmdSubmit(1, 5, 1, 0, 1, kGetDeviceDescriptor)));
    ASSERT_TRUE(driver->nextSent(s));
    EXPECT_EQ(driver->pendingRequestCount(), 2u);

    driver->driverTxPut(ctrlAnswer(1, 8, 0, {0xBB}), 1);
    driver->driverTxPut(ctrlAnswer(1, 7, 0, {0xAA}), 1);
    std::vector<uint8_t> a, b;
    UsbipHeader ra = readReply(fdA, &a, 1);
    UsbipHeader rb = readReply(fdB, &b, 1);
    EXPECT_EQ(ra.devid, 4u);
    EXPECT_EQ(rb.devid, 5u);
    EXPECT_EQ(a, std::vector<uint8_t>{0xAA});
    EXPECT_EQ(b, std::vector<uint8_t>{0xBB});
}

TEST_F(LinuxFixture, EndOfStreamDropsTheDevicesPendingRequests)
{
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    driver->liveConnections = {1};
    int fd = connectDevice();
    TestLinuxDriver::Sent s;
    ASSERT_TRUE(sendAll(fd, cmdSubmit(1, 4, 1, 0, 18, kGetDeviceDescriptor)));
    ASSERT_TRUE(driver->nextSent(s));
    EXPECT_EQ(driver->pendingRequestCount(), 1u);
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return driver->liveDeviceThreads() == 0; }));
    EXPECT_EQ(driver->pendingRequestCount(), 0u);
    // Its answer arriving later is dropped without harm.
    driver->driverTxPut(ctrlAnswer(1, 7, 0, {}), 1);
}

// A request whose OUT data or packet descriptors stop short ends the device's socket and
// reaches no server. A plain end of stream is quiet; a reset (the kernel's end closed
// with a reply still unread) is logged with the part that was being read.
TEST_F(LinuxFixture, RequestCutShortInItsBodyEndsTheDeviceSocket)
{
    const std::string reset = ", error 104 (Connection reset by peer)";
    struct Case {
        const char* name;
        uint32_t ep;
        int32_t packets;   // 0: bulk
        size_t bodyBytes;  // sent after the header, of 8 OUT bytes (+ 16 per packet)
        bool resetByPeer;
        std::string error; // the one error line, or ""
    } cases[] = {
        {"bulk OUT data, end of stream", 1, 0, 3, false, ""},
        {"bulk OUT data, reset", 1, 0, 3, true, "Receive submit usbip out data failed" + reset},
        {"iso OUT data, end of stream", 2, 2, 3, false, ""},
        {"iso OUT data, reset", 2, 2, 3, true, "Receive submit usbip (iso out) data failed" + reset},
        {"iso descriptors, end of stream", 2, 2, 8 + 10, false, ""},
        {"iso descriptors, reset", 2, 2, 8 + 10, true,
         "Receive submit usbip (iso in packet setup) data failed" + reset},
    };
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    driver->liveConnections = {1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const int fd = connectDevice();
        if (c.resetByPeer) {
            // A reply the kernel's end never reads makes its close a reset.
            ASSERT_TRUE(sendAll(fd, cmdSubmit(9, 4, 0, 0, 0, kSetAddress)));
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 20000), 1);
        }
        UsbipHeader h;
        h.command = USBIP_CMD_SUBMIT;
        h.seqnum = 1;
        h.devid = 4;
        h.direction = 0;
        h.ep = c.ep;
        h.transferBufferLength = 8;
        h.numberOfPackets = c.packets;
        std::vector<uint8_t> bytes(UsbipCodec::kHeaderSize + c.bodyBytes, 0xAA);
        UsbipCodec::encodeHeader(h, bytes.data());
        ASSERT_TRUE(sendAll(fd, bytes));
        if (c.resetByPeer) {
            close(fd);
            kernelSockets.pop_back();
        } else {
            shutdown(fd, SHUT_WR);
        }
        EXPECT_TRUE(eventually([&] { return driver->liveDeviceThreads() == 0; }));
        EXPECT_EQ(driver->sentCount(), 0u);
        std::vector<std::string> errors;
        for (const LogCapture::Line& l : log.lines())
            if (l.level == wxLOG_Error)
                errors.push_back(l.text);
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

TEST_F(LinuxFixture, AnswersRacingUnlinksCompleteEveryRequestExactlyOnce)
{
    // A connection's receive thread finishes answers while the kernel unlinks every other
    // request: each request ends with exactly one RET_SUBMIT or one RET_UNLINK that
    // cancelled it, never both, and a cancelled one gets no RET_SUBMIT after it.
    constexpr uint32_t kCount = 400;
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    driver->liveConnections = {1};
    int fd = connectDevice();
    for (uint32_t seq = 1; seq <= kCount; ++seq)
        ASSERT_TRUE(sendAll(fd, cmdSubmit(seq, 4, 1, 0, 1, kGetDeviceDescriptor)));
    ASSERT_TRUE(eventually([&] { return driver->pendingRequestCount() == kCount; }));

    // The kernel's side reads while both write: a full socket would stall the writers.
    struct Reply {
        UsbipHeader header;
        int data = -1;
    };
    std::vector<Reply> replies;
    // Every request ends in a RET_SUBMIT or a cancelling RET_UNLINK, and every unlink
    // gets its RET_UNLINK: read until both are complete.
    std::thread kernelReader([&] {
        uint32_t ended = 0, unlinkReplies = 0;
        while (ended < kCount || unlinkReplies < kCount / 2) {
            uint8_t raw[UsbipCodec::kHeaderSize];
            Reply r;
            if (!readWithDeadline(fd, raw, sizeof raw))
                return;
            UsbipCodec::decodeHeader(raw, sizeof raw, r.header);
            if (r.header.command == USBIP_RET_SUBMIT && r.header.actualLength == 1) {
                uint8_t data;
                if (!readWithDeadline(fd, &data, 1))
                    return;
                r.data = data;
            }
            if (r.header.command == USBIP_RET_UNLINK)
                unlinkReplies++;
            if (r.header.command == USBIP_RET_SUBMIT || r.header.status == -ECONNRESET)
                ended++;
            replies.push_back(r);
        }
    });
    std::thread receiveThread([&] {
        for (uint32_t seq = 1; seq <= kCount; ++seq)
            driver->finishTransferAnswer(ctrlAnswer(seq, 7, 0, {uint8_t(seq)}), 1);
    });
    for (uint32_t seq = 1; seq <= kCount; seq += 2)
        EXPECT_TRUE(sendAll(fd, cmdUnlink(100000 + seq, 4, seq)));
    receiveThread.join();
    kernelReader.join();

    std::map<uint32_t, int> submits, cancels;
    for (const Reply& reply : replies) {
        const UsbipHeader& r = reply.header;
        if (r.command == USBIP_RET_SUBMIT) {
            EXPECT_EQ(reply.data, int(uint8_t(r.seqnum))) << "the data of another request";
            EXPECT_EQ(cancels[r.seqnum], 0) << "RET_SUBMIT after a cancelling RET_UNLINK for " << r.seqnum;
            submits[r.seqnum]++;
        } else {
            ASSERT_EQ(r.command, USBIP_RET_UNLINK);
            const uint32_t target = r.seqnum - 100000;
            if (r.status == -ECONNRESET)
                cancels[target]++;
            else
                EXPECT_EQ(submits[target], 1) << "RET_UNLINK status 0 before the RET_SUBMIT of " << target;
        }
    }
    for (uint32_t seq = 1; seq <= kCount; ++seq)
        EXPECT_EQ(submits[seq] + cancels[seq], 1) << "request " << seq;
    EXPECT_EQ(driver->pendingRequestCount(), 0u);
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "a reply beyond one per request and unlink";
}

TEST_F(LinuxFixture, AnswerForADetachedSocketNeverReachesTheDevicesNextSocket)
{
    // Answers still in flight when the kernel closed a device's socket are dropped; the
    // device attached again (same local id, likely the same descriptor numbers) gets only
    // the replies to its own requests.
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    driver->liveConnections = {1};
    int first = connectDevice();
    for (uint32_t seq = 1; seq <= 3; ++seq)
        ASSERT_TRUE(sendAll(first, cmdSubmit(seq, 4, 1, 0, 1, kGetDeviceDescriptor)));
    ASSERT_TRUE(eventually([&] { return driver->pendingRequestCount() == 3; }));
    close(first);
    kernelSockets.erase(std::find(kernelSockets.begin(), kernelSockets.end(), first));
    ASSERT_TRUE(eventually([&] { return driver->liveDeviceThreads() == 0; }));
    EXPECT_EQ(driver->pendingRequestCount(), 0u);

    int second = connectDevice();
    for (uint32_t seq = 1; seq <= 3; ++seq)
        driver->finishTransferAnswer(ctrlAnswer(seq, 7, 0, {0xEE}), 1);
    ASSERT_TRUE(sendAll(second, cmdSubmit(10, 4, 1, 0, 1, kGetDeviceDescriptor)));
    ASSERT_TRUE(eventually([&] { return driver->pendingRequestCount() == 1; }));
    driver->finishTransferAnswer(ctrlAnswer(10, 7, 0, {0x10}), 1);
    std::vector<uint8_t> data;
    UsbipHeader r = readReply(second, &data, 1);
    EXPECT_EQ(r.seqnum, 10u);
    EXPECT_EQ(data, std::vector<uint8_t>{0x10});
    struct pollfd p = {second, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "a reply to a request of the closed socket";
}

TEST_F(LinuxFixture, OversizeRequestEndsTheDeviceSocket)
{
    LogCapture log;
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    int fd = connectDevice();
    ASSERT_TRUE(sendAll(fd, cmdSubmit(1, 4, 1, 1, -5)));
    EXPECT_TRUE(eventually([&] { return driver->liveDeviceThreads() == 0; }));
    uint8_t c;
    EXPECT_FALSE(readWithDeadline(fd, &c, 1)); // closed, nothing written
}

TEST_F(LinuxFixture, BindAnswerNobodyAskedForIsRefusedAndUnbound)
{
    LogCapture log;
    EventRecorder stops(EVT_PERFORM_STOP_USING_DEVICE);
    driver->driverTxPut(bindAck(9, 2, bulkDeviceDescriptors()), 1);
    ASSERT_TRUE(stops.waitFor(1));
    QualifiedAddressPayload p;
    ASSERT_TRUE(EventBus::payload(stops.events[0], p));
    EXPECT_EQ(p.address, 9u);
    EXPECT_EQ(p.connectionId, 1);
    EXPECT_FALSE(driver->isAttached(1, 9));
    EXPECT_TRUE(log.has(wxLOG_Warning,
                        "Bind answer for device 9 on connection 1 that this client did not ask for; refused"));
    EXPECT_EQ(driver->devicesInUseCount(), 0u);
}

// A registration ends with the server's refusal or a stop-use of that device, so that a
// bind answer coming later is as unsolicited as one nobody asked for. (Checked on the
// registration itself: an answer that is still expected would attach to a real
// controller where there is one.)
TEST_F(LinuxFixture, RegistrationEndsWithARefusalOrAStopUseOfThatDevice)
{
    struct Case {
        const char* name;
        std::function<void(TestLinuxDriver&)> after;
        bool expected;
    };
    const Case cases[] = {
        {"stillRegistered", [](TestLinuxDriver&) {}, true},
        {"refusedByTheServer", [](TestLinuxDriver& d) { d.forgetRequestedUse(1, 9); }, false},
        {"stoppedBeforeTheAnswer", [](TestLinuxDriver& d) { d.prepareStopUsingDevice(9, 1); }, false},
        {"otherDeviceStopped", [](TestLinuxDriver& d) { d.prepareStopUsingDevice(8, 1); }, true},
        {"otherConnectionStopped", [](TestLinuxDriver& d) { d.prepareStopUsingDevice(9, 2); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver->registerRequestedUse(1, 9);
        c.after(*driver);
        EXPECT_EQ(driver->takeRequestedUse(1, 9), c.expected);
        EXPECT_FALSE(driver->takeRequestedUse(1, 9));  // taken once
    }
}

// An answer after the registration lapsed, or after a refusal ended it, is refused.
TEST_F(LinuxFixture, AnswerAfterTheRegistrationLapsedOrWasRefusedIsRefused)
{
    LogCapture log;
    EventRecorder stops(EVT_PERFORM_STOP_USING_DEVICE);
    driver->registerRequestedUse(1, 10);
    driver->forgetRequestedUse(1, 10);  // the server refused the bind
    driver->requestedUseLifetime = std::chrono::milliseconds(0);
    driver->registerRequestedUse(1, 9);
    driver->driverTxPut(bindAck(10, 2, bulkDeviceDescriptors()), 1);
    driver->driverTxPut(bindAck(9, 2, bulkDeviceDescriptors()), 1);
    ASSERT_TRUE(stops.waitFor(2));
    for (int address : {10, 9})
        EXPECT_TRUE(log.has(wxLOG_Warning, "Bind answer for device " + std::to_string(address) +
                                               " on connection 1 that this client did not ask for; refused"));
}

TEST_F(LinuxFixture, ClosedConnectionFreesOnlyItsOwnIds)
{
    ASSERT_EQ(driver->compressAddress(2, 1), 4);
    ASSERT_EQ(driver->compressAddress(3, 1), 5);
    ASSERT_EQ(driver->compressAddress(2, 2), 6);
    driver->driverTxPut(DriverMessages::buildConnectionClosed(2).release(), 2);
    EXPECT_TRUE(eventually([&] { return driver->deviceKeyOf(4) == 0 && driver->deviceKeyOf(6) == 0; }));
    EXPECT_EQ(driver->deviceKeyOf(5), AddressTable::deviceKey(3, 1));
}

TEST_F(LinuxFixture, ShutdownDetachesStopsAndHandsOverEvenIfTheKernelNeverCloses)
{
    // A device socket whose far end never closes, as when the kernel cannot detach.
    int fd = connectDevice();
    driver->addDeviceInUse(AddressTable::deviceKey(1, 7));
    EventRecorder next(EVT_SHUTDOWN_CONNECTIONS);
    EventBus::post(EVT_DRIVER_SHUTDOWN);
    ASSERT_TRUE(next.waitFor(1));
    EXPECT_EQ(driver->liveDeviceThreads(), 0u);
    EXPECT_EQ(driver->devicesInUseCount(), 0u);
    uint8_t c;
    EXPECT_FALSE(readWithDeadline(fd, &c, 1)); // our end was shut down
    // The handlers are unbound: a later shutdown request does not reach the driver.
    EventBus::post(EVT_DRIVER_SHUTDOWN);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(next.events.size(), 1u);
}

// Runs `work` on a thread of its own, as a connection's receive thread would; `finished`
// tells whether it returned within the deadline. A thread still stuck is freed by `unstick`.
struct ConnectionThread {
    std::atomic<bool> done{false};
    std::thread thread;
    explicit ConnectionThread(std::function<void()> work)
        : thread([this, work] {
              work();
              done = true;
          })
    {
    }
    bool finished() { return eventually([&] { return done.load(); }); }
    void join(const std::function<void()>& unstick)
    {
        if (!done)
            unstick();
        thread.join();
    }
};

TEST(DeviceSocketBacklog, BoundAlwaysTakesOneReplyAndNeverWraps)
{
    struct Row {
        const char* name;
        size_t queued, more, limit;
        bool fits;
    } rows[] = {
        {"first reply larger than the bound", 0, 100, 10, true},
        {"up to the bound", 4, 6, 10, true},
        {"one byte past", 5, 6, 10, false},
        {"huge reply behind another", 1, SIZE_MAX, 10, false},
        {"huge backlog", SIZE_MAX - 1, 2, SIZE_MAX, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(DeviceSocket::fits(r.queued, r.more, r.limit), r.fits) << r.name;
}

// A reply many times the socket's buffer, to a kernel side that keeps reading, is written
// whole by its writer, byte for byte, in several rounds of waiting for room.
TEST(DeviceSocketWrite, AReplyLargerThanTheSocketBufferArrivesWholeToAReader)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 16384;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> a(300000), b(200001);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 13 + 5);
    UsbipReply reply;
    for (size_t i = 0; i < sizeof reply.header; ++i)
        reply.header[i] = uint8_t(0xA0 + i);
    reply.data = {{a.data(), a.size()}, {b.data(), b.size()}};
    std::vector<uint8_t> expected = reply.flatten();

    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t chunk[4096];
        while (got.size() < expected.size()) {
            ssize_t n = read(sv[1], chunk, sizeof chunk);
            if (n <= 0)
                break;
            got.insert(got.end(), chunk, chunk + n);
        }
    });
    DeviceSocket socket(sv[0], 0);
    int err = 0;
    DeviceSocket::Write result;
    {
        std::lock_guard<std::mutex> lock(socket.writeMutex);
        result = socket.write(std::move(reply), nullptr, err);
        if (result == DeviceSocket::Write::Queued) {
            // A reader held off the processor for the whole wait: the rest drains here.
            while (socket.hasBacklog() && socket.flush(err))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    reader.join();
    close(sv[1]);
    EXPECT_NE(result, DeviceSocket::Write::Failed) << err;
    EXPECT_NE(result, DeviceSocket::Write::Overflow);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the reply's bytes changed on the way";
}

// A waiting reply keeps the whole answer its data points into and is charged for it: a
// server that answers small reads with large messages reaches the bound after a few
// answers, not after millions, and all backlogs together hear of every charge.
TEST(DeviceSocketBacklog, AWaitingReplyIsChargedTheWholeAnswerItKeeps)
{
    constexpr size_t kAnswer = size_t(16) << 20;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    auto ledger = std::make_shared<BacklogLedger>(kAnswer + kAnswer / 2);
    DeviceSocket socket(sv[0], 0, size_t(40) << 20, ledger);
    // A kernel side that reads nothing: the first reply fills the socket and waits.
    std::vector<uint8_t> filler(1 << 20, 0x11);
    UsbipReply first;
    first.data = {{filler.data(), filler.size()}};
    std::lock_guard<std::mutex> lock(socket.writeMutex);
    int err = 0;
    ASSERT_EQ(socket.write(std::move(first), nullptr, err), DeviceSocket::Write::Queued);

    std::vector<DeviceSocket::Write> results;
    for (int i = 0; i < 3; ++i) {
        MessagePtr answer(MessageHeader::allocate(MSG_BULK_INT_TRANSFER_ACK, uint32_t(kAnswer)));
        ASSERT_TRUE(answer);
        UsbipReply reply;
        reply.data = {{MessageHeader::payload(answer.get()) + 4, 64}};
        results.push_back(socket.write(std::move(reply), std::move(answer), err));
        if (i == 0) {
            EXPECT_GE(socket.backlogBytes(), kAnswer);
        }
    }
    EXPECT_EQ(results[0], DeviceSocket::Write::Queued);
    EXPECT_EQ(results[1], DeviceSocket::Write::QueuedPastAll) << "two answers pass the bound of all backlogs";
    EXPECT_EQ(results[2], DeviceSocket::Write::Overflow) << "three answers pass this socket's bound";
    EXPECT_TRUE(socket.ended());
    EXPECT_FALSE(socket.hasBacklog());
    EXPECT_EQ(ledger->total(), 0u) << "what the backlog kept left the ledger with it";
    close(sv[1]);
}

// Replies the kernel does not read at once wait without holding up their writer, and reach
// the kernel whole and in order once it reads, the RET_UNLINK that came last included.// Replies the kernel does not read at once wait without holding up their writer, and reach
// the kernel whole and in order once it reads, the RET_UNLINK that came last included.
TEST_F(LinuxFixture, RepliesThatWaitReachTheKernelWholeAndInOrder)
{
    constexpr uint32_t kCount = 30;
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    driver->liveConnections = {1};
    int fd = connectDevice(AddressTable::deviceKey(1, 7));
    ASSERT_TRUE(askLong(fd, 4, kCount + 1));
    ASSERT_TRUE(eventually([&] { return driver->pendingRequestCount() == kCount + 1; }));

    ConnectionThread conn([&] { answerLong(*driver, 7, kCount); });
    EXPECT_TRUE(conn.finished()) << "a writer waited for the kernel to read";
    ASSERT_TRUE(sendAll(fd, cmdUnlink(100, 4, kCount + 1)));
    readLong(fd, kCount);
    UsbipHeader r = readReply(fd);
    EXPECT_EQ(r.command, USBIP_RET_UNLINK);
    EXPECT_EQ(r.seqnum, 100u);
    EXPECT_EQ(r.status, -ECONNRESET);
    conn.join([&] { shutdown(fd, SHUT_RDWR); });
}

// A device whose kernel side stops reading holds back only itself: another device's
// replies, written by the same connection thread, go on. Past the bound the stalled device
// is told once in the log, its socket ends, its detach is queued and its server is asked
// to unbind it; a shutdown then ends at once.
TEST_F(LinuxFixture, StalledDeviceHoldsBackOnlyItselfAndIsDetachedPastTheBound)
{
    constexpr uint32_t kStalled = 48;
    LogCapture log;
    EventRecorder stops(EVT_PERFORM_STOP_USING_DEVICE);
    driver->replyBacklogLimit = 1 << 20;
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    ASSERT_EQ(driver->compressAddress(1, 8), 5);
    driver->liveConnections = {1};
    const uint64_t stalledKey = AddressTable::deviceKey(1, 7), flowingKey = AddressTable::deviceKey(1, 8);
    driver->addDeviceInUse(stalledKey);
    driver->addDeviceInUse(flowingKey);
    int stalled = connectDevice(stalledKey);
    int flowing = connectDevice(flowingKey);
    ASSERT_TRUE(askLong(stalled, 4, kStalled));
    ASSERT_TRUE(askLong(flowing, 5, 3));
    ASSERT_TRUE(eventually([&] { return driver->pendingRequestCount() == kStalled + 3; }));

    ConnectionThread conn([&] {
        answerLong(*driver, 7, kStalled);
        answerLong(*driver, 8, 3);
    });
    readLong(flowing, 3);
    EXPECT_TRUE(conn.finished());
    conn.join([&] { shutdown(stalled, SHUT_RDWR); });

    EXPECT_TRUE(firstStopIs(stops, 7, 1));
    EXPECT_EQ(log.countContaining("Device 7 of connection 1 left more than 1048576 bytes of replies unread; detaching it"),
              1u);
    // Its socket has ended: what the kernel side had not read, then the end of the stream.
    EXPECT_TRUE(eventually([&] { return driver->liveDeviceThreads() == 1; }));
    EXPECT_TRUE(eventually([&] { return driver->devicesInUseCount() == 1; }));
    std::vector<uint8_t> rest(1 << 16);
    ssize_t n;
    while ((n = recv(stalled, rest.data(), rest.size(), MSG_DONTWAIT)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the stalled socket did not end";

    EventRecorder next(EVT_SHUTDOWN_CONNECTIONS);
    EventBus::post(EVT_DRIVER_SHUTDOWN);
    ASSERT_TRUE(next.waitFor(1));
    EXPECT_EQ(driver->liveDeviceThreads(), 0u);
}

// Devices that each stay below their own bound but together pass the bound of all
// backlogs: the one whose backlog keeps the most is told once and detached; the other
// stalled device keeps its replies and gets them all once its kernel side reads, and a
// device that reads goes on meanwhile.
TEST_F(LinuxFixture, PastTheBoundOfAllBacklogsTheDeviceThatKeepsMostIsDetached)
{
    constexpr uint32_t kMost = 48, kLess = 24;
    LogCapture log;
    EventRecorder stops(EVT_PERFORM_STOP_USING_DEVICE);
    driver->replyBacklogs().setLimit(size_t(3) << 20);
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    ASSERT_EQ(driver->compressAddress(1, 8), 5);
    ASSERT_EQ(driver->compressAddress(1, 9), 6);
    driver->liveConnections = {1};
    const uint64_t most = AddressTable::deviceKey(1, 7), less = AddressTable::deviceKey(1, 8),
                   reading = AddressTable::deviceKey(1, 9);
    for (uint64_t key : {most, less, reading})
        driver->addDeviceInUse(key);
    // Small socket buffers: the backlogs, not the sockets, hold nearly every reply.
    int mostFd = connectDevice(most, 16384), lessFd = connectDevice(less, 16384), readingFd = connectDevice(reading);
    ASSERT_TRUE(askLong(mostFd, 4, kMost));
    ASSERT_TRUE(askLong(lessFd, 5, kLess));
    ASSERT_TRUE(askLong(readingFd, 6, 3));
    ASSERT_TRUE(eventually([&] { return driver->pendingRequestCount() == kMost + kLess + 3; }));

    ConnectionThread conn([&] {
        answerLong(*driver, 7, kMost);
        answerLong(*driver, 8, kLess);
        answerLong(*driver, 9, 3);
    });
    readLong(readingFd, 3);
    EXPECT_TRUE(conn.finished());
    conn.join([&] { shutdown(mostFd, SHUT_RDWR); });

    EXPECT_TRUE(firstStopIs(stops, 7, 1));
    // The other stalled device lost nothing: every reply, whole and in order.
    readLong(lessFd, kLess);
    EXPECT_TRUE(eventually([&] { return driver->replyBacklogs().total() == 0; }));
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(stops.events.size(), 1u);
    EXPECT_EQ(log.countContaining("Devices left more than 3145728 bytes of replies unread together; detaching device 7 "
                                  "of connection 1, which left the most"),
              1u);
    EXPECT_EQ(driver->devicesInUseCount(), 2u);
}

// A kernel side that has stopped reading, below the bound, holds up no way out: the
// writers return, and a shutdown with the device still in use ends.
TEST_F(LinuxFixture, ShutdownEndsWhileADeviceSocketIsStalled)
{
    constexpr uint32_t kCount = 24;
    ASSERT_EQ(driver->compressAddress(1, 7), 4);
    driver->liveConnections = {1};
    const uint64_t key = AddressTable::deviceKey(1, 7);
    driver->addDeviceInUse(key);
    int fd = connectDevice(key);
    ASSERT_TRUE(askLong(fd, 4, kCount + 4));
    ASSERT_TRUE(eventually([&] { return driver->pendingRequestCount() == kCount + 4; }));
    ConnectionThread conn([&] { answerLong(*driver, 7, kCount); });
    EXPECT_TRUE(conn.finished());
    EventRecorder next(EVT_SHUTDOWN_CONNECTIONS);
    EventBus::post(EVT_DRIVER_SHUTDOWN);
    ASSERT_TRUE(next.waitFor(1));
    EXPECT_EQ(driver->liveDeviceThreads(), 0u);
    EXPECT_EQ(driver->devicesInUseCount(), 0u);
    conn.join([&] { shutdown(fd, SHUT_RDWR); });
}

// The debug-mode switch of the real driver: run only in a bed whose /sys/module is a
// private tmpfs (ZKCL_PRIVATE_SYSFS=1, set up by the bed test), never against the host's
// own USB snooping. A stand-in `logger` first in PATH records its arguments.
TEST_F(LinuxFixture, DebugSwitchLogsTheMarkerLineAndFlipsSnooping)
{
    const char* flag = getenv("ZKCL_PRIVATE_SYSFS");
    if (!flag || std::string(flag) != "1")
        GTEST_SKIP() << "only in a bed with a private /sys/module";
    const std::string snoop = "/sys/module/usbcore/parameters/usbfs_snoop";
    TempDir tools;
    const std::string calls = tools.file("calls"), injected = tools.file("injected");
    writeWholeFile(tools.file("logger"), "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" + calls + "'\necho >> '" +
                                             calls + "'\n");
    chmod(tools.file("logger").c_str(), 0755);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (tools.path() + ":" + oldPath).c_str(), 1);

    auto post = [](int level, const std::string& marker) {
        SetDebugLevelPayload p;
        p.level = uint8_t(level);
        p.startMarker = wxString::FromUTF8(marker.c_str());
        EventBus::postPayload(EVT_SET_DRIVER_DEBUG_LEVEL, p);
        wxTheApp->ProcessPendingEvents();
    };
    // Quotes, dollars and semicolons stay text: a shell would have made the file.
    const std::string marker = "m'1\"; touch " + injected + "; $(touch " + injected + ")";
    post(1, marker);
    EXPECT_EQ(readWholeFile(snoop), "Y\n");
    post(0, marker);
    EXPECT_EQ(readWholeFile(snoop), "N\n");
    post(2, "x");
    EXPECT_EQ(readWholeFile(snoop), "N\n");
    EXPECT_EQ(readWholeFile(calls), "1|zkcl debug on " + marker + ", 1|\n1|zkcl debug off " + marker +
                                        ", 0|\n1|zkcl debug off x, 2|\n");
    EXPECT_NE(access(tools.file("injected").c_str(), F_OK), 0);

    // Neither the tool nor the file: both told on standard error, nothing else happens.
    unlink(tools.file("logger").c_str());
    setenv("PATH", tools.path().c_str(), 1);
    unlink(snoop.c_str());
    rmdir("/sys/module/usbcore/parameters");
    const std::string errors = tools.file("stderr");
    fflush(stderr);
    const int savedErr = dup(2);
    const int errFd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(errFd, 2);
    post(1, "gone");
    fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    close(errFd);
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(readWholeFile(errors), "Error 2 setting driver debug level, No such file or directory\n"
                                     "Error 2 setting driver debug level, No such file or directory\n");
}

// A driver whose threads cannot be made does not start and leaves none running; the use
// that wanted it fails, the process lives, and a later start with threads available works.
TEST(LinuxDriverStart, WithoutItsThreadsTheStartFailsAndLeavesNothingRunning)
{
    struct Case {
        const char* what;
        int after;  // thread starts that succeed first
    } cases[] = {
        {"the drain thread", 0},
        {"the driver thread", 1},
    };
    TestApplication app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        TestLinuxDriver driver(&app);
        ThreadStart::failNext(1, c.after);
        EXPECT_FALSE(driver.start());
        ThreadStart::failNext(0);
        EXPECT_TRUE(log.contains("no thread could be made"));
        EXPECT_TRUE(driver.start());
        driver.stop();
    }
}

// A device socket whose receive thread cannot be made is not served: no thread is left
// counted for it, and the next device gets its thread.
TEST_F(LinuxFixture, ADeviceSocketWithoutItsThreadIsRefused)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    kernelSockets.push_back(pair[0]);
    ThreadStart::failNext(1);
    EXPECT_EQ(driver->startDeviceReceiver(pair[1], 0), nullptr);
    ThreadStart::failNext(0);
    EXPECT_EQ(driver->liveDeviceThreads(), 0u);
    // Our end is closed with the refused socket: the kernel's side reads the end.
    char byte;
    EXPECT_EQ(recv(pair[0], &byte, 1, MSG_DONTWAIT), 0);
    connectDevice();
}
