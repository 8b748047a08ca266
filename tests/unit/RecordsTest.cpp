// Record classes: copy semantics of owned buffers, a found transport and borrowed
// pointers, the device state bits, and records travelling through the event bus.
#include "TestSupport.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "connection/TCPTransport.h"
#include "records/DeviceEvent.h"
#include "records/EncryptedRequest.h"
#include "records/LookupStateChangePayload.h"
#include "records/QualifiedAddressPayload.h"
#include "records/RemoteExecResponse.h"
#include "records/SerializablePayload.h"
#include "records/StartServerAdminPayload.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {
// The bytes include 0x00 and 0xff, so a copy that stopped at a zero byte or changed high bytes
// would fail the memcmp.
const uint8_t kBytes[] = {0x00, 0x01, 0xfe, 0xff, 0x42};

// Fills 16 bytes counting up from the seed, so seed 1 gives 1 through 16. Different seeds give
// different arrays, which is how tests build equal and unequal UUIDs.
std::array<uint8_t, 16> uuidOf(uint8_t seed)
{
    std::array<uint8_t, 16> u{};
    for (size_t i = 0; i < u.size(); ++i)
        u[i] = static_cast<uint8_t>(seed + i);
    return u;
}

// Every field is set away from its default, so a copy that dropped any field would be caught. The
// product is long enough to need heap storage. With state 3 and different connection and bound
// UUIDs, the device counts as in use by another client.
DeviceEvent fullDevice()
{
    DeviceEvent d;
    d.vendor = "Vendor Ltd";
    d.product = "A product with a name longer than any small-string buffer";
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.address = 0x80000001u;
    d.connectionId = 7;
    d.state = 3;
    d.serverSerial = "SER-1";
    d.serverName = "hub";
    d.serverInterfaceName = "eth0";
    d.deviceSerial = "DEV-9";
    d.connectionUUID = uuidOf(1);
    d.boundConnectionUUID = uuidOf(2);
    d.boundConnectionIp = {192, 168, 0, 9};
    d.boundConnectionIp6 = uuidOf(3);
    d.boundClientHostname = "client.example";
    d.nickname = "printer";
    d.clientId = "cid";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 2;
    d.firstInterfaceClass = 3;
    d.firstInterfaceSubClass = 4;
    d.firstInterfaceProtocol = 5;
    d.hideClientInfo = true;
    return d;
}

void expectSameDevice(const DeviceEvent& a, const DeviceEvent& b)
{
    EXPECT_EQ(a.vendor, b.vendor);
    EXPECT_EQ(a.product, b.product);
    EXPECT_EQ(a.idVendor, b.idVendor);
    EXPECT_EQ(a.idProduct, b.idProduct);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.connectionId, b.connectionId);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.serverSerial, b.serverSerial);
    EXPECT_EQ(a.serverName, b.serverName);
    EXPECT_EQ(a.serverInterfaceName, b.serverInterfaceName);
    EXPECT_EQ(a.deviceSerial, b.deviceSerial);
    EXPECT_EQ(a.connectionUUID, b.connectionUUID);
    EXPECT_EQ(a.boundConnectionUUID, b.boundConnectionUUID);
    EXPECT_EQ(a.boundConnectionIp, b.boundConnectionIp);
    EXPECT_EQ(a.boundConnectionIp6, b.boundConnectionIp6);
    EXPECT_EQ(a.boundClientHostname, b.boundClientHostname);
    EXPECT_EQ(a.nickname, b.nickname);
    EXPECT_EQ(a.clientId, b.clientId);
    EXPECT_EQ(a.numConfigurations, b.numConfigurations);
    EXPECT_EQ(a.numInterfacesInFirstConfiguration, b.numInterfacesInFirstConfiguration);
    EXPECT_EQ(a.firstInterfaceClass, b.firstInterfaceClass);
    EXPECT_EQ(a.firstInterfaceSubClass, b.firstInterfaceSubClass);
    EXPECT_EQ(a.firstInterfaceProtocol, b.firstInterfaceProtocol);
    EXPECT_EQ(a.hideClientInfo, b.hideClientInfo);
}

// True only when the length field, the buffer's size and the contents all match count bytes.
bool holdsBytes(const OwnedBytes& data, int32_t length, const uint8_t* bytes, size_t count)
{
    return length == static_cast<int32_t>(count) && data.size() == count
        && std::memcmp(data.get(), bytes, count) == 0;
}
}

// The three records that own a byte buffer behave alike.
template <class T>
class OwnedBufferRecord : public ::testing::Test {};
using BufferRecords = ::testing::Types<RemoteExecResponse, EncryptedRequest, StartServerAdminPayload>;
// Each typed test below runs once for each of the three record types.
TYPED_TEST_SUITE(OwnedBufferRecord, BufferRecords);

TYPED_TEST(OwnedBufferRecord, CopyOutlivesTheOriginal)
{
    // The original lives on the heap, so reset destroys it before the copy is read.
    auto first = std::make_unique<TypeParam>();
    first->setData(kBytes, sizeof kBytes);
    TypeParam copy(*first);
    EXPECT_NE(copy.data.get(), first->data.get());
    first.reset(); // ASan reports a double free or a read after free if the block is shared
    EXPECT_TRUE(holdsBytes(copy.data, copy.length, kBytes, sizeof kBytes));
}

TYPED_TEST(OwnedBufferRecord, AssignmentReplacesAndDuplicates)
{
    TypeParam a;
    a.setData(kBytes, sizeof kBytes);
    TypeParam b;
    b.setData(kBytes, 2); // its own block must be freed, not leaked (LSan)
    b = a;
    // Changing a after the assignment proves b holds its own block, not a shared one.
    a.setData(kBytes + 1, 1);
    EXPECT_TRUE(holdsBytes(b.data, b.length, kBytes, sizeof kBytes));
    // Self-assignment must keep the data, so assignment may not free its block before copying from
    // it.
    b = b;
    EXPECT_TRUE(holdsBytes(b.data, b.length, kBytes, sizeof kBytes));
    TypeParam empty;
    // Assigning an empty record leaves a null block and length 0.
    b = empty;
    EXPECT_EQ(b.length, 0);
    EXPECT_EQ(b.data.get(), nullptr);
}

TYPED_TEST(OwnedBufferRecord, NegativeOrNullDataGivesEmpty)
{
    TypeParam r;
    // A negative length or a null source both leave the record empty instead of copying.
    r.setData(kBytes, -4);
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(r.data.empty());
    r.setData(nullptr, 8);
    EXPECT_EQ(r.length, 0);
}

TEST(OwnedBytes, AssignFromOwnBlock)
{
    OwnedBytes b(kBytes, sizeof kBytes);
    // The source lies inside the buffer being replaced, so assign must read those bytes before it
    // gives up the old block.
    b.assign(b.get() + 1, 3);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(0, std::memcmp(b.get(), kBytes + 1, 3));
    // allocate resizes to the requested count and returns zero-filled bytes.
    uint8_t* p = b.allocate(4);
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0);
}

TEST(FoundTransport, CopiesShareItAndTheLastOneDeletesItUnlessTaken)
{
    // The transport holds one end of a pair: the other end reads end-of-file once it is
    // deleted. The service is a borrowed pointer: a heap block that the record must leave
    // alone (under ASan a free of it would be a mismatched free).
    auto* block = new uint8_t[64]();
    auto* service = reinterpret_cast<LookupService*>(block);
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken);
        int pair[2];
        // pair[0] goes to the transport. pair[1] stays with the test, and peerClosed on it shows
        // whether the transport has been deleted.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::unique_ptr<Transport> kept;
        {
            auto first = std::make_unique<LookupStateChangePayload>();
            // The transport sits in a shared holder, so every copy of the record shares the one
            // transport instead of duplicating it.
            first->transport =
                std::make_shared<std::unique_ptr<Transport>>(new TCPTransport(pair[0], nullptr, "hub", 1, false));
            first->lookupService = service;
            first->foundName = "hub._usbip._tcp";
            LookupStateChangePayload copy(*first);
            LookupStateChangePayload assigned;
            assigned = copy;
            first.reset();
            // The original is gone, but the copy and the assigned record still share the
            // transport, so the peer stays open.
            EXPECT_FALSE(peerClosed(pair[1]));
            EXPECT_EQ(assigned.lookupService, service);
            EXPECT_EQ(assigned.foundName, "hub._usbip._tcp");
            if (taken) {
                kept.reset(assigned.take());
                EXPECT_NE(kept, nullptr);
                // take empties the shared holder, so any other copy that calls take afterwards
                // gets nullptr.
                EXPECT_EQ(copy.take(), nullptr);
            }
        }
        // Once the records leave scope, the last one deletes the transport and the peer sees
        // end-of-file. A taken transport is owned by kept instead and stays open until kept is
        // reset.
        EXPECT_EQ(peerClosed(pair[1]), !taken);
        kept.reset();
        EXPECT_TRUE(peerClosed(pair[1]));
        ::close(pair[1]);
    }
    // Writing to the block after every record is gone would show up under ASan as a use after free
    // if any record had freed it.
    block[0] = 1;
    delete[] block;
}

TEST(DeviceEventState, Bits)
{
    const auto mine = uuidOf(10);
    const auto other = uuidOf(20);
    struct Case {
        uint8_t state;
        bool sameUuid;
        // From the table: bit value 1 means present and 2 means in use. "By this client" needs
        // both in use and equal UUIDs, "by other" needs in use and different UUIDs, and only state
        // 0 counts as removed.
        bool present, inUse, byThis, byOther, removed;
    } cases[] = {
        {3, false, true, true, false, true, false},
        {3, true, true, true, true, false, false},
        {1, false, true, false, false, false, false},
        {1, true, true, false, false, false, false}, // equal ids but not in use: not ours
        {2, true, false, true, true, false, false},
        {0, true, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        DeviceEvent d;
        d.state = c.state;
        d.connectionUUID = mine;
        d.boundConnectionUUID = c.sameUuid ? mine : other;
        SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " same " << c.sameUuid);
        EXPECT_EQ(d.isPresent(), c.present);
        EXPECT_EQ(d.isInUse(), c.inUse);
        EXPECT_EQ(d.isInUseByThisClient(), c.byThis);
        EXPECT_EQ(d.isInUseByOtherClient(), c.byOther);
        EXPECT_EQ(d.isRemoved(), c.removed);
    }
}

TEST(DeviceEventCopy, CopyAndMoveCarryEveryField)
{
    const DeviceEvent original = fullDevice();
    DeviceEvent copy(original);
    expectSameDevice(copy, original);

    DeviceEvent assigned;
    assigned.nickname = "old";
    // Assignment must overwrite existing values, such as the old nickname, not merge with them.
    assigned = original;
    expectSameDevice(assigned, original);

    DeviceEvent moved(std::move(copy));
    expectSameDevice(moved, original);
    DeviceEvent moveAssigned;
    moveAssigned.vendor = "stale";
    moveAssigned = std::move(moved);
    expectSameDevice(moveAssigned, original);

    // A moved-from record stays usable.
    moved = original;
    expectSameDevice(moved, original);
}

namespace {
// Catches one event from the bus, by id, on the application object.
struct BusCatcher {
    explicit BusCatcher(int id) : id(id)
    {
        // Handles only thread events with this id sent to the application object. The destructor
        // unbinds, so a later event cannot reach a catcher that no longer exists.
        wxTheApp->Bind(wxEVT_THREAD, &BusCatcher::onEvent, this, id);
    }
    ~BusCatcher() { wxTheApp->Unbind(wxEVT_THREAD, &BusCatcher::onEvent, this, id); }
    // Keeps a copy of each event, so its record can be read after the handler returns.
    void onEvent(wxThreadEvent& ev) { events.push_back(ev); }

    int id;
    std::vector<wxThreadEvent> events;
};
}

TEST(RecordsOnTheBus, DeviceEventSurvivesAThreadEvent)
{
    BusCatcher catcher(EVT_DEVICE_INFO);
    {
        // The sent record goes out of scope before the event is handled, so the event must carry
        // its own copy.
        const DeviceEvent sent = fullDevice();
        EventBus::postPayload(EVT_DEVICE_INFO, sent);
    }
    // Delivers the queued events on this thread before the checks below.
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(catcher.events.size(), 1u);
    DeviceEvent got;
    ASSERT_TRUE(EventBus::payload(catcher.events[0], got));
    expectSameDevice(got, fullDevice());
    // This follows from fullDevice's state 3 and its differing UUIDs.
    EXPECT_TRUE(got.isInUseByOtherClient());
}

TEST(RecordsOnTheBus, OwnedBufferSurvivesAThreadEvent)
{
    BusCatcher catcher(EVT_REMOTE_EXEC_RESPONSE);
    {
        RemoteExecResponse sent;
        sent.setData(kBytes, sizeof kBytes);
        EventBus::postPayload(EVT_REMOTE_EXEC_RESPONSE, sent);
    }
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(catcher.events.size(), 1u);
    RemoteExecResponse got;
    ASSERT_TRUE(EventBus::payload(catcher.events[0], got));
    // Clearing the events destroys the event's copy of the buffer, proving that got owns a
    // separate block.
    catcher.events.clear(); // the event's own copy goes; ours must stay intact
    EXPECT_TRUE(holdsBytes(got.data, got.length, kBytes, sizeof kBytes));
}

TEST(RecordsOnTheBus, StoreInKeepsTheExactClass)
{
    std::unique_ptr<SerializablePayload> rec(SerializablePayload::createByName("QualifiedAddressPayload"));
    ASSERT_TRUE(rec);
    ASSERT_TRUE(rec->deserialize("<QualifiedAddressPayload eventId=\"58\" address=\"5\" connectionId=\"1\"/>"));
    wxThreadEvent ev(wxEVT_THREAD, EVT_USE_DEVICE);
    rec->storeIn(ev);
    EXPECT_TRUE(EventBus::holds<QualifiedAddressPayload>(ev));
    // storeIn records the object's exact class even though it is called through a base pointer,
    // and holds matches that exact class only, not its base.
    EXPECT_FALSE(EventBus::holds<SerializablePayload>(ev));
    QualifiedAddressPayload got;
    ASSERT_TRUE(EventBus::payload(ev, got));
    EXPECT_EQ(got.address, 5u);
    EXPECT_EQ(got.connectionId, 1);
}
