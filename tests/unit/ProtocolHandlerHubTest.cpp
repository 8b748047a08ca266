// The protocol handler behind a real connection to the hub simulator: device records
// become EVT_DEVICE_INFO, request events become the exact bytes the hub logs, bind and
// unbind answers become their events, consuming handlers stop their event, a password
// never reaches a log, and malformed server messages are dropped with a log line.
#include "HubSimProcess.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "app/LocalApplication.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "connection/Connection.h"
#include "connection/TCPTransport.h"
#include "driver/ClientDriver.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/BindAckEvent.h"
#include "records/EncryptedRequest.h"
#include "records/IgnoreDevicePayload.h"
#include "records/PortPowerControlPayload.h"
#include "records/RenameServerByHostnamePortEvent.h"
#include "records/RenameServerPayload.h"
#include "records/ReversePayload.h"
#include "records/SetDeviceNicknamePayload.h"
#include "records/StringPayload.h"
#include "records/ToggleWaypostPayload.h"
#include "records/ConnectionEvent.h"
#include "records/DeviceEvent.h"
#include "records/MessageBoxEvent.h"
#include "records/QualifiedAddressPayload.h"
#include "records/UnbindAckEvent.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <wx/app.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

const std::array<uint8_t, 16> kHubUuid = {0x48, 0x55, 0x42, 0x53, 0x49, 0x4d, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Receives the events the handler posts, and counts the request events that reach it.
// Bound before any connection exists, so it runs after every protocol handler.
struct Probe {
    std::vector<DeviceEvent> devices;
    std::vector<BindAckEvent> bindAcks;
    std::vector<UnbindAckEvent> unbindAcks;
    std::vector<UnbindAckEvent> unbindAnswers;
    std::vector<QualifiedAddressPayload> defers;
    std::vector<MessageBoxEvent> boxes;
    std::map<int, int> states;  // connection id -> last state
    std::map<int, int> seen;    // event id -> times it reached the probe

    void onEvent(wxThreadEvent& ev)
    {
        ev.Skip();
        seen[ev.GetId()]++;
        switch (ev.GetId()) {
        case EVT_DEVICE_INFO: {
            DeviceEvent d;
            if (EventBus::payload(ev, d))
                devices.push_back(d);
            break;
        }
        case EVT_BIND_ACK: {
            BindAckEvent a;
            if (EventBus::payload(ev, a))
                bindAcks.push_back(a);
            break;
        }
        case EVT_UNBIND_ACK: {
            UnbindAckEvent a;
            if (EventBus::payload(ev, a))
                unbindAcks.push_back(a);
            break;
        }
        case EVT_UNBIND_ANSWER: {
            UnbindAckEvent a;
            if (EventBus::payload(ev, a))
                unbindAnswers.push_back(a);
            break;
        }
        case EVT_DEFER_USE: {
            QualifiedAddressPayload q;
            if (EventBus::payload(ev, q))
                defers.push_back(q);
            break;
        }
        case EVT_DISPLAY_COALESCABLE_MESSAGE_BOX:
        case EVT_DISPLAY_SINGLE_MESSAGE_BOX: {
            MessageBoxEvent b;
            if (EventBus::payload(ev, b))
                boxes.push_back(b);
            break;
        }
        case EVT_CONNECTION_STATE: {
            ConnectionEvent c;
            if (EventBus::payload(ev, c))
                states[c.connectionId] = c.state;
            break;
        }
        default:
            break;
        }
    }
};

const int kProbeIds[] = {EVT_DEVICE_INFO, EVT_BIND_ACK, EVT_UNBIND_ACK, EVT_UNBIND_ANSWER, EVT_DEFER_USE,
                         EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                         EVT_CONNECTION_STATE, EVT_PERFORM_USE_DEVICE, EVT_GET_TIME_IN_USE,
                         EVT_USE_DEVICE_WITH_PASSWORD};

class ProtocolHandlerHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeWholeFile(dir.file("zkcl.ini"), "");
        app.app = wxTheApp;
        app.configPath = wxString::FromUTF8(dir.file("zkcl.ini"));
        app.initializeAndLoadConfig();
        if (!hub.start())
            GTEST_SKIP() << "hubsim not built";
        ASSERT_EQ(hub.command("device address=5 vid=0x1234 pid=0x5678 product=Stick state=1"), "OK");
        for (int id : kProbeIds)
            wxTheApp->Bind(wxEVT_THREAD, &Probe::onEvent, &probe, id);
    }
    void TearDown() override
    {
        if (!connections.empty()) {
            EventBus::postInt(EVT_CLOSE_CONNECTION, -1);
            pump([&] {
                for (auto& c : connections)
                    if (probe.states[c->connectionId.load()] != 8)
                        return false;
                return true;
            });
            connections.clear();
        }
        for (int id : kProbeIds)
            wxTheApp->Unbind(wxEVT_THREAD, &Probe::onEvent, &probe, id);
        wxTheApp->ProcessPendingEvents();
    }

    // Dispatches events until `done` holds or 30 s pass.
    bool pump(const std::function<bool()>& done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            wxTheApp->ProcessPendingEvents();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // A connection with `id`, waited for until its hello has been handled (state 3).
    Connection* connect(uint16_t id)
    {
        auto* t = new TCPTransport(-1, nullptr, "127.0.0.1", hub.port, false);
        connections.emplace_back(new Connection(t, id, "found", &app, &driver));
        EXPECT_TRUE(pump([&] { return probe.states[id] == 3; })) << "connection " << id;
        return connections.back().get();
    }

    void postUse(int id, uint32_t address, uint16_t connectionId)
    {
        QualifiedAddressPayload q;
        q.address = address;
        q.connectionId = connectionId;
        EventBus::postPayload(id, q);
    }

    // Waits for the hub's RX line of `client` and `type`, the `nth` one (from 1).
    std::string rx(int client, int type, size_t nth = 1)
    {
        const std::string start = "RX client=" + std::to_string(client) + " type=" + std::to_string(type) + " ";
        std::vector<std::string> lines;
        pump([&] {
            lines = hub.logLines(start);
            return lines.size() >= nth;
        });
        return lines.size() >= nth ? lines[nth - 1] : "";
    }

    TempDir dir;
    LocalApplication app;
    HubSim hub;
    Probe probe;
    ClientDriverSlot driver;
    std::vector<std::unique_ptr<Connection>> connections;
};

TEST_F(ProtocolHandlerHub, DeviceRecordArrivesAndUseRequestReachesTheHubAsBind)
{
    connect(1);
    EXPECT_NE(rx(1, 9), "");  // MSG_CLIENT_READY, the handler's first message
    ASSERT_TRUE(pump([&] { return !probe.devices.empty(); }));
    const DeviceEvent& d = probe.devices.front();
    EXPECT_EQ(d.address, 5u);
    EXPECT_EQ(d.connectionId, 1);
    EXPECT_EQ(d.idVendor, 0x1234);
    EXPECT_EQ(d.product, "Stick");
    EXPECT_EQ(d.serverName, "hubsim");
    EXPECT_EQ(d.serverSerial, "HUBSIM-0001");
    EXPECT_EQ(d.serverInterfaceName, "lo");
    EXPECT_EQ(d.connectionUUID, kHubUuid);
    EXPECT_EQ(d.state, 1);

    postUse(EVT_PERFORM_USE_DEVICE, 5, 1);
    EXPECT_EQ(rx(1, 25), "RX client=1 type=25 timeoutMs=0 opaque=000000000000000000000000 requestId=0 address=5 "
                         "length=0 compressed=0 payload=");
    ASSERT_TRUE(pump([&] { return !probe.bindAcks.empty(); }));
    EXPECT_EQ(probe.bindAcks[0].address, 5u);
    EXPECT_EQ(probe.bindAcks[0].connectionId, 1);
    EXPECT_EQ(probe.bindAcks[0].result, 0);
    ASSERT_TRUE(pump([&] { return probe.devices.size() >= 2; }));
    EXPECT_TRUE(probe.devices[1].isInUseByThisClient());

    postUse(EVT_PERFORM_STOP_USING_DEVICE, 5, 1);
    EXPECT_EQ(rx(1, 35), "RX client=1 type=35 timeoutMs=0 opaque=000000000000000000000000 requestId=0 address=5 "
                         "length=0 compressed=0 payload=");
    ASSERT_TRUE(pump([&] { return !probe.unbindAcks.empty() && probe.devices.size() >= 3; }));
    EXPECT_EQ(probe.unbindAcks[0].result, 0);
    EXPECT_FALSE(probe.devices[2].isInUse());
}

TEST_F(ProtocolHandlerHub, OnlyTheNamedConnectionSendsAndConsumingHandlersStopTheEvent)
{
    connect(1);
    connect(2);
    // The use request goes to every receiver; only connection 2 sends.
    postUse(EVT_PERFORM_USE_DEVICE, 5, 2);
    EXPECT_NE(rx(2, 25), "");
    EXPECT_EQ(probe.seen[EVT_PERFORM_USE_DEVICE], 1);

    // Time in use for connection 2 is consumed by its handler.
    EventBus::postPayload(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(5, 2, ""));
    EXPECT_NE(rx(2, 81), "");
    // For an id nobody has, every handler passes it on and nothing is sent.
    EventBus::postPayload(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(5, 9, ""));
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(probe.seen[EVT_GET_TIME_IN_USE], 1);

    // Markers behind everything posted so far: once both arrive, nothing else was sent.
    postUse(EVT_CLAIM_PORT, 77, 1);
    postUse(EVT_CLAIM_PORT, 77, 2);
    EXPECT_NE(rx(1, 83), "");
    EXPECT_NE(rx(2, 83), "");
    EXPECT_TRUE(hub.logLines("RX client=1 type=25 ").empty());
    EXPECT_TRUE(hub.logLines("RX client=1 type=81 ").empty());
    EXPECT_EQ(hub.logLines("RX client=2 type=81 ").size(), 1u);
}

TEST_F(ProtocolHandlerHub, PasswordBindAnswersAndNoPasswordInTheLog)
{
    LogCapture log;
    ASSERT_EQ(hub.command("bind address=5 password=s3cr3t-pw"), "OK");
    connect(1);
    postUse(EVT_PERFORM_USE_DEVICE, 5, 1);
    ASSERT_TRUE(pump([&] { return probe.bindAcks.size() == 1; }));
    EXPECT_EQ(probe.bindAcks[0].result, 6);  // a password is needed

    EventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(5, 1, "wrong"));
    ASSERT_TRUE(pump([&] { return probe.bindAcks.size() == 2; }));
    EXPECT_EQ(probe.bindAcks[1].result, 7);  // refused
    EXPECT_EQ(probe.seen[EVT_USE_DEVICE_WITH_PASSWORD], 0);  // consumed by its connection

    EventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(5, 1, "s3cr3t-pw"));
    ASSERT_TRUE(pump([&] { return probe.bindAcks.size() == 3; }));
    EXPECT_EQ(probe.bindAcks[2].result, 0);
    EXPECT_NE(rx(1, 66, 2).find("length=32 "), std::string::npos);

    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("s3cr3t-pw"), std::string::npos) << line.text;
    EXPECT_EQ(readWholeFile(hub.logPath).find("s3cr3t-pw"), std::string::npos);
}

// Every request event, through the handler that matches it, as the hub receives it.
TEST_F(ProtocolHandlerHub, EveryRequestEventReachesTheHubAsItsExactBytes)
{
    connect(1);
    const int port = hub.port;
    const struct {
        const char* name;
        std::function<void()> post;
        int type;
        size_t nth;
        std::string tail;  // the RX line from "address=" on
    } rows[] = {
        {"use", [&] { postUse(EVT_PERFORM_USE_DEVICE, 5, 1); }, 25, 1, "address=5 length=0 compressed=0 payload="},
        {"stop using", [&] { postUse(EVT_PERFORM_STOP_USING_DEVICE, 5, 1); }, 35, 1,
         "address=5 length=0 compressed=0 payload="},
        {"rename by serial",
         [] {
             RenameServerPayload r;
             r.serverSerial = "HUBSIM-0001";
             r.serverName = "Hub A";
             EventBus::postPayload(EVT_RENAME_SERVER, r);
         },
         40, 1, "address=0 length=5 compressed=0 payload=4875622041"},
        {"rename by host and port",
         [&] {
             RenameServerByHostnamePortEvent other;  // right host, other port: nothing
             other.host = "hubsim.local";
             other.port = port + 1;
             other.serverName = "No";
             EventBus::postPayload(EVT_RENAME_SERVER_BY_HOST_PORT, other);
             RenameServerByHostnamePortEvent r;
             r.host = "127.0.0.1";  // the peer address also names the server
             r.port = port;
             r.serverName = "B";
             EventBus::postPayload(EVT_RENAME_SERVER_BY_HOST_PORT, r);
         },
         40, 2, "address=0 length=1 compressed=0 payload=42"},
        {"nickname",
         [] {
             SetDeviceNicknamePayload r;
             r.connectionId = 1;
             r.address = 5;
             r.idVendor = 0x1234;
             r.idProduct = 0x5678;
             r.nickname = "N";
             EventBus::postPayload(EVT_SET_DEVICE_NICKNAME, r);
         },
         42, 1, "address=0 length=200 compressed=0 payload=3412785605000000" + std::string("4e") + std::string(382, '0')},
        {"custom event",
         [] { EventBus::postPayload(EVT_SEND_CUSTOM_EVENT, AddressConnIdStringPayload(5, 1, "go")); }, 47, 1,
         "address=0 length=3 compressed=0 payload=676f00"},
        {"port power",
         [] {
             PortPowerControlPayload r;
             r.connectionId = 1;
             r.address = 5;
             r.powerOn = 1;
             EventBus::postPayload(EVT_PORT_POWER, r);
         },
         48, 1, "address=5 length=4 compressed=0 payload=01000000"},
        {"start server admin", [] { EventBus::postInt(EVT_START_SERVER_ADMIN, 1); }, 54, 1,
         "address=0 length=0 compressed=0 payload="},
        {"remote exec",
         [] {
             EncryptedRequest r;
             const uint8_t b[] = {0xde, 0xad};
             r.setData(b, 2);
             r.connectionId = 1;
             EventBus::postPayload(EVT_REMOTE_EXEC, r);
         },
         56, 1, "address=0 length=2 compressed=0 payload=dead"},
        {"encrypted request",
         [] {
             EncryptedRequest r;
             const uint8_t b[] = {0xbe, 0xef, 0x01};
             r.setData(b, 3);
             r.connectionId = 1;
             EventBus::postPayload(EVT_ENCRYPTED_REQUEST, r);
         },
         69, 1, "address=0 length=3 compressed=0 payload=beef01"},
        {"ignore device",
         [] {
             IgnoreDevicePayload r;
             r.connectionId = 1;
             r.idVendor = 1;
             r.idProduct = 2;
             EventBus::postPayload(EVT_PERFORM_IGNORE_DEVICE, r);
         },
         61, 1, "address=0 length=133 compressed=0 payload=0100020000" + std::string(256, '0')},
        {"add reverse client",
         [] {
             ReversePayload r;
             r.serverSerial = "HUBSIM-0001";
             r.clientHost = "h";
             r.clientPort = 7;
             EventBus::postPayload(EVT_ADD_REVERSE_CLIENT, r);
         },
         62, 1, "address=0 length=4 compressed=0 payload=683a3700"},
        {"remove reverse client",
         [] {
             ReversePayload r;
             r.serverSerial = "HUBSIM-0001";
             r.clientHost = "h";
             r.clientPort = 8;
             EventBus::postPayload(EVT_REMOVE_REVERSE_CLIENT, r);
         },
         63, 1, "address=0 length=4 compressed=0 payload=683a3800"},
        {"request 80", [] { EventBus::postPayload(EVT_REQUEST_80, AddressConnIdStringPayload(5, 1, "q")); }, 80, 1,
         "address=0 length=2 compressed=0 payload=7100"},
        {"list reverse clients",
         [] {
             StringPayload r;
             r.string = "HUBSIM-0001";
             EventBus::postPayload(EVT_LIST_REVERSE_CLIENTS, r);
         },
         64, 1, "address=0 length=0 compressed=0 payload="},
        {"request 78", [] { EventBus::postPayload(EVT_REQUEST_78, AddressConnIdStringPayload(5, 1, "")); }, 78, 1,
         "address=0 length=0 compressed=0 payload="},
        {"time in use", [] { EventBus::postPayload(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(5, 1, "")); }, 81,
         1, "address=5 length=0 compressed=0 payload="},
        {"password bind",
         [] { EventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(5, 1, "secret")); },
         66, 1, "address=5 length=32 compressed=0 payload=3565626532323934656364306530663038656162373639306432613665653639"},
        {"toggle waypost",
         [] {
             ToggleWaypostPayload r;
             r.on = true;
             r.serverSerial = "HUBSIM-0001";
             EventBus::postPayload(EVT_TOGGLE_WAYPOST, r);
         },
         75, 1, "address=0 length=1 compressed=0 payload=01"},
        {"claim port", [&] { postUse(EVT_CLAIM_PORT, 5, 1); }, 83, 1, "address=5 length=0 compressed=0 payload="},
        {"release port", [&] { postUse(EVT_RELEASE_PORT, 5, 1); }, 84, 1, "address=5 length=0 compressed=0 payload="},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.post();
        const std::string line = rx(1, r.type, r.nth);
        ASSERT_NE(line, "");
        EXPECT_EQ(line.substr(line.find("address=")), r.tail);
        EXPECT_NE(line.find(" timeoutMs=0 opaque=000000000000000000000000 requestId=0 "), std::string::npos);
    }
    EXPECT_EQ(hub.logLines("RX client=1 type=40 ").size(), 2u);  // the other port renamed nothing
}

TEST_F(ProtocolHandlerHub, IgnoreDeviceNeedsServer243)
{
    ASSERT_EQ(hub.command("set major=2 minor=4 revision=2"), "OK");
    connect(1);
    IgnoreDevicePayload r;
    r.connectionId = 1;
    EventBus::postPayload(EVT_PERFORM_IGNORE_DEVICE, r);
    ASSERT_TRUE(pump([&] { return !probe.boxes.empty(); }));
    EXPECT_EQ(probe.boxes[0].message,
              "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
    EXPECT_EQ(probe.boxes[0].style, 516);
    postUse(EVT_CLAIM_PORT, 5, 1);  // a marker behind it
    EXPECT_NE(rx(1, 83), "");
    EXPECT_TRUE(hub.logLines("RX client=1 type=61 ").empty());
}

// A configuration descriptor answer of a UAS mass-storage device in use is rewritten to
// Bulk-Only for a server without UAS support (the rewrite logs once per interface).
TEST_F(ProtocolHandlerHub, UasInterfacesAreRewrittenOnlyForKnownUasDevices)
{
    LogCapture log;
    ASSERT_EQ(hub.command("device address=6 configs=1 class=8 subclass=6 protocol=0x62 state=3"), "OK");
    connect(1);
    ASSERT_TRUE(pump([&] { return probe.devices.size() == 2; }));
    const std::string answer = "8006000200000000" "00000000" "12000000" "090212000101008032" "090400000208066200";
    for (int address : {5, 6})
        ASSERT_EQ(hub.command("send type=14 address=" + std::to_string(address) + " payload=" + answer), "OK");
    ASSERT_EQ(hub.command("send type=24 payload=454e44"), "OK");  // a marker behind them
    ASSERT_TRUE(pump([&] { return !probe.boxes.empty(); }));
    std::vector<std::string> skipped;
    for (const auto& line : log.lines())
        if (line.text.rfind("Skipping UASP", 0) == 0)
            skipped.push_back(line.text);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0], "Skipping UASP for device 6 because server doesnt support it");
}

TEST_F(ProtocolHandlerHub, BindAndUnbindAnswerStatuses)
{
    connect(1);
    const struct {
        const char* payload;
        int bindResult;  // -1: EVT_DEFER_USE instead
    } bindRows[] = {{"01000000", 0}, {"00000000", 4}, {"ffffffff", 1}, {"feffffff", 2}, {"fdffffff", 3},
                    {"faffffff", -1}, {"f9ffffff", 6}, {"f8ffffff", 7}, {"f7ffffff", 4}};
    // "Wait" counts only as the answer to a bind of ours: the hub gives it to one.
    ASSERT_EQ(hub.command("bind address=5 bindstatus=-6"), "OK");
    for (const auto& r : bindRows) {
        SCOPED_TRACE(r.payload);
        const size_t acks = probe.bindAcks.size(), defers = probe.defers.size();
        if (r.bindResult < 0)
            postUse(EVT_PERFORM_USE_DEVICE, 5, 1);
        else
            ASSERT_EQ(hub.command(std::string("send type=39 address=5 payload=") + r.payload), "OK");
        ASSERT_TRUE(pump([&] { return probe.bindAcks.size() > acks || probe.defers.size() > defers; }));
        if (r.bindResult < 0) {
            EXPECT_EQ(probe.defers.size(), defers + 1);
            EXPECT_EQ(probe.defers.back().address, 5u);
            EXPECT_EQ(probe.bindAcks.size(), acks);
        } else {
            EXPECT_EQ(probe.bindAcks.back().result, r.bindResult);
        }
    }

    // A refusal is a box, and an answer for a command that waits: no acknowledgement.
    ASSERT_EQ(hub.command("send type=7 address=5 payload=ffffffff"), "OK");
    ASSERT_TRUE(pump([&] { return !probe.boxes.empty() && !probe.unbindAnswers.empty(); }));
    EXPECT_EQ(probe.boxes[0].message, "There was an error unsharing this device");
    EXPECT_EQ(probe.boxes[0].style, 516);
    EXPECT_EQ(probe.unbindAnswers[0].result, -1);
    EXPECT_EQ(probe.unbindAnswers[0].address, 5u);
    ASSERT_EQ(hub.command("send type=7 address=5 payload=00000000"), "OK");
    ASSERT_TRUE(pump([&] { return !probe.unbindAcks.empty() && probe.unbindAnswers.size() == 2; }));
    EXPECT_EQ(probe.unbindAcks.size(), 1u);
    EXPECT_EQ(probe.unbindAcks[0].result, 0);
    EXPECT_EQ(probe.unbindAcks[0].address, 5u);
    EXPECT_EQ(probe.unbindAnswers[1].result, 0);
}

// A "wait" answer defers a use only when it answers a bind of ours, plain or with a
// password, once per bind: one more, or one for a device never asked for, is dropped.
TEST_F(ProtocolHandlerHub, WaitAnswersCountOnlyForBindsOfOurs)
{
    connect(1);
    // Each step ends with a refusal of device 9 behind it: the handler has taken what
    // came before once its acknowledgement arrives.
    auto settle = [&] {
        const size_t acks = probe.bindAcks.size();
        ASSERT_EQ(hub.command("send type=39 address=9 payload=00000000"), "OK");
        ASSERT_TRUE(pump([&] { return probe.bindAcks.size() > acks; }));
    };
    ASSERT_EQ(hub.command("send type=39 address=5 payload=faffffff count=3"), "OK sent=3");
    settle();
    EXPECT_TRUE(probe.defers.empty());

    ASSERT_EQ(hub.command("bind address=5 bindstatus=-6"), "OK");
    postUse(EVT_PERFORM_USE_DEVICE, 5, 1);
    ASSERT_TRUE(pump([&] { return probe.defers.size() == 1; }));
    EXPECT_EQ(probe.defers[0].address, 5u);
    EXPECT_EQ(probe.defers[0].connectionId, 1);
    // Answered already: a second "wait" for that bind is not one.
    ASSERT_EQ(hub.command("send type=39 address=5 payload=faffffff"), "OK");
    settle();
    EXPECT_EQ(probe.defers.size(), 1u);

    EventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(5, 1, "pw"));
    ASSERT_TRUE(pump([&] { return probe.defers.size() == 2; }));
    // Two binds on their way, two answers.
    postUse(EVT_PERFORM_USE_DEVICE, 5, 1);
    postUse(EVT_PERFORM_USE_DEVICE, 5, 1);
    ASSERT_TRUE(pump([&] { return probe.defers.size() == 4; }));
    ASSERT_EQ(hub.command("send type=39 address=5 payload=faffffff"), "OK");
    settle();
    EXPECT_EQ(probe.defers.size(), 4u);
}

// The bridge registers every bind the handler sends, password binds whoever posted them;
// a refusal and a stop-use end the registration.
TEST_F(ProtocolHandlerHub, BindRegistrationFollowsRequestsAndAnswers)
{
    struct Bridge : ClientDriver {
        explicit Bridge(LocalApplication* a) : ClientDriver(a) {}
        bool start() override { return true; }
        void stop() override {}
        void handleSetDebugLevel(wxThreadEvent&) override {}
        using ClientDriver::takeRequestedUse;
    } bridge(&app);
    driver.publish(&bridge);
    ASSERT_EQ(hub.command("bind address=5 password=pw"), "OK");
    connect(1);

    // A password use with no USE before it (as the EVT command posts it) is expected.
    EventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(5, 1, "pw"));
    ASSERT_TRUE(pump([&] { return probe.bindAcks.size() == 1; }));
    EXPECT_EQ(probe.bindAcks[0].result, 0);
    EXPECT_TRUE(bridge.takeRequestedUse(1, 5));

    // A refusal (here "password needed") ends it.
    bridge.registerRequestedUse(1, 5);
    ASSERT_EQ(hub.command("send type=39 address=5 payload=f9ffffff"), "OK");
    ASSERT_TRUE(pump([&] { return probe.bindAcks.size() == 2; }));
    EXPECT_FALSE(bridge.takeRequestedUse(1, 5));

    // So does a stop-use sent before the answer.
    bridge.registerRequestedUse(1, 5);
    postUse(EVT_PERFORM_STOP_USING_DEVICE, 5, 1);
    EXPECT_NE(rx(1, 35), "");
    EXPECT_FALSE(bridge.takeRequestedUse(1, 5));

    EventBus::postInt(EVT_CLOSE_CONNECTION, -1);
    pump([&] { return probe.states[1] == 8; });
    connections.clear();
    driver.publish(nullptr);
}

TEST_F(ProtocolHandlerHub, MalformedServerMessagesAreDroppedWithALogLine)
{
    LogCapture log;
    connect(1);
    ASSERT_TRUE(pump([&] { return probe.devices.size() == 1; }));
    ASSERT_EQ(hub.command("send type=39 address=5 payload=0100"), "OK");         // status cut short
    ASSERT_EQ(hub.command("device address=6 len=225"), "OK");                    // record too short
    ASSERT_EQ(hub.command("send type=200"), "OK");                               // no handler
    ASSERT_EQ(hub.command("send type=76 address=5 payload=000000000000000000000000"), "OK");  // iso without descriptors
    ASSERT_EQ(hub.command("send type=45 payload=41"), "OK");                     // server text before offset 32
    ASSERT_EQ(hub.command("send type=24 payload=48454c4c4f"), "OK");             // HELLO, no NUL
    ASSERT_TRUE(pump([&] { return !probe.boxes.empty(); }));
    EXPECT_EQ(probe.boxes[0].message, wxString::Format("HELLO (127.0.0.1:%d)", hub.port));
    EXPECT_EQ(probe.boxes[0].style, 2052);
    EXPECT_TRUE(probe.bindAcks.empty());
    EXPECT_EQ(probe.devices.size(), 1u);
    EXPECT_TRUE(log.has(wxLOG_Error, "(QProtocolHandler) no handler function for msg 200"));
    size_t dropped = 0;
    for (const auto& line : log.lines())
        if (line.level == wxLOG_Error && line.text.find("too short; dropped") != std::string::npos)
            ++dropped;
    EXPECT_EQ(dropped, 3u);
    bool isoLogged = false;
    for (const auto& line : log.lines())
        isoLogged |= line.text.find("compact isochronous answer for device 5 dropped: no packet descriptor") !=
                     std::string::npos;
    EXPECT_TRUE(isoLogged);
}

}  // namespace

// What a server can send without end costs one log line per kind, and the rest is counted:
// the counts come when the handler ends.
TEST_F(ProtocolHandlerHub, ServerCausedLinesAreLoggedOnceAndCounted)
{
    LogCapture log;
    connect(1);
    ASSERT_TRUE(pump([&] { return probe.devices.size() == 1; }));
    const int n = 300;
    for (const char* send : {"send type=200 count=", "send type=16 address=6 payload=0000 count=",
                             "send type=7 address=5 payload=ffffffff count=",
                             "send type=39 address=5 payload=faffffff count="})
        ASSERT_EQ(hub.command(send + std::to_string(n)), "OK sent=" + std::to_string(n));
    ASSERT_EQ(hub.command("send type=24 payload=454e4400"), "OK");  // END behind them
    ASSERT_TRUE(pump([&] {
        for (const auto& b : probe.boxes)
            if (b.message.StartsWith("END"))
                return true;
        return false;
    }));
    size_t unbindBoxes = 0;
    for (const auto& b : probe.boxes)
        unbindBoxes += b.message == "There was an error unsharing this device";
    EXPECT_EQ(unbindBoxes, 1u);
    // "Wait" for binds this client never sent: nothing is kept of them.
    EXPECT_TRUE(probe.defers.empty());

    EventBus::postInt(EVT_CLOSE_CONNECTION, -1);
    ASSERT_TRUE(pump([&] { return probe.states[1] == 8; }));
    const struct {
        const char* line;  // logged at once
        const char* kind;  // its count, `n` - 1 in all
    } rows[] = {
        {"(QProtocolHandler) no handler function for msg 200", "(QProtocolHandler) no handler function for msg 200"},
        {"(QProtocolHandler) device record message (type 16) of 2 payload bytes is too short; dropped",
         "(QProtocolHandler) too-short device record messages (type 16)"},
        {nullptr, "There was an error unsharing this device"},
        {"Server hubsim answered \"wait\" for device 5, which this client did not ask for; dropped",
         "(QProtocolHandler) \"wait\" answers to no bind of ours"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.kind);
        int lines = 0, counted = 0;
        const std::string summary = std::string(r.kind) + ": ";
        for (const auto& l : log.lines()) {
            if (r.line && l.text == r.line)
                ++lines;
            if (l.text.rfind(summary, 0) == 0)
                counted += std::stoi(l.text.substr(summary.size()));
        }
        if (r.line) {
            EXPECT_EQ(lines, 1);
        }
        // Summaries of earlier intervals (a slow machine) add up to the same count.
        EXPECT_EQ(counted + 1, n);
    }
}

// A connection deleted on the main thread while its receive thread waits for room in the
// handler's queue, and the handler for room on the bus (which only this thread makes):
// the close wakes both instead of waiting for ever.
TEST_F(ProtocolHandlerHub, CloseEndsAHandlerWaitingForTheMainThread)
{
    ASSERT_EQ(hub.command("set compresslimit=100000000"), "OK");
    // The stalled client reads nothing, pings included: its ping time-out must not close
    // the connection before the test has seen the stall.
    ASSERT_TRUE(app.writeConfigLong("/Transport/PingTimeout", 600, true));
    Connection* c = connect(1);
    ASSERT_TRUE(pump([&] { return probe.devices.size() == 1; }));
    // Records padded to 60,000 bytes: the handler's queue fills after some 140 of them,
    // and the hub has more to send.
    std::string record(226 * 2, '0');
    record.replace(132 * 2, 2, "06");
    record.replace(136 * 2, 2, "01");
    std::thread flood(
        [&] { hub.command("send type=16 address=6 payload=" + record + " fill=59774,00 count=400"); });
    // The client has stopped reading: bytes wait in its socket, as many for a whole second.
    // How many depends on the kernel's receive window (from well under one record up), so
    // any unchanged count shows it; a client that reads changes it. Counted in time, not
    // in polls, which a loaded machine stretches.
    const int fd = static_cast<TCPTransport*>(c->transport)->getFd();
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(30);
    Clock::time_point unreadSince = Clock::now();
    bool unchanged = false;
    bool stalled = false;
    int last = -1;
    while (!stalled && Clock::now() < end) {
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) == 0 && n > 0 && n == last) {
            if (!unchanged)
                unreadSince = Clock::now();
            unchanged = true;
            stalled = Clock::now() - unreadSince >= std::chrono::seconds(1);
        } else {
            unchanged = false;
        }
        last = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(stalled) << "unread bytes at the end: " << last;
    connections.clear();  // the destructor closes on this thread
    flood.join();
}
