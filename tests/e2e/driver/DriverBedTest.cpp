// The USB device bridge inside a test bed (tools/testbed/bed): the driver attaches a
// device at the vhci_hcd stand-in through the real sysfs paths and a socketpair per device, and
// the test plays the kernel through the stand-in's control socket (SEND, READ, PORT) and
// the server through the driver's queue and its recorded connections.
#include "DriverTestSupport.h"
#include "LogCapture.h"

#include "app/EventBus.h"
#include "app/ThreadStart.h"
#include "deviceuse/BindFailurePolicy.h"
#include "records/BindAckEvent.h"
#include "records/ConnectionEvent.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdlib>
#include <sstream>
#include <sys/un.h>

using namespace drivertest;

namespace {

// One line out, one line back on the stand-in's control socket.
class Control {
public:
    bool open()
    {
        const char* path = getenv("VHCI_EMU_CONTROL");
        if (!path)
            return false;
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path, sizeof a.sun_path - 1);
        return connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    }
    ~Control()
    {
        if (fd >= 0)
            close(fd);
    }
    std::string ask(const std::string& line)
    {
        std::string out = line + "\n";
        if (!sendAll(fd, std::vector<uint8_t>(out.begin(), out.end())))
            return "";
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string reply = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return reply;
            }
            char chunk[65536];
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1)
                return "";
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            buf.append(chunk, size_t(n));
        }
    }
    // The value of `key` in the reply to PORT n.
    std::string portField(int port, const std::string& key)
    {
        std::istringstream words(ask("PORT " + std::to_string(port)));
        std::string w;
        while (words >> w)
            if (w.rfind(key + "=", 0) == 0)
                return w.substr(key.size() + 1);
        return "";
    }
    bool send(int port, const std::vector<uint8_t>& bytes)
    {
        static const char* hex = "0123456789abcdef";
        std::string line = "SEND " + std::to_string(port) + " ";
        for (uint8_t b : bytes) {
            line += hex[b >> 4];
            line += hex[b & 15];
        }
        return ask(line).rfind("OK", 0) == 0;
    }
    // Exactly `count` bytes the driver wrote to the device's socket.
    bool read(int port, size_t count, std::vector<uint8_t>& out)
    {
        out.clear();
        auto end = std::chrono::steady_clock::now() + kDeadline;
        while (out.size() < count) {
            std::string reply = ask("READ " + std::to_string(port) + " " + std::to_string(count - out.size()));
            if (reply.rfind("OK", 0) != 0)
                return false;
            for (size_t i = 3; i + 1 < reply.size(); i += 2)
                out.push_back(uint8_t(std::stoi(reply.substr(i, 2), nullptr, 16)));
            if (out.size() < count) {
                if (std::chrono::steady_clock::now() > end)
                    return false;
                ask("WAIT " + std::to_string(port) + " 99 5"); // a short bounded pause
            }
        }
        return true;
    }
    // Ports whose status is not free.
    int busyPorts()
    {
        std::istringstream words(ask("PORTS"));
        std::string w;
        int busy = 0;
        words >> w; // OK
        while (words >> w)
            busy += w.substr(w.find(':') + 1) != "4" ? 1 : 0;
        return busy;
    }

private:
    int fd = -1;
    std::string buf;
};

struct BedFixture : ::testing::Test {
    TestApplication app;
    std::unique_ptr<TestLinuxDriver> driver;
    Control control;

    void SetUp() override
    {
        if (!control.open())
            GTEST_SKIP() << "not inside a test bed";
        driver = std::make_unique<TestLinuxDriver>(&app);
        ASSERT_TRUE(driver->start());
        driver->liveConnections = {1};
    }
    void TearDown() override
    {
        driver.reset();
        wxTheApp->ProcessPendingEvents();
    }
    // Binds device `address` of connection 1 as its server would answer a use; the port.
    int attach(uint32_t address)
    {
        driver->registerRequestedUse(1, address);
        driver->driverTxPut(bindAck(address, 2, bulkDeviceDescriptors()), 1);
        int port = -1;
        EXPECT_TRUE(eventually([&] { return driver->isAttached(1, address, &port); }));
        return port;
    }
};

} // namespace

TEST_F(BedFixture, BoundDeviceIsAttachedAndCarriesABulkTransfer)
{
    const int port = attach(7);
    ASSERT_GE(port, 0);
    EXPECT_EQ(control.portField(port, "sta"), "5");
    EXPECT_EQ(control.portField(port, "spd"), "3");
    const uint8_t devid = driver->compressAddress(1, 7);
    EXPECT_EQ(std::stoi(control.portField(port, "devid")), devid);
    EXPECT_EQ(driver->devicesInUseCount(), 1u);
    ASSERT_TRUE(eventually([&] { return driver->liveDeviceThreads() == 1; }));

    // The stand-in's side sends a bulk IN on 0x81: it reaches the connection as a transfer.
    ASSERT_TRUE(control.send(port, cmdSubmit(1, devid, 1, 1, 512)));
    TestLinuxDriver::Sent s;
    ASSERT_TRUE(driver->nextSent(s));
    EXPECT_EQ(s.connectionId, 1);
    EXPECT_EQ(s.bytes[0], MSG_BULK_INT_TRANSFER);
    EXPECT_EQ(MessageHeader::requestId(s.bytes.data()), 1u);
    EXPECT_EQ(MessageHeader::address(s.bytes.data()), 7u);
    const uint8_t* p = MessageHeader::payload(s.bytes.data());
    EXPECT_EQ(WireBytes::le32(p), 0x81u);
    EXPECT_EQ(WireBytes::le32(p + 5), 3u);   // bulk, from the descriptors
    EXPECT_EQ(WireBytes::le32(p + 9), 512u); // requested length

    // The server's answer comes back as a RET_SUBMIT with exactly its 100 bytes.
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    driver->driverTxPut(bulkAnswer(1, 7, 100, data), 1);
    std::vector<uint8_t> got;
    ASSERT_TRUE(control.read(port, UsbipCodec::kHeaderSize + 100, got));
    UsbipHeader r;
    UsbipCodec::decodeHeader(got.data(), got.size(), r);
    EXPECT_EQ(r.command, USBIP_RET_SUBMIT);
    EXPECT_EQ(r.seqnum, 1u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actualLength, 100);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + UsbipCodec::kHeaderSize, got.end()), data);

    // A stall comes back as -32 without data.
    ASSERT_TRUE(control.send(port, cmdSubmit(2, devid, 1, 1, 512)));
    ASSERT_TRUE(driver->nextSent(s));
    driver->driverTxPut(bulkAnswer(2, 7, -32, {}), 1);
    ASSERT_TRUE(control.read(port, UsbipCodec::kHeaderSize, got));
    UsbipCodec::decodeHeader(got.data(), got.size(), r);
    EXPECT_EQ(r.seqnum, 2u);
    EXPECT_EQ(r.status, -32);
    EXPECT_EQ(r.actualLength, 0);

    // The server's unbind detaches it: the port is free and the device's thread ends.
    driver->driverTxPut(DriverMessages::buildUnbindAck(7).release(), 1);
    EXPECT_EQ(control.ask("WAIT " + std::to_string(port) + " 4 20000"), "OK");
    EXPECT_TRUE(eventually([&] { return driver->liveDeviceThreads() == 0; }));
    EXPECT_TRUE(eventually([&] { return driver->devicesInUseCount() == 0; }));
}

TEST_F(BedFixture, SecondBindAnswerKeepsTheFirstAttachment)
{
    EventRecorder stops(EVT_PERFORM_STOP_USING_DEVICE);
    const int port = attach(7);
    ASSERT_GE(port, 0);
    // The queue is in order: once a later closed notice of another connection has freed
    // its id, the repeated answer has been handled too.
    const uint8_t marker = driver->compressAddress(99, 1);
    driver->registerRequestedUse(1, 7);
    driver->driverTxPut(bindAck(7, 2, bulkDeviceDescriptors()), 1);
    driver->driverTxPut(DriverMessages::buildConnectionClosed(99).release(), 99);
    ASSERT_TRUE(eventually([&] { return driver->deviceKeyOf(marker) == 0; }));
    int again = -1;
    EXPECT_TRUE(driver->isAttached(1, 7, &again));
    EXPECT_EQ(again, port);
    EXPECT_EQ(control.busyPorts(), 1);
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(stops.events.empty());
}

TEST_F(BedFixture, FullIdTableFailsTheAttachWithALogRecord)
{
    LogCapture log;
    EventRecorder stops(EVT_PERFORM_STOP_USING_DEVICE);
    for (uint32_t a = 0; a < 251; ++a)
        ASSERT_NE(driver->compressAddress(5, 1000 + a), 0);
    driver->registerRequestedUse(1, 9);
    driver->driverTxPut(bindAck(9, 2, bulkDeviceDescriptors()), 1);
    ASSERT_TRUE(stops.waitFor(1));
    QualifiedAddressPayload p;
    ASSERT_TRUE(EventBus::payload(stops.events[0], p));
    EXPECT_EQ(p.address, 9u);
    EXPECT_FALSE(driver->isAttached(1, 9));
    EXPECT_EQ(control.busyPorts(), 0);
    EXPECT_TRUE(log.has(wxLOG_Error, "Internal error, out of addresses!"));
}

// A bound device whose receive thread cannot be made is not used: the port goes back to
// the kernel, nothing stays counted in use, the server is asked to unbind, and the waiting
// command learns that the attach failed. The next bind with threads available attaches.
TEST_F(BedFixture, ADeviceWithoutItsThreadIsGivenBack)
{
    LogCapture log;
    EventRecorder stops(EVT_PERFORM_STOP_USING_DEVICE);
    EventRecorder outcomes(EVT_ATTACH_RESULT);
    driver->registerRequestedUse(1, 7);
    ThreadStart::failNext(1);
    driver->driverTxPut(bindAck(7, 2, bulkDeviceDescriptors()), 1);
    ASSERT_TRUE(stops.waitFor(1));
    ASSERT_TRUE(outcomes.waitFor(1));
    ThreadStart::failNext(0);
    QualifiedAddressPayload stop;
    ASSERT_TRUE(EventBus::payload(stops.events[0], stop));
    EXPECT_EQ(stop.address, 7u);
    BindAckEvent outcome;
    ASSERT_TRUE(EventBus::payload(outcomes.events[0], outcome));
    EXPECT_EQ(outcome.address, 7u);
    EXPECT_NE(outcome.result, BindFailurePolicy::Bound);
    EXPECT_FALSE(driver->isAttached(1, 7));
    EXPECT_EQ(driver->devicesInUseCount(), 0u);
    EXPECT_EQ(driver->liveDeviceThreads(), 0u);
    EXPECT_TRUE(eventually([&] { return control.busyPorts() == 0; }));
    EXPECT_TRUE(log.contains("Device 7 of server  cannot be served: no thread could be made"));

    const int port = attach(7);
    ASSERT_GE(port, 0);
    ASSERT_TRUE(outcomes.waitFor(2));
    ASSERT_TRUE(EventBus::payload(outcomes.events[1], outcome));
    EXPECT_EQ(outcome.result, BindFailurePolicy::Bound);
    EXPECT_TRUE(eventually([&] { return driver->liveDeviceThreads() == 1; }));
    EXPECT_EQ(stops.events.size(), 1u);
}

TEST_F(BedFixture, ShutdownDetachesEveryDeviceThenHandsOver)
{
    const int first = attach(7);
    const int second = attach(8);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(control.busyPorts(), 2);
    EventRecorder next(EVT_SHUTDOWN_CONNECTIONS);
    EventBus::post(EVT_DRIVER_SHUTDOWN);
    ASSERT_TRUE(next.waitFor(1));
    EXPECT_EQ(control.busyPorts(), 0);
    EXPECT_EQ(driver->liveDeviceThreads(), 0u);
    EXPECT_EQ(driver->devicesInUseCount(), 0u);
}

TEST_F(BedFixture, ClosedConnectionDetachesItsDevicesBeforeFreeingTheirIds)
{
    const int port = attach(7);
    ASSERT_GE(port, 0);
    ConnectionEvent closed;
    closed.connectionId = 1;
    closed.state = 8;
    EventBus::postPayload(EVT_CONNECTION_STATE, closed);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(control.ask("WAIT " + std::to_string(port) + " 4 20000"), "OK");
    EXPECT_TRUE(eventually([&] { return driver->deviceKeyOf(4) == 0; }));
    EXPECT_EQ(driver->devicesInUseCount(), 0u);
    EXPECT_FALSE(driver->isAttached(1, 7));
}

// A stop that lands while a bind answer is being attached, anywhere in it, leaves nothing
// behind: the device is detached (or never attached) and nothing stays counted in use.
// Rounds alternate between a stop at once and one as soon as the device shows attached.
TEST_F(BedFixture, StopMeetingAnAttachHalfWayLeavesNothingBehind)
{
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        driver->registerRequestedUse(1, 7);
        driver->driverTxPut(bindAck(7, 2, bulkDeviceDescriptors()), 1);
        if (round % 2) {
            // A tight loop: the window is a thread start wide.
            const auto end = std::chrono::steady_clock::now() + kDeadline;
            while (!driver->isAttached(1, 7) && std::chrono::steady_clock::now() < end) {
            }
            ASSERT_TRUE(driver->isAttached(1, 7));
        }
        driver->stop();
        EXPECT_EQ(driver->devicesInUseCount(), 0u);
        EXPECT_FALSE(driver->isAttached(1, 7));
        EXPECT_EQ(driver->liveDeviceThreads(), 0u);
        EXPECT_TRUE(eventually([&] { return control.busyPorts() == 0; }));
        driver = std::make_unique<TestLinuxDriver>(&app);
        ASSERT_TRUE(driver->start());
        driver->liveConnections = {1};
        wxTheApp->ProcessPendingEvents();
    }
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new wxAppConsole);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv))
        return 1;
    int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
