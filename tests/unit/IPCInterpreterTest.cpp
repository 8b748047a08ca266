#include "IPCTestSupport.h"
#include "LogCapture.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "control/StopUsingPolicy.h"
#include "deviceuse/BindFailurePolicy.h"
#include "driver/ClientDriver.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/BindAckEvent.h"
#include "records/DeviceEvent.h"
#include "records/HostPortPayload.h"
#include "records/ListReverseClientsAckPayload.h"
#include "records/ToggleWaypostPayload.h"
#include "records/QualifiedAddressPayload.h"
#include "records/RenameServerByHostnamePortEvent.h"
#include "records/StringPayload.h"
#include "records/UnbindAckEvent.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {
const wxString kUnknownPrefix = "ERROR: Unknown IPC request";

struct ReplyCase {
    const char* request;
    const char* reply;  // exact
    int posted;         // the one event posted, 0: none
    bool waits;         // a confirmation waiter was registered
};

// Runs each request and checks its reply, the event it posted and whether it waits.
void expectReplies(IPCFixture& f, const std::vector<ReplyCase>& cases)
{
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.request);
        f.rec.events.clear();
        bool waited = false;
        EXPECT_EQ(f.run(c.request, &waited), c.reply);
        EXPECT_EQ(waited, c.waits);
        std::vector<int> expected;
        if (c.posted)
            expected.push_back(c.posted);
        EXPECT_EQ(f.rec.ids(), expected);
    }
}

}  // namespace

// Every command's reply form, and the one event it posts (0: none).
TEST_F(IPCFixture, ReplyFormOfEveryCommand)
{
    expectReplies(*this, {
        {"USE,qnap.3", "OK", EVT_USE_DEVICE, true},
        {"use,QNAP.3,secret", "OK", EVT_USE_DEVICE, true},  // with a password: the same road
        {"USE,nohost.3", "ERROR: Invalid address", 0, false},
        {"USE, qnap.3", "ERROR: Invalid address", 0, false},  // a blank after the comma stays
        {"EXIT", "OK", EVT_EXIT_REQUEST, false},
        {"STOP USING,4294967299", "ERROR: device not found", 0, false},
        {"STOP USING,x.y", "ERROR: invalid address", 0, false},
        {"STOP USING ALL,hub:1", "OK", EVT_STOP_USING_ALL, false},
        {"STOP USING ALL LOCAL", "OK", EVT_STOP_USING_ALL_LOCAL, false},
        {"DEVICE RENAME,qnap.3,printer", "OK", EVT_DEVICE_RENAME, false},
        {"DEVICE RENAME,bad.", "ERROR: Invalid address", 0, false},
        {"DEVICE INFO,bad.", "ERROR: invalid address", 0, false},
        {"DEVICE INFO,qnap.99", "", 0, false},
        {"IS SERVICE", "FALSE", 0, false},
        {"SHOW", "OK", EVT_SHOW, false},
        {"AUTOFIND", "OK", 0, false},  // switched before the answer, as REVERSE
        {"CLEAR LOG", "OK", 0, false},  // no sink here: nothing to clear
        // The listeners are switched before the answer (without a manager, the setting).
        {"REVERSE", "OK", 0, false},
        {"REVERSE ON", "OK", 0, false},
        {"REVERSE OFF", "OK", 0, false},
        {"SSLREVERSE", "OK", 0, false},
        {"sslreverse on", "OK", 0, false},
        {"AUTO USE ALL", "OK", EVT_TOGGLE_AUTO_USE_ALL, false},
        {"AUTO USE HUB, QNAP Hub ", "OK", EVT_AUTO_USE_HUB, false},
        {"AUTO USE PORT,qnap.3", "OK", EVT_AUTO_USE_PORT, false},
        {"AUTO USE DEVICE,qnap.3", "OK", EVT_AUTO_USE_DEVICE, false},
        {"AUTO USE DEVICE PORT,qnap.3", "OK", EVT_AUTO_USE_DEVICE_PORT, false},
        {"AUTO USE PORT,nohost.3", "ERROR: Invalid address", 0, false},
        {"AUTO USE CLEAR ALL", "OK", EVT_CLEAR_AUTO_USE, false},
        {"MANUAL HUB ADD, hub:1234 ", "OK", EVT_MANUAL_HUB_ADD, false},
        {"MANUAL HUB ADD,abcdefghij-klmnopqrst", "OK", EVT_MANUAL_HUB_ADD_WAYPOST, false},
        {"MANUAL HUB REMOVE,hub", "OK", EVT_MANUAL_HUB_REMOVE, false},
        {"MANUAL HUB LIST", "hub1:17000\nabcdefghij-klmnopqrst\nhub2\n", 0, false},
        {"CUSTOM EVENT,qnap.3,ring", "OK", EVT_CUSTOM_EVENT, false},
        {"CUSTOM EVENT,,ring", "ERROR: Invalid address", 0, false},
        {"SERVER INFO,nobody", "", 0, false},
        {"SERVER RENAME,hub:99,New", "OK", EVT_RENAME_SERVER_BY_HOST_PORT, false},
        {"VERSION", "5.5.3", 0, false},
        {"CONFIG_WRITE_STRING,/T/S,a,b,c", "OK", 0, false},
        {"CONFIG_READ_STRING,/T/S", "a,b,c", 0, false},   // commas kept
        {"CONFIG_READ_STRING,/T/Missing", "", 0, false},
        {"CONFIG_READ_STRING,/T/Missing,x,y", "x,y", 0, false},
        {"CONFIG_WRITE_BOOL,/T/B,true", "OK", 0, false},
        {"CONFIG_READ_BOOL,/T/B,0", "TRUE", 0, false},
        {"CONFIG_READ_BOOL,/T/Missing,1", "TRUE", 0, false},
        {"CONFIG_READ_BOOL,/T/Missing,no", "FALSE", 0, false},
        {"CONFIG_WRITE_INT,/T/I, 42", "OK", 0, false},
        {"CONFIG_READ_INT,/T/I,7", "42", 0, false},
        {"CONFIG_READ_LONG,/T/Missing,-7", "-7", 0, false},
        {"EVT,<nonsense", "ERROR:XML load failed", 0, false},
        {"EVT,<StringPayload eventId=\"87\" string=\"a,b\"/>", "OK", EVT_STOP_USING_ALL, false},
        {"GET_CONNECTION_IP_AS_STRING,7", "", 0, false},
        {"GET_SSL_PEER_INFO_STRING,7", "", 0, false},
        {"DELETE_CONFIG_ON_EXIT", "OK", 0, false},
        {"NOSUCH,1\n", "ERROR: Unknown IPC request \"NOSUCH,1\n\"", 0, false},
        {"", "ERROR: Unknown IPC request \"\"", 0, false},
    });
    EXPECT_TRUE(app.deleteConfigOnExit);
    EXPECT_FALSE(app.getConfigBool("/General/ReverseLookup", true));
    EXPECT_TRUE(app.getConfigBool("/General/SSLReverseLookup", false));
}

TEST_F(IPCFixture, ArgumentsReachThePostedRecords)
{
    run("USE,QNAP.3,secret");
    QualifiedAddressPayload use;
    ASSERT_TRUE(EventBus::payload(*rec.find(EVT_USE_DEVICE), use));
    EXPECT_EQ(use.address, 3u);
    EXPECT_EQ(use.connectionId, 7);

    rec.events.clear();
    run("MANUAL HUB ADD,[fe80::1]:99");
    HostPortPayload hub;
    ASSERT_TRUE(EventBus::payload(*rec.find(EVT_MANUAL_HUB_ADD), hub));
    EXPECT_EQ(hub.host, "[fe80::1]");
    EXPECT_EQ(hub.port, 99);

    rec.events.clear();
    run("SERVER RENAME,1234,New");  // no colon: empty host, the whole text is the port
    RenameServerByHostnamePortEvent rename;
    ASSERT_TRUE(EventBus::payload(*rec.find(EVT_RENAME_SERVER_BY_HOST_PORT), rename));
    EXPECT_EQ(rename.host, "");
    EXPECT_EQ(rename.port, 1234);
    EXPECT_EQ(rename.serverName, "New");

    rec.events.clear();
    run("MANUAL HUB REMOVE ALL");
    ASSERT_EQ(rec.ids(), (std::vector<int>{EVT_MANUAL_HUB_REMOVE, EVT_MANUAL_HUB_REMOVE_WAYPOST, EVT_MANUAL_HUB_REMOVE}));
    ASSERT_TRUE(EventBus::payload(*rec.events[0], hub));
    EXPECT_EQ(hub.host, "hub1");
    EXPECT_EQ(hub.port, 17000);
    ASSERT_TRUE(EventBus::payload(*rec.events[2], hub));
    EXPECT_EQ(hub.host, "hub2");
    EXPECT_EQ(hub.port, 0);
}

TEST_F(IPCFixture, EvtBuildsOnlyTheNineRecordClasses)
{
    EXPECT_EQ(run("EVT,<QualifiedAddressPayload eventId=\"58\" address=\"3\" connectionId=\"7\"/>"), "OK");
    QualifiedAddressPayload use;
    ASSERT_NE(rec.find(EVT_USE_DEVICE), nullptr);
    ASSERT_TRUE(EventBus::payload(*rec.find(EVT_USE_DEVICE), use));
    EXPECT_EQ(use.address, 3u);

    // Waypost has an XML form but is not built: the element posts its id bare, and so
    // only to an id that carries no record.
    rec.events.clear();
    EXPECT_EQ(run("EVT,<ToggleWaypostPayload eventId=\"62\" enable=\"true\"/>"), "OK");
    ASSERT_NE(rec.find(EVT_DISCONNECT_ALL), nullptr);
    EXPECT_FALSE(EventBus::holds<ToggleWaypostPayload>(*rec.find(EVT_DISCONNECT_ALL)));

    rec.events.clear();
    EXPECT_EQ(run("EVT,<!-- only a comment -->"), "ERROR:XML load failed");
    EXPECT_TRUE(rec.events.empty());
}

// An EVT whose record class did not fit its id was posted; its receiver's payload check
// then asserted, and every assertion read freed memory.
TEST_F(IPCFixture, EvtWhoseClassDoesNotFitItsIdIsRefused)
{
    const struct {
        const char* request;
        int posted;  // 0: refused
    } rows[] = {
        {"EVT,<StringPayload eventId=\"1\" string=\"x\"/>", 0},             // port power record expected
        {"EVT,<QualifiedAddressPayload eventId=\"2\" address=\"1\"/>", 0},  // custom event text expected
        {"EVT,<Other eventId=\"58\"/>", 0},                                   // a use request needs its record
        {"EVT,<ToggleWaypostPayload eventId=\"95\" on=\"true\"/>", 0},      // never built: would go bare
        {"EVT,<StringPayload eventId=\"62\" string=\"x\"/>", 0},            // disconnect all carries none
        {"EVT,<StringPayload eventId=\"87\" string=\"x\"/>", EVT_STOP_USING_ALL},
        {"EVT,<Other eventId=\"62\"/>", EVT_DISCONNECT_ALL},
        {"EVT,<StringPayload eventId=\"999\" string=\"x\"/>", 999},         // nothing uses 999
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request);
        rec.events.clear();
        LogCapture log;
        const wxString reply = run(r.request);
        if (r.posted) {
            EXPECT_EQ(reply, "OK");
            EXPECT_EQ(rec.ids(), std::vector<int>{r.posted});
        } else {
            EXPECT_TRUE(reply.StartsWith("ERROR")) << reply;
            EXPECT_TRUE(rec.events.empty());
            EXPECT_TRUE(log.contains("EVT refused: event "));
        }
    }
}

TEST_F(IPCFixture, HelpFollowsTheSettings)
{
    wxString help = run("HELP");
    EXPECT_TRUE(help.StartsWith("\nHarrowmere (v5.5.3) API commands (<> = required, [] = optional, | = OR):\n\n"
                                "List devices:\n    \"LIST\"\n"));
    EXPECT_TRUE(help.Contains("Turn auto-find on:\n    \"AUTOFIND\"\n"));
    EXPECT_TRUE(help.Contains("Help:\n    \"HELP\"\n\nE.g: To get a list of devices, "));
    EXPECT_FALSE(help.EndsWith("\n"));
    app.writeConfigBool("/General/AutoFind", true);
    EXPECT_TRUE(run("HELP").Contains("Turn auto-find off:\n    \"AUTOFIND\"\n"));
}

// HELP is an interface that scripts read: every entry, its order and the commands it
// leaves out stay exactly as they are.
TEST_F(IPCFixture, HelpListsTheSameEntriesInTheSameOrder)
{
    const wxString program = wxTheApp->argv[0];
    const wxString expected =
        "\nHarrowmere (v5.5.3) API commands (<> = required, [] = optional, | = OR):\n\n"
        "List devices:\n    \"LIST\"\n"
        "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n"
        "Use a device:\n    \"USE,<address>[,password]\"\n"
        "Stop using a device:\n    \"STOP USING,<address>\"\n"
        "Stop using all devices on all clients:\n    \"STOP USING ALL[,<address>[:port] | <Waypost address>]\"\n"
        "Stop using all devices just for this client:\n    \"STOP USING ALL LOCAL\"\n"
        "Device Information:\n    \"DEVICE INFO,<address>\"\n"
        "Server Information:\n    \"SERVER INFO,<server name>\"\n"
        "Set device nickname:\n    \"DEVICE RENAME,<address>,<nickname>\"\n"
        "Rename server:\n    \"SERVER RENAME,<hubaddress:port>,<new name>\"\n"
        "Turn auto-use all devices off:\n    \"AUTO USE ALL\"\n"
        "Turn Auto-use all devices on this hub on/off:\n    \"AUTO USE HUB,<server name>\"\n"
        "Turn Auto-use any device on this port on/off:\n    \"AUTO USE PORT,<address>\"\n"
        "Turn Auto-use this device on any port on/off:\n    \"AUTO USE DEVICE,<address>\"\n"
        "Turn Auto-use this device on this port on/off:\n    \"AUTO USE DEVICE PORT,<address>\"\n"
        "Clear all auto-use settings:\n    \"AUTO USE CLEAR ALL\"\n"
        "Specify server to connect to:\n    \"MANUAL HUB ADD,<address>[:port] | <Waypost address>\"\n"
        "Remove a manually specified hub:\n    \"MANUAL HUB REMOVE,<address>[:port] | <Waypost address>\"\n"
        "Remove all manually specified hubs:\n    \"MANUAL HUB REMOVE ALL\"\n"
        "List all reverse clients:\n    \"LIST REVERSE,<server serial>\"\n"
        "List manually specified hubs:\n    \"MANUAL HUB LIST\"\n"
        "Clear client log:\n    \"CLEAR LOG\"\n"
        "Set a custom device event:\n    \"CUSTOM EVENT,<address>,<event>\"\n"
        "Turn auto-find on:\n    \"AUTOFIND\"\n"
        "Turn reverse lookup off:\n    \"REVERSE\"\n"
        "Turn reverse SSL lookup on:\n    \"SSLREVERSE\"\n"
        "Shutdown the client:\n    \"EXIT\"\n"
        "Help:\n    \"HELP\"\n"
        "\nE.g: To get a list of devices, " + program + " -t \"LIST\""
        "\nE.g: Use a device, " + program + " -t \"USE,QNAP.114\"";
    // Two settings on and two off, so that each entry reads its own setting.
    app.writeConfigBool("/AutoShare/All", true);
    app.writeConfigBool("/General/ReverseLookup", true);
    EXPECT_EQ(run("HELP"), expected);
}

// A row whose name repeats an earlier one is never reached, and a help line copied from
// its neighbour would send readers to the wrong command: each HELP form starts with its
// own row's name.
TEST(IPCCommandTable, NamesAreUniqueAndEachHelpFormNamesItsOwnCommand)
{
    std::set<std::string> names;
    for (const IPCServer::Command& c : IPCServer::commands()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(names.insert(c.name).second) << "repeated";
        EXPECT_EQ(wxString(c.name).Upper(), c.name) << "the interpreter upper-cases names";
        if (!c.help.description)
            continue;
        std::string form = c.help.form;
        if (!form.empty() && form[0] == '"')
            form.erase(0, 1);
        const size_t n = strlen(c.name);
        const bool named = form.compare(0, n, c.name) == 0 &&
                           (form.size() == n || std::string(",[\"").find(form[n]) != std::string::npos);
        EXPECT_TRUE(named) << c.help.form;
    }
}

TEST_F(IPCFixture, ListWithNoServersHasItsFrame)
{
    wxString list = run("LIST");
    EXPECT_TRUE(list.StartsWith("Harrowmere IPC, below are the available devices:\n"
                                "(Value in brackets = address, * = Auto-Use)\n\n"));
    EXPECT_TRUE(list.EndsWith("\nAuto-Find currently off\nAuto-Use All currently off\n"
                              "Reverse Lookup currently off\nReverse SSL Lookup currently off\n"
                              "Harrowmere not running as a service"));
}

TEST_F(IPCFixture, DeviceAndServerInfo)
{
    ConnectionState* s = app.connectionStates[7].get();
    s->connectionEvent->port = 17602;
    s->connectionEvent->serverMajor = 5;
    DeviceEvent d;
    d.address = 3;
    d.connectionId = 7;
    d.vendor = "Acme";
    d.idVendor = 0x1234;
    d.product = "Widget";
    d.idProduct = 0x42;
    d.clientId = "bob";
    d.hideClientInfo = true;
    d.boundConnectionUUID[0] = 1;
    s->devices.push_back(d);

    EXPECT_EQ(run("DEVICE INFO,qnap.3"), "ADDRESS: qnap.3\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Widget\n"
                                          "PRODUCT ID: 0x0042\nIN USE BY: SOMEONE");
    s->devices.front().hideClientInfo = false;
    s->devices.front().boundConnectionIp = {10, 0, 0, 9};
    EXPECT_TRUE(run("DEVICE INFO,qnap.3").EndsWith("IN USE BY: bob AT 10.0.0.9\n"));
    s->devices.front().boundConnectionUUID = s->devices.front().connectionUUID;
    EXPECT_TRUE(run("DEVICE INFO,30064771075").EndsWith("IN USE BY: YOU\n"));  // 7 * 2^32 + 3

    EXPECT_EQ(run("SERVER INFO, qnap hub "), "NAME: QNAP Hub\nVERSION: 5.0.0\nSTATE: Logged in\nADDRESS:  ()\n"
                                              "PORT: 17602\nCONNECTED FOR: \nCONNECTION ID: 7\nINTERFACE: \n"
                                              "SERIAL NUMBER: \n");
}

// ---- confirmations ---------------------------------------------------------------------------

namespace {

// Runs processRequest on its own thread while the test's main thread plays the main loop.
struct Asker {
    std::atomic<bool> finished{false};
    wxString reply;
    std::thread thread;
    Asker(IPCServer& server, const wxString& request)
        : thread([this, &server, request] {
              reply = server.processRequest(request);
              finished = true;
          })
    {
    }
    ~Asker()
    {
        if (thread.joinable())
            thread.join();
    }
};

// Dispatches events until `done` holds; false after a generous deadline.
template <class Pred>
bool pumpUntil(Pred done, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

size_t waiters(IPCServer& s)
{
    wxMutexLocker lock(s.listenForMutex);
    return s.listenFors.size();
}

DeviceEvent deviceRecord(uint32_t address, uint16_t connectionId, uint8_t state, bool ours)
{
    DeviceEvent d;
    d.address = address;
    d.connectionId = connectionId;
    d.state = state;
    d.connectionUUID[0] = 5;
    d.boundConnectionUUID[0] = ours ? 5 : 6;
    return d;
}

// The devices the STOP USING tests name on server qnap (connection 7).
void addStopDevices(ConnectionState& qnap)
{
    qnap.applyDeviceRecord(deviceRecord(3, 7, 3, true));   // in use here
    qnap.applyDeviceRecord(deviceRecord(4, 7, 1, false));  // present, free
    qnap.applyDeviceRecord(deviceRecord(6, 7, 3, false));  // in use by another client
    qnap.applyDeviceRecord(deviceRecord(5, 7, 3, true));   // used here, then gone
    qnap.applyDeviceRecord(deviceRecord(5, 7, 0, true));
    qnap.applyDeviceRecord(deviceRecord(8, 7, 3, false));  // used elsewhere, then gone
    qnap.applyDeviceRecord(deviceRecord(8, 7, 0, false));
}

}  // namespace

TEST_F(IPCFixture, UseIsConfirmedOnlyByThisClientsUse)
{
    Asker a(*server, "USE,qnap.3");
    ASSERT_TRUE(pumpUntil([&] { return waiters(*server) == 1; }));
    EventBus::postPayload(EVT_DEVICE_INFO, deviceRecord(3, 7, 3, false));  // someone else's
    EventBus::postPayload(EVT_DEVICE_INFO, deviceRecord(4, 7, 3, true));   // another device
    wxTheApp->ProcessPendingEvents();
    EXPECT_FALSE(a.finished);
    EventBus::postPayload(EVT_DEVICE_INFO, deviceRecord(3, 7, 3, true));
    ASSERT_TRUE(pumpUntil([&] { return a.finished.load(); }));
    a.thread.join();
    EXPECT_EQ(a.reply, "OK");
    EXPECT_EQ(waiters(*server), 0u);
}

// The server's record says only that the device is bound to this client; the use is done
// once the bridge also serves it. The two come in either order, and an attach that failed
// (no port, no thread for the device) answers FAILED at once, whatever the record says.
TEST_F(IPCFixture, UseWaitsForTheBridgeToServeTheDevice)
{
    struct Bridge : ClientDriver {
        explicit Bridge(LocalApplication* a) : ClientDriver(a) {}
        bool start() override { return true; }
        void stop() override {}
        void handleSetDebugLevel(wxThreadEvent&) override {}
        bool servesDevice(uint16_t, uint32_t) override { return serving; }
        std::atomic<bool> serving{false};
    } bridge(&app);
    app.clientDriver.publish(&bridge);
    struct Case {
        const char* what;
        bool attached;     // the bridge's outcome
        bool recordFirst;  // the record comes before the outcome
        const char* reply;
    } cases[] = {
        {"record, then attached", true, true, "OK"},
        {"attached, then record", true, false, "OK"},
        {"record, then the attach failed", false, true, "FAILED"},
        {"the attach failed, then record", false, false, "FAILED"},
    };
    BindAckEvent outcome;
    outcome.address = 3;
    outcome.connectionId = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bridge.serving = false;
        const auto t0 = std::chrono::steady_clock::now();
        Asker a(*server, "USE,qnap.3");
        ASSERT_TRUE(pumpUntil([&] { return waiters(*server) == 1; }));
        outcome.result = c.attached ? BindFailurePolicy::Bound : BindFailurePolicy::Refused;
        if (c.recordFirst) {
            EventBus::postPayload(EVT_DEVICE_INFO, deviceRecord(3, 7, 3, true));
            wxTheApp->ProcessPendingEvents();
            EXPECT_FALSE(a.finished);
        }
        bridge.serving = c.attached;
        EventBus::postPayload(EVT_ATTACH_RESULT, outcome);
        if (!c.recordFirst) {
            wxTheApp->ProcessPendingEvents();
            if (c.attached)
                EXPECT_FALSE(a.finished);
            else
                ASSERT_TRUE(pumpUntil([&] { return a.finished.load(); }));
            EventBus::postPayload(EVT_DEVICE_INFO, deviceRecord(3, 7, 3, true));
        }
        ASSERT_TRUE(pumpUntil([&] { return a.finished.load(); }));
        a.thread.join();
        EXPECT_EQ(a.reply, c.reply);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(IPCServer::confirmationWaitMs))
            << "answered by the wait, not by the outcome";
        EXPECT_EQ(waiters(*server), 0u);
        app.connectionStates[7]->applyDeviceRecord(deviceRecord(3, 7, 1, false));
    }
    app.clientDriver.publish(nullptr);
    wxTheApp->ProcessPendingEvents();
}

TEST_F(IPCFixture, TwoWaitersForOneDeviceBothConfirmed)
{
    app.connectionStates[7]->applyDeviceRecord(deviceRecord(3, 7, 3, true));
    Asker a(*server, "STOP USING,qnap.3");
    Asker b(*server, "STOP USING,QNAP.3");
    ASSERT_TRUE(pumpUntil([&] { return waiters(*server) == 2; }));
    EventBus::postPayload(EVT_DEVICE_INFO, deviceRecord(3, 7, 1, false));
    ASSERT_TRUE(pumpUntil([&] { return a.finished && b.finished; }));
    a.thread.join();
    b.thread.join();
    EXPECT_EQ(a.reply, "OK");
    EXPECT_EQ(b.reply, "OK");
}

// What was not carried out is never answered "OK": a server that cannot be reached is
// not added, a number with text after it is not stored, and a stop that has nothing to
// stop says why at once.
TEST_F(IPCFixture, RequestsNotCarriedOutAnswerWhy)
{
    addStopDevices(*app.connectionStates[7]);
    expectReplies(*this, {
        {"MANUAL HUB ADD,host:notaport", "ERROR: Invalid port", 0, false},
        {"MANUAL HUB ADD,host:99999", "ERROR: Invalid port", 0, false},
        {"MANUAL HUB ADD,host:0", "ERROR: Invalid port", 0, false},
        {"MANUAL HUB ADD,host:", "ERROR: Invalid port", 0, false},
        {"MANUAL HUB ADD,host:80x", "ERROR: Invalid port", 0, false},
        {"MANUAL HUB ADD,[fe80::1]:x", "ERROR: Invalid port", 0, false},
        {"MANUAL HUB ADD,", "ERROR: Invalid address", 0, false},
        {"MANUAL HUB ADD,  ", "ERROR: Invalid address", 0, false},
        {"MANUAL HUB ADD,:17602", "ERROR: Invalid address", 0, false},
        {"MANUAL HUB ADD,host:65535", "OK", EVT_MANUAL_HUB_ADD, false},
        {"MANUAL HUB ADD,host", "OK", EVT_MANUAL_HUB_ADD, false},
        {"MANUAL HUB ADD,fe80::1", "OK", EVT_MANUAL_HUB_ADD, false},  // a bare IPv6 address, port 17602
        {"MANUAL HUB ADD,[fe80::1]:1", "OK", EVT_MANUAL_HUB_ADD, false},
        // An entry stored before the checks can still be removed.
        {"MANUAL HUB REMOVE,", "OK", EVT_MANUAL_HUB_REMOVE, false},
        {"MANUAL HUB REMOVE,host:99999", "OK", EVT_MANUAL_HUB_REMOVE, false},
        {"CONFIG_WRITE_INT,/T/N,12abc", "ERROR: Invalid number", 0, false},
        {"CONFIG_WRITE_INT,/T/N,", "ERROR: Invalid number", 0, false},
        {"CONFIG_WRITE_INT,/T/N,-", "ERROR: Invalid number", 0, false},
        {"CONFIG_WRITE_INT,/T/N,2147483648", "ERROR: Invalid number", 0, false},
        {"CONFIG_WRITE_INT,/T/N,99999999999999999999", "ERROR: Invalid number", 0, false},
        {"CONFIG_READ_INT,/T/N,7", "7", 0, false},  // nothing was stored
        {"CONFIG_WRITE_INT,/T/N,-2147483648", "OK", 0, false},
        {"CONFIG_READ_INT,/T/N,7", "-2147483648", 0, false},
        {"STOP USING,qnap.3", "OK", EVT_STOP_USING_DEVICE, true},
        {"STOP USING,qnap.6", "OK", EVT_STOP_USING_DEVICE, true},  // the server decides
        {"STOP USING,qnap.4", "ERROR: device not in use", 0, false},
        {"STOP USING,qnap.5", "OK", 0, false},  // detached when it went: nothing to stop
        {"STOP USING,qnap.8", "ERROR: device not found", 0, false},
        {"STOP USING,qnap.99", "ERROR: device not found", 0, false},
        {"STOP USING,4294967299", "ERROR: device not found", 0, false},  // no connection 1
    });
}

// A setting the file cannot take answers ERROR with the reason, and is in force for this
// run all the same, whichever of the three commands stored it, CONFIG_WRITE_INT without
// its flush field included.
TEST_F(IPCFixture, SettingsTheFileCannotTakeAreKeptForTheRun)
{
    ASSERT_EQ(mkdir(home.file("gone").c_str(), 0755), 0);
    const std::string path = home.file("gone/z.ini");
    app.configPath = wxString::FromUTF8(path);
    ASSERT_TRUE(app.initializeAndLoadConfig());
    ASSERT_EQ(rmdir(home.file("gone").c_str()), 0);
    const std::string error = "ERROR: Cannot write configuration file " + path + ", error 2 (No such file or directory)";
    const struct {
        const char* write;
        const char* read;
        const char* value;
    } rows[] = {
        {"CONFIG_WRITE_STRING,/T/S,text", "CONFIG_READ_STRING,/T/S", "text"},
        {"CONFIG_WRITE_BOOL,/T/B,1", "CONFIG_READ_BOOL,/T/B,0", "TRUE"},
        {"CONFIG_WRITE_INT,/T/I,12,1", "CONFIG_READ_INT,/T/I,0", "12"},
        {"CONFIG_WRITE_INT,/T/J,13", "CONFIG_READ_INT,/T/J,0", "13"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.write);
        EXPECT_EQ(run(r.write).utf8_string(), error);
        EXPECT_EQ(run(r.read).utf8_string(), r.value);
    }
}

// A device reported again after it went is no longer one this client used.
TEST_F(IPCFixture, DeviceBackAfterItWentIsStoppedOnlyWhenInUse)
{
    ConnectionState* qnap = app.connectionStates[7].get();
    qnap->applyDeviceRecord(deviceRecord(5, 7, 3, true));
    qnap->applyDeviceRecord(deviceRecord(5, 7, 0, true));
    EXPECT_EQ(run("STOP USING,qnap.5"), "OK");
    qnap->applyDeviceRecord(deviceRecord(5, 7, 1, false));
    EXPECT_EQ(run("STOP USING,qnap.5"), "ERROR: device not in use");
    qnap->applyDeviceRecord(deviceRecord(5, 7, 0, false));
    EXPECT_EQ(run("STOP USING,qnap.5"), "ERROR: device not found");
}

// A use that only waits for its device (the server deferred it) ends with the stop, which
// answers "OK" at once: nothing here is in use, and nothing will be. The uses of other
// devices keep waiting. A device used here is still stopped with the server.
TEST_F(IPCFixture, StopOfAUseThatOnlyWaitsEndsItAndAnswersAtOnce)
{
    addStopDevices(*app.connectionStates[7]);
    auto waiting = [&](std::vector<uint32_t> addresses) {
        wxMutexLocker lock(app.dataMutex);
        app.pendingUses.clear();
        for (uint32_t a : addresses) {
            QualifiedAddressPayload p;
            p.address = a;
            p.connectionId = 7;
            app.pendingUses.push_back(p);
        }
    };
    auto left = [&] {
        wxMutexLocker lock(app.dataMutex);
        std::vector<uint32_t> out;
        for (const QualifiedAddressPayload& p : app.pendingUses)
            out.push_back(p.address);
        return out;
    };
    waiting({6, 4, 6, 6});
    expectReplies(*this, {{"STOP USING,qnap.6", "OK", 0, false}});  // in use by another client
    EXPECT_EQ(left(), std::vector<uint32_t>{4});
    expectReplies(*this, {{"STOP USING,qnap.4", "OK", 0, false}});  // present and free
    waiting({8, 99});
    expectReplies(*this, {
        {"STOP USING,qnap.8", "OK", 0, false},   // gone
        {"STOP USING,qnap.99", "OK", 0, false},  // never reported
    });
    EXPECT_TRUE(left().empty());
    waiting({3, 3});
    expectReplies(*this, {{"STOP USING,qnap.3", "OK", EVT_STOP_USING_DEVICE, true}});  // in use here
    EXPECT_TRUE(left().empty());
    // An administrator's stop still asks the server, whose answer is the reply.
    app.adminMode = true;
    waiting({6});
    expectReplies(*this, {{"STOP USING,qnap.6", "OK", EVT_STOP_USING_DEVICE, true}});
    EXPECT_TRUE(left().empty());
}

// USE of a device this client uses already answers at once and sends nothing: no bind
// would go out and no record would confirm it. A device not (yet) in use here waits.
TEST_F(IPCFixture, UseOfADeviceUsedHereAnswersAtOnce)
{
    addStopDevices(*app.connectionStates[7]);
    app.connectionStates[7]->applyDeviceRecord(deviceRecord(9, 7, 1, true));  // bound here, free
    expectReplies(*this, {
        {"USE,qnap.3", "OK", 0, false},
        {"USE,qnap.3,pw", "OK", 0, false},
        {"USE,qnap.6", "OK", EVT_USE_DEVICE, true},  // another client's: the server decides
        {"USE,qnap.9", "OK", EVT_USE_DEVICE, true},
    });
    wxMutexLocker lock(app.dataMutex);
    EXPECT_TRUE(app.usePasswords.empty());
}

TEST(StopUsingPolicy, AnswersFromTheTable)
{
    using P = StopUsingPolicy;
    using A = P::Answer;
    // {connection listed, device listed, in use, bound here, gone while used here, a use waited}
    const P::Device heldHere{true, true, true, true, false}, heldElsewhere{true, true, true, false, false},
        free{true, true, false, false, false}, boundHereFree{true, true, false, true, false},
        gone{true, false, false, false, true}, neverReported{true, false, false, false, false},
        noConnection{false, false, false, false, false}, heldHereWaited{true, true, true, true, false, true},
        heldElsewhereWaited{true, true, true, false, false, true}, freeWaited{true, true, false, false, false, true},
        neverReportedWaited{true, false, false, false, false, true};
    struct Case {
        const char* name;
        P::Device device;
        A user, admin;  // outside and in administrator or daemon mode
    } cases[] = {
        {"in use here", heldHere, A::Wait, A::Wait},
        // elsewhere the server decides, and says so in its answer
        {"in use by another", heldElsewhere, A::Wait, A::AskServer},
        {"present and free", free, A::NotInUse, A::AskServer},
        {"bound here but free", boundHereFree, A::NotInUse, A::AskServer},
        {"gone while used here", gone, A::Done, A::AskServer},
        {"never reported", neverReported, A::Unknown, A::AskServer},
        {"no such server", noConnection, A::Unknown, A::Unknown},
        // the stop ended a use here that waited for the device
        {"in use here, a use waited", heldHereWaited, A::Wait, A::Wait},
        {"in use by another, a use waited", heldElsewhereWaited, A::Done, A::AskServer},
        {"free, a use waited", freeWaited, A::Done, A::AskServer},
        {"never reported, a use waited", neverReportedWaited, A::Done, A::AskServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(P::decide(c.device, false), c.user);
        EXPECT_EQ(P::decide(c.device, true), c.admin);
    }
    EXPECT_EQ(P::serverAnswer(0), "OK");
    EXPECT_EQ(P::serverAnswer(2), "OK");
    EXPECT_EQ(P::serverAnswer(-1), "ERROR: the server refused the stop (status -1)");
}

// In administrator or daemon mode a stop for a device this client does not use goes to
// the server whatever the table says; outside them the table answers as before.
TEST_F(IPCFixture, StopInAdminOrDaemonModeReachesTheServer)
{
    addStopDevices(*app.connectionStates[7]);
    for (bool* mode : {&app.adminMode, &app.daemonMode}) {
        SCOPED_TRACE(mode == &app.adminMode ? "administrator mode" : "daemon mode");
        *mode = true;
        expectReplies(*this, {
            {"STOP USING,qnap.3", "OK", EVT_STOP_USING_DEVICE, true},
            {"STOP USING,qnap.4", "OK", EVT_STOP_USING_DEVICE, true},
            {"STOP USING,qnap.6", "OK", EVT_STOP_USING_DEVICE, true},
            {"STOP USING,qnap.5", "OK", EVT_STOP_USING_DEVICE, true},
            {"STOP USING,qnap.8", "OK", EVT_STOP_USING_DEVICE, true},
            {"STOP USING,qnap.99", "OK", EVT_STOP_USING_DEVICE, true},
            {"STOP USING,4294967299", "ERROR: device not found", 0, false},  // no connection 1
        });
        *mode = false;
    }
}

// The reply to such a stop is the server's answer: OK when it stopped the use, an error
// with its status when it refused, FAILED when it did not answer. Nothing else completes
// it: not a record that shows the device free, nor the answer for another device.
TEST_F(IPCFixture, AdminStopAnswersWhatTheServerDid)
{
    app.adminMode = true;
    app.connectionStates[7]->applyDeviceRecord(deviceRecord(4, 7, 1, false));
    UnbindAckEvent answer;
    answer.connectionId = 7;
    struct Case {
        const char* request;
        uint32_t address;
        int32_t status;
        const char* reply;
    } cases[] = {
        {"STOP USING,qnap.99", 99, -1, "ERROR: the server refused the stop (status -1)"},
        {"STOP USING,qnap.99", 99, 0, "OK"},
        {"STOP USING,qnap.4", 4, -1, "ERROR: the server refused the stop (status -1)"},
        {"STOP USING,qnap.4", 4, 0, "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " status " + std::to_string(c.status));
        Asker a(*server, c.request);
        ASSERT_TRUE(pumpUntil([&] { return waiters(*server) == 1; }));
        EventBus::postPayload(EVT_DEVICE_INFO, deviceRecord(c.address, 7, 1, false));
        ListReverseClientsAckPayload list;  // a server with an empty serial
        EventBus::postPayload(EVT_LIST_REVERSE_CLIENTS_ACK, list);
        answer.address = c.address + 1;
        answer.result = 0;
        EventBus::postPayload(EVT_UNBIND_ANSWER, answer);
        wxTheApp->ProcessPendingEvents();
        EXPECT_FALSE(a.finished);
        answer.address = c.address;
        answer.result = c.status;
        EventBus::postPayload(EVT_UNBIND_ANSWER, answer);
        ASSERT_TRUE(pumpUntil([&] { return a.finished.load(); }));
        a.thread.join();
        EXPECT_EQ(a.reply, c.reply);
        EXPECT_EQ(waiters(*server), 0u);
    }

    IPCServer::confirmationWaitMs = 300;
    Asker silent(*server, "STOP USING,qnap.99");
    ASSERT_TRUE(pumpUntil([&] { return silent.finished.load(); }));
    silent.thread.join();
    IPCServer::confirmationWaitMs = 3000;
    EXPECT_EQ(silent.reply, "FAILED");
}

TEST_F(IPCFixture, UnconfirmedUseFailsAfterTheWait)
{
    IPCServer::confirmationWaitMs = 300;
    Asker a(*server, "USE,qnap.3");
    ASSERT_TRUE(pumpUntil([&] { return a.finished.load(); }));
    a.thread.join();
    IPCServer::confirmationWaitMs = 3000;
    EXPECT_EQ(a.reply, "FAILED");
    EXPECT_EQ(waiters(*server), 0u);
}

TEST_F(IPCFixture, ListReverseAnswersTheServersList)
{
    Asker a(*server, "LIST REVERSE,SER1");
    ASSERT_TRUE(pumpUntil([&] { return waiters(*server) == 1; }));
    // A device record at address 0 on connection 0 is no answer to it.
    EventBus::postPayload(EVT_DEVICE_INFO, deviceRecord(0, 0, 3, true));
    ListReverseClientsAckPayload other, ack;
    other.serverSerial = "ser1";  // the serial matches case-sensitively
    other.clients = "wrong";
    ack.serverSerial = "SER1";
    ack.clients = "client-a\nclient-b\n";
    EventBus::postPayload(EVT_LIST_REVERSE_CLIENTS_ACK, other);
    EventBus::postPayload(EVT_LIST_REVERSE_CLIENTS_ACK, ack);
    ASSERT_TRUE(pumpUntil([&] { return a.finished.load(); }));
    a.thread.join();
    EXPECT_EQ(a.reply, "client-a\nclient-b\n");
}

// Wake-ups that are not the confirmation never stretch the wait past its deadline.
TEST(ListenForWait, FixedDeadlineAgainstSpuriousWakeUps)
{
    ListenFor w(1, 1, ListenFor::InUse);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        while (!stop) {
            {
                wxMutexLocker lock(w.mutex);
                w.condition.Broadcast();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    wxString reply = w.wait("OK", 400);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    noise.join();
    EXPECT_EQ(reply, "FAILED");
    EXPECT_GE(ms, 390);
    EXPECT_LT(ms, 20000) << "the wake-ups stretched the wait";
}

TEST(ListenForWait, ConfirmationBeforeTheWaitIsNotLost)
{
    ListenFor w(1, 1, ListenFor::InUse);
    w.complete();
    EXPECT_EQ(w.wait("OK", 10000), "OK");
    ListenFor r(0, 0, ListenFor::InUse);
    r.useResult = true;
    wxString list = "x";
    r.complete(&list);
    EXPECT_EQ(r.wait("", 10000), "x");
}

// USE with a password takes the plain road (bridge, hooks) with the password handed to
// it for its one bind; the interpreter itself never sends a second, password bind.
TEST_F(IPCFixture, UseWithPasswordSendsNoSecondPasswordBind)
{
    Asker a(*server, "USE,qnap.3,pw");
    ASSERT_TRUE(pumpUntil([&] { return waiters(*server) == 1; }));
    EXPECT_NE(rec.find(EVT_USE_DEVICE), nullptr);
    {
        wxMutexLocker lock(app.dataMutex);
        ASSERT_EQ(app.usePasswords.size(), 1u);
        EXPECT_EQ(app.usePasswords.front().address, 3u);
        EXPECT_EQ(app.usePasswords.front().connectionId, 7);
        EXPECT_EQ(app.usePasswords.front().password, "pw");
    }
    BindAckEvent needs;
    needs.address = 3;
    needs.connectionId = 7;
    needs.result = 6;
    EventBus::postPayload(EVT_BIND_ACK, needs);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(rec.find(EVT_USE_DEVICE_WITH_PASSWORD), nullptr);
    EventBus::postPayload(EVT_DEVICE_INFO, deviceRecord(3, 7, 3, true));
    ASSERT_TRUE(pumpUntil([&] { return a.finished.load(); }));
    a.thread.join();
    EXPECT_EQ(a.reply, "OK");
}
