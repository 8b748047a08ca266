// The driver core without its threads: dispatch, version rewrites, the local cancel
// answer, the release of a closed connection's devices, login acknowledgements.
#include "DriverTestSupport.h"
#include "LogCapture.h"

#include "app/EventBus.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/ComPortAddedPayload.h"
#include "records/ConnectionEvent.h"
#include "records/DeviceEvent.h"

#include <gtest/gtest.h>

using namespace drivertest;

namespace {

// Each test builds its own driver with make, so a test can choose settings before construction.
struct CoreFixture : ::testing::Test {
    TestApplication app;
    std::unique_ptr<TestLinuxDriver> driver;

    void make(bool optimizeIso = false)
    {
        // Set before the driver exists, so the driver is made with this value.
        app.bools["/General/OptimizeIso"] = optimizeIso;
        // Not started: the test itself takes what reaches the driver queue.
        driver = std::make_unique<TestLinuxDriver>(&app);
    }
    void TearDown() override
    {
        // The driver goes first; then events still queued are processed before the next test
        // begins.
        driver.reset();
        wxTheApp->ProcessPendingEvents();
    }
    // The next queue entry; the test fails rather than block when there is none.
    DriverQueueEntry take()
    {
        // Connection id 0xFFFF marks the marker. If the first entry taken is the marker, the queue
        // was empty, and null is returned instead of blocking.
        driver->driverTxPut(MessageHeader::allocate(MSG_PING, 0), 0xFFFF); // marker behind it
        DriverQueueEntry e = driver->driverTxBlockingTake();
        if (e.message && MessageHeader::type(e.message) == MSG_PING && e.connectionId == 0xFFFF) {
            MessageHeader::freeMessage(e.message);
            return {nullptr, 0};
        }
        // Drop the marker again.
        std::deque<DriverQueueEntry> rest;
        // Everything between the first entry and the marker is taken off and put back in order.
        // Example: with queue [A, B] the marker makes [A, B, M]; A is returned, B is held in rest,
        // M is freed, and B is queued again alone.
        for (;;) {
            DriverQueueEntry m = driver->driverTxBlockingTake();
            if (m.message && MessageHeader::type(m.message) == MSG_PING && m.connectionId == 0xFFFF) {
                MessageHeader::freeMessage(m.message);
                break;
            }
            rest.push_back(m);
        }
        for (DriverQueueEntry& m : rest)
            driver->driverTxPut(m.message, m.connectionId);
        return e;
    }
    // State 8 is the one the tests treat as closed; postClosed(2, 3) below shows another state
    // does nothing. Processing pending events delivers the notice to the driver before returning.
    void postClosed(uint16_t connectionId, int32_t state = 8)
    {
        ConnectionEvent ev;
        ev.connectionId = connectionId;
        ev.state = state;
        EventBus::postPayload(EVT_CONNECTION_STATE, ev);
        wxTheApp->ProcessPendingEvents();
    }
};

} // namespace

TEST_F(CoreFixture, VersionRewritesByServerVersion)
{
    make();
    struct Case {
        // Each case lists the message type, the server version and the type expected on the wire.
        uint8_t type, major, minor, revision, sentAs;
    } cases[] = {
        {MSG_ISO_TRANSFER, 3, 8, 0, MSG_ISO_TRANSFER_2},  {MSG_ISO_TRANSFER, 4, 0, 0, MSG_ISO_TRANSFER_2},
        {MSG_ISO_TRANSFER, 10, 0, 0, MSG_ISO_TRANSFER_2}, {MSG_ISO_TRANSFER, 3, 7, 9, MSG_ISO_TRANSFER},
        {MSG_ISO_TRANSFER, 2, 9, 0, MSG_ISO_TRANSFER},    {MSG_DRIVER_51, 1, 8, 7, MSG_DRIVER_22},
        {MSG_DRIVER_51, 0, 0, 0, MSG_DRIVER_22},          {MSG_DRIVER_51, 1, 8, 8, MSG_DRIVER_51},
        {MSG_DRIVER_51, 1, 9, 0, MSG_DRIVER_51},          {MSG_DRIVER_51, 1, 7, 9, MSG_DRIVER_51},
        {MSG_DRIVER_50, 1, 8, 1, MSG_CLEAR_HALT},         {MSG_DRIVER_50, 1, 8, 2, MSG_DRIVER_50},
        {MSG_BULK_INT_TRANSFER, 4, 0, 0, MSG_BULK_INT_TRANSFER},
    };
    // Only a live connection gets anything sent.
    driver->liveConnections = {1};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << " to " << int(c.major) << "." << int(c.minor) << "."
                                        << int(c.revision));
        // The table shows the rewrites as version thresholds. MSG_ISO_TRANSFER goes out as
        // MSG_ISO_TRANSFER_2 from 3.8.0 up and as itself below that. MSG_DRIVER_51 becomes
        // MSG_DRIVER_22 for 1.8.7 and 0.0.0 only. MSG_DRIVER_50 becomes MSG_CLEAR_HALT at 1.8.1
        // but not at 1.8.2.
        driver->versions[1] = {c.major, c.minor, c.revision};
        EXPECT_TRUE(driver->handleDriverRxMsg(MessageHeader::allocate(c.type, 0), 1));
        TestLinuxDriver::Sent s;
        ASSERT_TRUE(driver->nextSent(s));
        // Byte 0 of what was sent is its message type.
        EXPECT_EQ(s.bytes[0], c.sentAs);
        EXPECT_EQ(s.connectionId, 1);
    }
}

TEST_F(CoreFixture, RewriteForAConnectionThatIsGoneSendsNothing)
{
    make();
    driver->liveConnections = {1};
    // Connection 9 is not live, so a message that would be rewritten and a plain one both return
    // false.
    EXPECT_FALSE(driver->handleDriverRxMsg(MessageHeader::allocate(MSG_ISO_TRANSFER, 0), 9));
    EXPECT_FALSE(driver->handleDriverRxMsg(MessageHeader::allocate(MSG_CTRL_TRANSFER, 0), 9));
    EXPECT_EQ(driver->sentCount(), 0u);
}

TEST_F(CoreFixture, MessageWithoutHandlerIsLoggedAndDropped)
{
    make();
    LogCapture log;
    driver->liveConnections = {1};
    // Type 255 has no handler, and MSG_LOGIN from this side is not handled either; both return
    // false.
    EXPECT_FALSE(driver->handleDriverRxMsg(MessageHeader::allocate(255, 0), 1));
    EXPECT_FALSE(driver->handleDriverRxMsg(MessageHeader::allocate(MSG_LOGIN, 0), 1));
    EXPECT_TRUE(log.has(wxLOG_Warning, "ClientDriver no handler function for msg 255"));
    EXPECT_EQ(driver->sentCount(), 0u);
}

TEST_F(CoreFixture, CancelIsAnsweredLocallyWhenOptimizingIso)
{
    make(true);
    // The local answer is made whether or not the connection is still there; only its status and
    // the forwarding differ.
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "connection present" : "connection gone");
        driver->liveConnections.clear();
        if (live)
            driver->liveConnections.insert(3);
        uint8_t* req = MessageHeader::allocate(MSG_CANCEL_TRANSFER, 4);
        // Header bytes 5 to 16 get a pattern, for example 0xA5 at byte 5, so the comparison below
        // shows they were carried into the answer.
        for (size_t i = 5; i < 17; ++i)
            req[i] = uint8_t(0xA0 + i);
        MessageHeader::setRequestId(req, 0x1122334455667788ull);
        MessageHeader::setAddress(req, 42);
        // The header is copied because the test does not read req after handing it to the driver.
        std::vector<uint8_t> header(req, req + MESSAGE_HEADER_SIZE);
        EXPECT_TRUE(driver->handleDriverRxMsg(req, 3));

        DriverQueueEntry e = take();
        ASSERT_NE(e.message, nullptr);
        MessagePtr answer(e.message);
        EXPECT_EQ(e.connectionId, 3);
        EXPECT_EQ(MessageHeader::type(answer.get()), MSG_CANCEL_TRANSFER_ACK);
        EXPECT_EQ(MessageHeader::length(answer.get()), 4u);
        EXPECT_EQ(MessageHeader::timeoutMs(answer.get()), 0u);
        // The answer repeats the request's 24 bytes from offset 5, which includes the request id
        // and address set above.
        EXPECT_EQ(memcmp(answer.get() + 5, header.data() + 5, 24), 0);
        // Status 0 with the connection present, -19 without it.
        EXPECT_EQ(int32_t(WireBytes::le32(MessageHeader::payload(answer.get()))), live ? 0 : -19);
        // With the connection present, the cancel is also sent to the server.
        EXPECT_EQ(driver->sentCount(), live ? 1u : 0u);
        // Cleared so the next round counts its own sends only.
        driver->sent.clear();
    }
}

TEST_F(CoreFixture, CancelIsForwardedOnlyWithoutOptimizingIso)
{
    make(false);
    driver->liveConnections = {3};
    EXPECT_TRUE(driver->handleDriverRxMsg(MessageHeader::allocate(MSG_CANCEL_TRANSFER, 4), 3));
    EXPECT_EQ(driver->sentCount(), 1u);
    // Without the option no local answer is queued; the cancel is only forwarded.
    EXPECT_EQ(take().message, nullptr);
}

TEST_F(CoreFixture, ClosedConnectionReleasesExactlyItsOwnDevices)
{
    make();
    // Two devices of connection 2 and one of connection 3.
    driver->addDeviceInUse(AddressTable::deviceKey(2, 5));
    driver->addDeviceInUse(AddressTable::deviceKey(2, 7));
    driver->addDeviceInUse(AddressTable::deviceKey(3, 5));

    postClosed(2, 3); // not closed: nothing happens
    EXPECT_EQ(take().message, nullptr);

    postClosed(2);
    std::set<uint32_t> unbound;
    // The two unbind answers may come in either order, hence the set.
    for (int i = 0; i < 2; ++i) {
        DriverQueueEntry e = take();
        ASSERT_NE(e.message, nullptr);
        MessagePtr m(e.message);
        EXPECT_EQ(MessageHeader::type(m.get()), MSG_UNBIND_ACK);
        EXPECT_EQ(e.connectionId, 2);
        unbound.insert(MessageHeader::address(m.get()));
    }
    EXPECT_EQ(unbound, (std::set<uint32_t>{5, 7}));
    // The closed notice follows the unbinds; its address field carries the connection id.
    DriverQueueEntry closed = take();
    ASSERT_NE(closed.message, nullptr);
    MessagePtr m(closed.message);
    EXPECT_EQ(MessageHeader::type(m.get()), MSG_CONNECTION_CLOSED);
    EXPECT_EQ(MessageHeader::address(m.get()), 2u);
    EXPECT_EQ(take().message, nullptr);
    // Connection 3's device is still in use.
    EXPECT_EQ(driver->devicesInUseCount(), 1u);

    // A connection without devices still gets its closed notice.
    postClosed(9);
    DriverQueueEntry only = take();
    ASSERT_NE(only.message, nullptr);
    MessagePtr c(only.message);
    EXPECT_EQ(MessageHeader::type(c.get()), MSG_CONNECTION_CLOSED);
    EXPECT_EQ(MessageHeader::address(c.get()), 9u);
}

// A serial port that appeared is matched to a device in use by the device's 16-bit tag
// (0 for every device this driver attaches) and reported with the device's address.
TEST_F(CoreFixture, ComPortAddedNamesTheDeviceInUseWithThatTag)
{
    EventRecorder passedOn(EVT_COM_PORT_ADDED);  // bound first, so it runs after the driver
    make();
    EventRecorder reported(EVT_SET_DEVICE_COM_PORT);
    auto postPort = [](uint16_t tag, const char* name) {
        ComPortAddedPayload p;
        p.deviceKey = tag;
        p.comPortName = name;
        EventBus::postPayload(EVT_COM_PORT_ADDED, p);
        wxTheApp->ProcessPendingEvents();
        // A second pass delivers what the first pass posted.
        wxTheApp->ProcessPendingEvents();
    };

    // With no device in use, even tag 0 matches nothing.
    postPort(0, "ttyUSB9");  // no device in use
    EXPECT_TRUE(reported.events.empty());

    driver->addDeviceInUse(AddressTable::deviceKey(2, 5));
    postPort(7, "ttyUSB1");  // no device with that tag
    EXPECT_TRUE(reported.events.empty());
    postPort(0, "ttyUSB0");
    ASSERT_EQ(reported.events.size(), 1u);
    AddressConnIdStringPayload out;
    ASSERT_TRUE(EventBus::payload(reported.events[0], out));
    // The report carries the device's address and connection from its key (2, 5).
    EXPECT_EQ(out.address, 5u);
    EXPECT_EQ(out.connectionId, 2);
    EXPECT_EQ(out.string, "ttyUSB0");
    // The driver is the event's last receiver: it does not pass it on.
    EXPECT_TRUE(passedOn.events.empty());
}

// Registered binds end with their connection, and all of them with the driver's stop.
TEST_F(CoreFixture, RegisteredBindsEndWithTheirConnectionAndTheDriversStop)
{
    make();
    driver->registerRequestedUse(2, 5);
    driver->registerRequestedUse(3, 5);
    postClosed(2);
    // Closing connection 2 dropped its registration; take consumes connection 3's, which was kept.
    EXPECT_FALSE(driver->takeRequestedUse(2, 5));
    EXPECT_TRUE(driver->takeRequestedUse(3, 5));

    driver->registerRequestedUse(3, 6);
    driver->registerRequestedUse(4, 1);
    driver->releaseDevicesInUse(true, 0);  // what the driver's stop does
    EXPECT_FALSE(driver->takeRequestedUse(3, 6));
    EXPECT_FALSE(driver->takeRequestedUse(4, 1));
}

// A record saying our device is gone queues its detach at once, without waiting for the
// connection to time out.
TEST_F(CoreFixture, RecordThatOurDeviceIsNoLongerOursQueuesItsDetach)
{
    make();
    // Two ids that differ only in their first byte.
    const std::array<uint8_t, 16> ours{1}, theirs{2};
    const struct {
        const char* name;
        uint8_t state;
        std::array<uint8_t, 16> bound;
        bool detached;
    } rows[] = {
        {"gone", 0, ours, true},
        {"in use by another client", 3, theirs, true},
        {"still ours", 3, ours, false},
        // Free again: the unbind answer that goes with it does the detach.
        {"present and free", 1, ours, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The same key each round; the branch that keeps the device removes it again, so every
        // round starts with one device.
        const uint64_t key = AddressTable::deviceKey(4, 9);
        driver->addDeviceInUse(key);
        DeviceEvent record;
        record.connectionId = 4;
        record.address = 9;
        record.state = r.state;
        record.connectionUUID = ours;
        record.boundConnectionUUID = r.bound;
        EventBus::postPayload(EVT_DEVICE_INFO, record);
        wxTheApp->ProcessPendingEvents();
        DriverQueueEntry e = take();
        // States 1 and 3 with our own id leave the device in use and queue nothing.
        if (!r.detached) {
            EXPECT_EQ(e.message, nullptr);
            EXPECT_EQ(driver->devicesInUseCount(), 1u);
            driver->removeDeviceInUse(key);
            continue;
        }
        ASSERT_NE(e.message, nullptr);
        MessagePtr m(e.message);
        EXPECT_EQ(MessageHeader::type(m.get()), MSG_UNBIND_ACK);
        EXPECT_EQ(MessageHeader::address(m.get()), 9u);
        EXPECT_EQ(e.connectionId, 4);
        // The detach also removed the device from those in use.
        EXPECT_EQ(driver->devicesInUseCount(), 0u);
        // A second such record finds nothing left to detach.
        EventBus::postPayload(EVT_DEVICE_INFO, record);
        wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(take().message, nullptr);
    }
}

TEST_F(CoreFixture, HubLoginAckIsReadOnlyWithinItsLength)
{
    make();
    uint8_t* shortAck = MessageHeader::allocate(MSG_HUB_LOGIN_ACK, 1);
    // A one-byte payload holds no version byte, so driverVersion keeps 255.
    EXPECT_TRUE(driver->handleDriverRxMsg(shortAck, 1));
    EXPECT_EQ(driver->driverVersion, 255);
    uint8_t* ack = MessageHeader::allocate(MSG_HUB_LOGIN_ACK, 2);
    // The version is payload byte 1.
    MessageHeader::payload(ack)[1] = 7;
    EXPECT_TRUE(driver->handleDriverRxMsg(ack, 1));
    EXPECT_EQ(driver->driverVersion, 7);
}

TEST_F(CoreFixture, LocalIdsAreStableAndAFullTableGivesNone)
{
    make();
    LogCapture log;
    // Local ids start at 4; the same connection and address pair gets the same id again.
    EXPECT_EQ(driver->compressAddress(1, 10), 4);
    EXPECT_EQ(driver->compressAddress(1, 10), 4);
    EXPECT_EQ(driver->compressAddress(2, 10), 5);
    // With 4 and 5 taken, these 249 take ids 6 to 254, which fills the table.
    for (uint32_t a = 0; a < 249; ++a)
        EXPECT_NE(driver->compressAddress(3, 100 + a), 0);
    EXPECT_EQ(driver->compressAddress(4, 1), 0);
    EXPECT_TRUE(log.has(wxLOG_Error, "Internal error, out of addresses!"));
    // Releasing connection 2 frees id 5, which the next new pair gets, while id 4 still maps to
    // (1, 10).
    driver->releaseAddresses(2);
    EXPECT_EQ(driver->compressAddress(4, 1), 5);
    EXPECT_EQ(driver->deviceKeyOf(4), AddressTable::deviceKey(1, 10));
}
