// DeviceUseFixture: a LocalApplication with its own configuration file and password store,
// its handlers bound on the tests' application object, a bridge stand-in, recorded hook
// runs and a recorder of what the handlers post. Shared by the device-use handler tests.
#pragma once

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "driver/ClientDriver.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/BindAckEvent.h"
#include "records/MessageBoxEvent.h"
#include "records/RequestDevicePasswordPayload.h"
#include "records/StringPayload.h"
#include "records/UnbindAckEvent.h"
#include "resources/Resources.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>


namespace {

// Exposes the protected bindHandlers and unbindHandlers so the fixture can attach and detach the
// real handlers. Replaces the connection count with a plain field that tests set directly.
class TestApp : public LocalApplication {
public:
    using LocalApplication::bindHandlers;
    using LocalApplication::unbindHandlers;
    // Stands for the connection manager's count.
    size_t connections = 0;
    // Returns only the field, so a test that leaves it at 0 sees no managed connection at all.
    size_t managedConnectionCount() override { return connections; }
};

// Keeps every event of the watched ids that reaches the application object.
class Recorder : public wxEvtHandler {
public:
    // Binds one handler per watched id on wxTheApp, the object the handlers post to. The fixture
    // builds it last in SetUp, after bindHandlers.
    explicit Recorder(std::vector<int> watched) : ids(std::move(watched))
    {
        for (int id : ids)
            wxTheApp->Bind(wxEVT_THREAD, &Recorder::onEvent, this, id);
    }
    // Unbinds with the same type, method, object and id as the constructor, so wxTheApp keeps no
    // pointer to a destroyed Recorder. TearDown resets it before the handlers are unbound.
    ~Recorder() override
    {
        for (int id : ids)
            wxTheApp->Unbind(wxEVT_THREAD, &Recorder::onEvent, this, id);
    }
    // Owns clones of the events. The event handed to onEvent is gone once dispatch returns, so
    // only the clone keeps its payload readable for the checks.
    std::vector<std::unique_ptr<wxThreadEvent>> events;

    // Returns the events of one id in arrival order. The pointers stay valid until events is
    // cleared, as tests do between cases, or the Recorder is destroyed.
    std::vector<const wxThreadEvent*> of(int id) const
    {
        std::vector<const wxThreadEvent*> out;
        for (const auto& e : events)
            if (e->GetId() == id)
                out.push_back(e.get());
        return out;
    }
    // {address, connectionId} of every event `id` with a QualifiedAddressPayload.
    std::vector<std::pair<uint32_t, uint16_t>> addresses(int id) const
    {
        std::vector<std::pair<uint32_t, uint16_t>> out;
        for (const wxThreadEvent* e : of(id)) {
            QualifiedAddressPayload p;
            if (EventBus::payload(*e, p))
                out.emplace_back(p.address, p.connectionId);
        }
        return out;
    }

private:
    void onEvent(wxThreadEvent& ev)
    {
        // Only wxEVT_THREAD is bound, so every event reaching here is a wxThreadEvent and the cast
        // of its clone holds.
        events.emplace_back(static_cast<wxThreadEvent*>(ev.Clone()));
        // Skip passes the event on to the application's own handlers bound for the same id, so
        // recording takes nothing away from them.
        ev.Skip();
    }
    std::vector<int> ids;
};

// Records the hooks and runs what follows them at once, as the runner does when idle.
class RecordingHooks : public ClientHookRunner {
public:
    // Holds a reference to the fixture's hooks vector, which the tests read after the handlers
    // ran.
    explicit RecordingHooks(std::vector<wxString>& ran) : ran(ran) {}
    // Each hook becomes one text: key "/Events/onClientAfterBind.hub1" with command "echo a" is
    // recorded as "/Events/onClientAfterBind.hub1=echo a". The continuation then runs before
    // submit returns, inside the same dispatch, and true reports the hooks as taken.
    bool submit(std::vector<Hook> hooks, Then then) override
    {
        for (const Hook& h : hooks)
            ran.push_back(h.key + "=" + h.command);
        if (then)
            then();
        return true;
    }

private:
    std::vector<wxString>& ran;
};

using Device = std::pair<uint32_t, uint16_t>;
// Only the first three bytes are set. The two arrays differ, which is all device() needs to mark a
// device as bound here or by another client.
const std::array<uint8_t, 16> kMine{1, 2, 3};
const std::array<uint8_t, 16> kOther{9, 9, 9};

// Members are destroyed in reverse order, so dir, which holds the configuration file and the
// password store, outlives app.
struct DeviceUseFixture : ::testing::Test {
    TempDir dir;
    TestApp app;
    std::vector<wxString> hooks;
    LogCapture log;
    std::unique_ptr<Recorder> rec;
    // Stands for a running bridge: a driver core with no platform threads.
    struct BridgeStandIn : ClientDriver {
        explicit BridgeStandIn(LocalApplication* a) : ClientDriver(a) {}
        bool start() override { return true; }
        void stop() override {}
        void handleSetDebugLevel(wxThreadEvent&) override {}
    };
    std::unique_ptr<BridgeStandIn> bridge;

    // The first ProcessPendingEvents runs whatever earlier tests left queued before this test's
    // handlers exist. Configuration, driver, hook runner and password store are all in place
    // before bindHandlers, and the recorder comes last.
    void SetUp() override
    {
        wxTheApp->ProcessPendingEvents();
        Resources::setCurrentLanguage("EN-US");
        // An empty file makes the load start with no settings, so every key a test reads was
        // written by that test.
        writeWholeFile(dir.file("z.ini"), "");
        app.configPath = wxString::FromUTF8(dir.file("z.ini"));
        app.initializeAndLoadConfig();
        // With names as the server part, the keys read as "/AutoShare/hub1" for the default
        // connection name.
        app.qualifyByName = true;
        app.app = wxTheApp;
        bridge = std::make_unique<BridgeStandIn>(&app);
        app.clientDriver.publish(bridge.get());
        app.clientHooks = std::make_unique<RecordingHooks>(hooks);
        app.passwordStore = std::make_unique<DevicePasswordStore>(dir.file("passwords"));
        app.bindHandlers();
        rec = std::make_unique<Recorder>(std::vector<int>{
            EVT_PERFORM_USE_DEVICE, EVT_PERFORM_STOP_USING_DEVICE, EVT_USE_DEVICE, EVT_USE_DEVICE_WITH_PASSWORD,
            EVT_REQUEST_DEVICE_PASSWORD, EVT_DISPLAY_COALESCABLE_MESSAGE_BOX});
    }
    // Undoes SetUp in reverse: recorder, then handlers, then the published driver pointer before
    // the object it names. The last ProcessPendingEvents drains what the test left queued; by then
    // it reaches none of this test's handlers.
    void TearDown() override
    {
        rec.reset();
        app.unbindHandlers();
        app.clientDriver.publish(nullptr);
        bridge.reset();
        wxTheApp->ProcessPendingEvents();
    }

    // Posting only queues an event, and nothing is handled until this runs on the test's thread,
    // which is why each helper ends with it.
    void dispatch() { wxTheApp->ProcessPendingEvents(); }

    // The serial is derived from the name, so connection(1, 3) gives name "hub1", serial
    // "SERhub1", host "h1" and port 17602.
    void connection(uint16_t id, int32_t state, const wxString& name = "hub1", const wxString& host = "h1",
                    int32_t port = 17602)
    {
        ConnectionEvent e;
        e.connectionId = id;
        e.state = state;
        e.serverName = name;
        e.serverSerial = "SER" + name;
        e.host = host;
        e.port = port;
        EventBus::postPayload(EVT_CONNECTION_STATE, e);
        dispatch();
    }
    // connectionUUID is always kMine, while boundConnectionUUID is kMine or kOther by mine, so
    // mine=false marks the device as bound by another client. The default ids give the parts 255
    // and 6699 of the rule keys.
    void device(uint16_t conn, uint32_t address, uint8_t state, bool mine = true, const wxString& product = "Disk",
                uint16_t vendor = 0x1a2b, uint16_t productId = 0x00ff)
    {
        DeviceEvent d;
        d.connectionId = conn;
        d.address = address;
        d.state = state;
        d.product = product;
        d.idVendor = vendor;
        d.idProduct = productId;
        d.connectionUUID = kMine;
        d.boundConnectionUUID = mine ? kMine : kOther;
        EventBus::postPayload(EVT_DEVICE_INFO, d);
        dispatch();
    }
    void postDevice(const DeviceEvent& d)
    {
        EventBus::postPayload(EVT_DEVICE_INFO, d);
        dispatch();
    }
    void postAddress(int id, uint32_t address, uint16_t conn)
    {
        QualifiedAddressPayload p;
        p.address = address;
        p.connectionId = conn;
        EventBus::postPayload(id, p);
        dispatch();
    }
    void bindAck(uint32_t address, uint16_t conn, int32_t result)
    {
        BindAckEvent a;
        a.address = address;
        a.connectionId = conn;
        a.result = result;
        EventBus::postPayload(EVT_BIND_ACK, a);
        dispatch();
    }
    void unbindAck(uint32_t address, uint16_t conn, int32_t result)
    {
        UnbindAckEvent a;
        a.address = address;
        a.connectionId = conn;
        a.result = result;
        EventBus::postPayload(EVT_UNBIND_ACK, a);
        dispatch();
    }
    // Takes app.dataMutex as the handlers do. An unknown connection gives an empty list.
    std::vector<uint32_t> tableAddresses(uint16_t conn)
    {
        wxMutexLocker lock(app.dataMutex);
        std::vector<uint32_t> out;
        auto it = app.connectionStates.find(conn);
        if (it != app.connectionStates.end())
            for (const DeviceEvent& d : it->second->devices)
                out.push_back(d.address);
        return out;
    }
    // "<absent>" keeps a missing key apart from a key set to an empty value.
    wxString setting(const wxString& key)
    {
        wxString v;
        return app.readConfigString(key, v) ? v : wxString("<absent>");
    }
    // Dispatches until an event `id` was recorded or the deadline passed.
    bool waitFor(int id, std::chrono::seconds deadline)
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            dispatch();
            if (!rec->of(id).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Expects style 516 on every coalescable box. Boxes whose payload does not decode are left
    // out.
    std::vector<wxString> boxes()
    {
        std::vector<wxString> out;
        for (const wxThreadEvent* e : rec->of(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX)) {
            MessageBoxEvent m;
            if (EventBus::payload(*e, m)) {
                EXPECT_EQ(m.style, 516);
                out.push_back(m.message);
            }
        }
        return out;
    }
};

}  // namespace
