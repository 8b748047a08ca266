// The device-use handlers on the bus: table and list updates per state, use and stop-use
// requests, bind and unbind results. A LocalApplication with its own configuration file
// has its handlers bound on the test's application object; a recorder sees what they post.
#include "DeviceUseFixture.h"
#include "app/ThreadStart.h"
#include "deviceuse/BindFailurePolicy.h"


// ---- the table ------------------------------------------------------------------------------

TEST_F(DeviceUseFixture, ConnectionRecordsCreateRefreshAndRemoveEntries)
{
    connection(3, 4, "first");
    ASSERT_EQ(app.connectionStates.count(3), 1u);
    device(3, 7, 1);
    app.connectionStates[3]->comPortNames[7] = "COM7";
    device(3, 7, 3);  // in use: the name stays

    connection(3, 3, "renamed");
    ASSERT_EQ(app.connectionStates.count(3), 1u);
    EXPECT_EQ(app.connectionStates[3]->connectionEvent->serverName, "renamed");
    EXPECT_EQ(app.connectionStates[3]->connectionEvent->state, 3);
    EXPECT_EQ(tableAddresses(3), std::vector<uint32_t>{7});
    EXPECT_EQ(app.connectionStates[3]->comPortNames.count(7), 1u);

    connection(3, 8);
    EXPECT_EQ(app.connectionStates.count(3), 0u);
    connection(4, 2);  // neither connecting nor connected: no entry
    EXPECT_EQ(app.connectionStates.count(4), 0u);
}

TEST_F(DeviceUseFixture, ClosedConnectionPurgesItsListElementsOnly)
{
    // connection 5 never had an entry; its elements go all the same
    for (uint16_t conn : {5, 6}) {
        app.pendingUses.push_back(QualifiedAddressPayload());
        app.pendingUses.back().connectionId = conn;
        app.kickedOffDevices.push_back(app.pendingUses.back());
        app.devicePasswords.push_back({1, conn, "pw"});
        app.usePasswords.push_back({1, conn, "pw"});
        app.presavedPasswordSent.insert((uint64_t(conn) << 32) | 1);
    }
    connection(5, 8);
    ASSERT_EQ(app.pendingUses.size(), 1u);
    EXPECT_EQ(app.pendingUses.front().connectionId, 6);
    ASSERT_EQ(app.kickedOffDevices.size(), 1u);
    EXPECT_EQ(app.kickedOffDevices.front().connectionId, 6);
    ASSERT_EQ(app.devicePasswords.size(), 1u);
    EXPECT_EQ(app.devicePasswords.front().connectionId, 6);
    ASSERT_EQ(app.usePasswords.size(), 1u);
    EXPECT_EQ(app.usePasswords.front().connectionId, 6);
    EXPECT_EQ(app.presavedPasswordSent, std::set<uint64_t>{(uint64_t(6) << 32) | 1});
}

TEST_F(DeviceUseFixture, DeviceRecordsNewestFirstRefreshInPlaceRemoveAtZero)
{
    connection(1, 1);
    device(1, 1, 1);
    device(1, 2, 1);
    device(1, 3, 1);
    EXPECT_EQ(tableAddresses(1), (std::vector<uint32_t>{3, 2, 1}));
    device(1, 2, 3, true, "Refreshed");
    EXPECT_EQ(tableAddresses(1), (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(app.connectionStates[1]->findDevice(2, 1)->product, "Refreshed");

    app.connectionStates[1]->comPortNames[2] = "COM2";
    app.connectionStates[1]->comPortNames[1] = "COM1";
    device(1, 2, 0);
    EXPECT_EQ(tableAddresses(1), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(app.connectionStates[1]->comPortNames.count(2), 0u);
    device(1, 9, 0);  // unlisted: nothing
    EXPECT_EQ(tableAddresses(1), (std::vector<uint32_t>{3, 1}));

    device(1, 1, 1);  // present and free again: the name goes, the device stays
    EXPECT_EQ(app.connectionStates[1]->comPortNames.count(1), 0u);
    EXPECT_EQ(tableAddresses(1), (std::vector<uint32_t>{3, 1}));

    device(2, 5, 1);  // no entry for connection 2
    EXPECT_EQ(app.connectionStates.count(2), 0u);
}

TEST_F(DeviceUseFixture, ConnectionDetailsWithoutManagerAreEmpty)
{
    EXPECT_EQ(app.getConnectionIPAsString(1), "");
    EXPECT_EQ(app.getSSLPeerInfoString(1), "");
}

// ---- use and stop-use ----------------------------------------------------------------------

TEST_F(DeviceUseFixture, UseRunsEveryBeforeBindHookInOrderThenRequests)
{
    connection(1, 3);
    device(1, 3, 1);
    app.writeConfigString("/Events/onClientBeforeBind.hub1", "c");
    app.writeConfigString("/Events/onClientBeforeBind.1a2b.00ff", "b");
    app.writeConfigString("/Events/onClientBeforeBind.1a2b.00ff.3.hub1", "a");
    app.writeConfigString("/Events/onClientAfterBind.hub1", "not now");

    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(hooks, (std::vector<wxString>{"/Events/onClientBeforeBind.1a2b.00ff.3.hub1=a",
                                            "/Events/onClientBeforeBind.1a2b.00ff=b",
                                            "/Events/onClientBeforeBind.hub1=c"}));
    EXPECT_EQ(rec->addresses(EVT_PERFORM_USE_DEVICE), (std::vector<Device>{{3, 1}}));
}

// A password given with the use goes in the one bind, after the same bridge start,
// registration and hooks as a plain use; a plain bind first would be refused and switch
// the device's rules off.
TEST_F(DeviceUseFixture, UseWithAPasswordSendsItInTheOnlyBind)
{
    struct Bridge : BridgeStandIn {
        using BridgeStandIn::BridgeStandIn;
        using ClientDriver::takeRequestedUse;
    };
    auto registering = std::make_unique<Bridge>(&app);
    app.clientDriver.publish(registering.get());
    connection(1, 3);
    device(1, 3, 1);
    app.writeConfigString("/Events/onClientBeforeBind.hub1", "c");

    app.setUsePassword(3, 1, "first");
    app.setUsePassword(3, 1, "pw");  // the latest wins
    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(hooks, (std::vector<wxString>{"/Events/onClientBeforeBind.hub1=c"}));
    EXPECT_TRUE(rec->of(EVT_PERFORM_USE_DEVICE).empty());
    const auto sent = rec->of(EVT_USE_DEVICE_WITH_PASSWORD);
    ASSERT_EQ(sent.size(), 1u);
    AddressConnIdStringPayload p;
    ASSERT_TRUE(EventBus::payload(*sent[0], p));
    EXPECT_EQ(p.address, 3u);
    EXPECT_EQ(p.connectionId, 1);
    EXPECT_EQ(p.string, "pw");
    EXPECT_TRUE(registering->takeRequestedUse(1, 3));

    // Used once: the next use of the device, once the first was answered, is a plain one.
    bindAck(3, 1, 1);
    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(rec->addresses(EVT_PERFORM_USE_DEVICE), (std::vector<Device>{{3, 1}}));
    EXPECT_EQ(rec->of(EVT_USE_DEVICE_WITH_PASSWORD).size(), 1u);
    app.clientDriver.publish(bridge.get());
}

// A server may ask for a use as often as it likes: a device held here, or whose use is on
// its way (hooks running or bind not answered), starts nothing new.
TEST_F(DeviceUseFixture, RepeatedUseRequestsStartOneUseUntilTheBindIsAnswered)
{
    connection(1, 3);
    device(1, 3, 1);
    app.writeConfigString("/Events/onClientBeforeBind.hub1", "h");
    auto started = [&] { return rec->addresses(EVT_PERFORM_USE_DEVICE).size(); };

    for (int i = 0; i < 5; ++i)
        postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(hooks.size(), 1u);
    EXPECT_EQ(started(), 1u);

    bindAck(3, 1, 1);  // answered (refused): the next request starts again
    postAddress(EVT_USE_DEVICE, 3, 1);
    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(started(), 2u);

    bindAck(3, 1, 0);
    device(1, 3, 3);  // in use by this client
    postAddress(EVT_USE_DEVICE, 3, 1);
    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(started(), 2u);

    device(1, 3, 1);
    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(started(), 3u);
    // The connection closes before the answer: a new connection's device starts afresh.
    connection(1, 8);
    connection(1, 3);
    device(1, 3, 1);
    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(started(), 4u);
    EXPECT_EQ(hooks.size(), 4u);
    // Another device of the same server is a use of its own.
    device(1, 4, 1);
    postAddress(EVT_USE_DEVICE, 4, 1);
    EXPECT_EQ(rec->addresses(EVT_PERFORM_USE_DEVICE).back(), (Device{4, 1}));
}

// A device that another client holds is asked for (the server decides), once while the
// bind is on its way; a server that answers "wait" has the use made when the device is
// next reported free.
TEST_F(DeviceUseFixture, UseOfDeviceHeldElsewhereGoesToTheServerAndWaitsForItsRelease)
{
    connection(1, 3);
    device(1, 3, 3, false);
    auto started = [&] { return rec->addresses(EVT_PERFORM_USE_DEVICE).size(); };
    postAddress(EVT_USE_DEVICE, 3, 1);
    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(started(), 1u);

    postAddress(EVT_DEFER_USE, 3, 1);
    device(1, 3, 1);  // free: the deferred use is made
    EXPECT_EQ(started(), 2u);
    EXPECT_TRUE(app.pendingUses.empty());
}

// A runner with no room: a use is not requested without its before-bind hooks (and may
// start again later); a stop still goes, without its hook.
TEST_F(DeviceUseFixture, RefusedHooksDropTheUseButNotTheStop)
{
    struct NoRoom : ClientHookRunner {
        bool submit(std::vector<Hook>, Then) override { return false; }
    };
    connection(1, 3);
    device(1, 3, 1);
    app.writeConfigString("/Events/onClientBeforeBind.hub1", "h");
    app.writeConfigString("/Events/onClientBeforeUnbind.hub1", "u");
    app.clientHooks = std::make_unique<NoRoom>();
    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_TRUE(rec->of(EVT_PERFORM_USE_DEVICE).empty());
    EXPECT_TRUE(log.has(wxLOG_Warning, "Client hooks busy: use of device 3 on connection 1 not requested"));
    postAddress(EVT_STOP_USING_DEVICE, 3, 1);
    EXPECT_EQ(rec->addresses(EVT_PERFORM_STOP_USING_DEVICE), (std::vector<Device>{{3, 1}}));

    app.clientHooks = std::make_unique<RecordingHooks>(hooks);
    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_EQ(rec->addresses(EVT_PERFORM_USE_DEVICE), (std::vector<Device>{{3, 1}}));
    EXPECT_EQ(hooks, std::vector<wxString>{"/Events/onClientBeforeBind.hub1=h"});
}

// A use whose bridge cannot start (no thread to be had) is not requested, and the command
// that waits for it learns at once that the device was not attached; the next use, with
// threads back, starts the bridge and is requested.
TEST_F(DeviceUseFixture, UseWithoutABridgeFailsItsWaiterAtOnce)
{
    connection(1, 3);
    device(1, 3, 1);
    std::vector<std::unique_ptr<wxThreadEvent>> attachResults;
    struct Watch : wxEvtHandler {
        explicit Watch(std::vector<std::unique_ptr<wxThreadEvent>>& out) : out(out) {}
        void onEvent(wxThreadEvent& ev)
        {
            out.emplace_back(static_cast<wxThreadEvent*>(ev.Clone()));
            ev.Skip();
        }
        std::vector<std::unique_ptr<wxThreadEvent>>& out;
    } watch(attachResults);
    wxTheApp->Bind(wxEVT_THREAD, &Watch::onEvent, &watch, EVT_ATTACH_RESULT);
    app.clientDriver.publish(nullptr);
    ThreadStart::failNext(1);
    postAddress(EVT_USE_DEVICE, 3, 1);
    ThreadStart::failNext(0);
    dispatch();
    EXPECT_EQ(app.clientDriver.current(), nullptr);
    EXPECT_TRUE(rec->of(EVT_PERFORM_USE_DEVICE).empty());
    ASSERT_EQ(attachResults.size(), 1u);
    BindAckEvent result;
    ASSERT_TRUE(EventBus::payload(*attachResults[0], result));
    EXPECT_EQ(result.address, 3u);
    EXPECT_EQ(result.connectionId, 1);
    EXPECT_NE(result.result, BindFailurePolicy::Bound);

    postAddress(EVT_USE_DEVICE, 3, 1);
    EXPECT_NE(app.clientDriver.current(), nullptr);
    EXPECT_EQ(rec->addresses(EVT_PERFORM_USE_DEVICE), (std::vector<Device>{{3, 1}}));
    wxTheApp->Unbind(wxEVT_THREAD, &Watch::onEvent, &watch, EVT_ATTACH_RESULT);
    delete app.clientDriver.current();
    app.clientDriver.publish(nullptr);
}

TEST_F(DeviceUseFixture, UseOfUnlistedDeviceOrConnectionPostsNothing)
{
    connection(1, 3);
    postAddress(EVT_USE_DEVICE, 3, 1);  // connection listed, record not arrived
    postAddress(EVT_USE_DEVICE, 3, 2);  // connection not listed
    EXPECT_TRUE(rec->of(EVT_PERFORM_USE_DEVICE).empty());
}

TEST_F(DeviceUseFixture, StopOwnDeviceSwitchesRulesOffAndRunsFirstHook)
{
    connection(1, 3);
    device(1, 7, 3, true, "Disk", 5, 16);
    app.writeConfigString("/AutoShare/All", "1");
    app.writeConfigString("/AutoShare/hub1", "1");
    app.writeConfigString("/AutoShare/hub1.16.5", "yes");
    app.writeConfigString("/AutoShare/hub1.7", "1");
    app.writeConfigString("/Events/onClientBeforeUnbind.0005.0010", "kind");
    app.writeConfigString("/Events/onClientBeforeUnbind.hub1", "server");

    postAddress(EVT_STOP_USING_DEVICE, 7, 1);
    EXPECT_EQ(setting("/AutoShare/All"), "0");
    EXPECT_EQ(setting("/AutoShare/hub1"), "0");
    EXPECT_EQ(setting("/AutoShare/hub1.16.5"), "yes");
    EXPECT_EQ(setting("/AutoShare/hub1.7"), "0");
    EXPECT_EQ(setting("/AutoShare/hub1.16.5.7"), "<absent>");
    EXPECT_EQ(hooks, std::vector<wxString>{"/Events/onClientBeforeUnbind.0005.0010=kind"});
    EXPECT_EQ(rec->addresses(EVT_PERFORM_STOP_USING_DEVICE), (std::vector<Device>{{7, 1}}));
}

TEST_F(DeviceUseFixture, StopOthersDeviceOnlyInAdminOrDaemonMode)
{
    connection(1, 3);
    device(1, 7, 3, false);
    app.writeConfigString("/AutoShare/All", "1");
    app.writeConfigString("/Events/onClientBeforeUnbind.hub1", "server");

    postAddress(EVT_STOP_USING_DEVICE, 7, 1);
    postAddress(EVT_STOP_USING_DEVICE, 8, 1);
    EXPECT_TRUE(rec->of(EVT_PERFORM_STOP_USING_DEVICE).empty());
    EXPECT_TRUE(hooks.empty());

    app.adminMode = true;
    postAddress(EVT_STOP_USING_DEVICE, 7, 1);
    EXPECT_EQ(hooks, std::vector<wxString>{"/Events/onClientBeforeUnbind.hub1=server"});
    EXPECT_EQ(setting("/AutoShare/All"), "1");
    postAddress(EVT_STOP_USING_DEVICE, 8, 1);  // unlisted: request without hook
    EXPECT_EQ(hooks.size(), 1u);
    app.adminMode = false;
    app.daemonMode = true;
    postAddress(EVT_STOP_USING_DEVICE, 9, 2);
    EXPECT_EQ(rec->addresses(EVT_PERFORM_STOP_USING_DEVICE), (std::vector<Device>{{7, 1}, {8, 1}, {9, 2}}));
}

TEST_F(DeviceUseFixture, StopAllLocalTakesPresentDevicesBoundHere)
{
    connection(1, 3);
    device(1, 1, 3);         // in use here
    device(1, 2, 3, false);  // in use elsewhere
    device(1, 3, 2);         // matches, but not present
    device(1, 4, 1);         // present, free, identities equal: counted as bound here
    EventBus::post(EVT_STOP_USING_ALL_LOCAL);
    dispatch();
    auto got = rec->addresses(EVT_PERFORM_STOP_USING_DEVICE);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<Device>{{1, 1}, {4, 1}}));
    EXPECT_TRUE(hooks.empty());
}

TEST_F(DeviceUseFixture, StopAllSelectsServersByHostAndPort)
{
    connection(1, 3, "a", "h1", 17602);
    connection(2, 3, "b", "h1", 17603);
    connection(3, 3, "c", "[::1]", 17602);
    device(1, 11, 1);
    device(2, 21, 3, false);
    device(2, 22, 0);  // never stored
    device(3, 31, 1);
    struct Case {
        const char* text;
        std::vector<Device> stopped;
    } cases[] = {
        {"", {{11, 1}, {21, 2}, {31, 3}}},
        {"h1", {{11, 1}, {21, 2}}},
        {"h1:17603", {{21, 2}}},
        {"h1:", {}},
        {"h1:17603x", {}},
        {"H1", {}},
        {"[::1]:17602", {{31, 3}}},
        {"::1", {}},
        {"abcdefghij-klmnopqrstu", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rec->events.clear();
        StringPayload p;
        p.string = c.text;
        EventBus::postPayload(EVT_STOP_USING_ALL, p);
        dispatch();
        auto got = rec->addresses(EVT_PERFORM_STOP_USING_DEVICE);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.stopped);
    }
}

TEST_F(DeviceUseFixture, DeferredUsesWaitForTheNextFreeReport)
{
    connection(1, 3);
    device(1, 7, 3, false);
    postAddress(EVT_DEFER_USE, 7, 1);
    postAddress(EVT_DEFER_USE, 7, 1);
    postAddress(EVT_DEFER_USE, 7, 1);
    EXPECT_EQ(app.pendingUses.size(), 3u);

    device(1, 7, 3, false);  // still in use: one element dropped, no use
    EXPECT_EQ(app.pendingUses.size(), 2u);
    EXPECT_TRUE(rec->of(EVT_USE_DEVICE).empty());
    device(1, 7, 1);  // free, no rule: one use
    EXPECT_EQ(app.pendingUses.size(), 1u);
    EXPECT_EQ(rec->addresses(EVT_USE_DEVICE), (std::vector<Device>{{7, 1}}));
    device(1, 7, 1);
    EXPECT_TRUE(app.pendingUses.empty());
    EXPECT_EQ(rec->of(EVT_USE_DEVICE).size(), 2u);
}

// A stop is the last word: every deferred use of the device ends with it, in every mode,
// whether this client had the device meanwhile or its use only waited; the deferred uses
// of other devices stay.
TEST_F(DeviceUseFixture, StopEndsEveryDeferredUseOfTheDevice)
{
    connection(1, 3);
    auto pending = [&] {
        std::vector<Device> out;
        for (const QualifiedAddressPayload& p : app.pendingUses)
            out.emplace_back(p.address, p.connectionId);
        return out;
    };
    struct Case {
        const char* name;
        bool admin, daemon;
        bool usedMeanwhile;  // freed once: the first deferred use is made and bound
    } cases[] = {
        {"used meanwhile", false, false, true},
        {"only waited", false, false, false},
        {"administrator, used meanwhile", true, false, true},
        {"administrator, only waited", true, false, false},
        {"daemon, only waited", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.adminMode = c.admin;
        app.daemonMode = c.daemon;
        rec->events.clear();
        app.pendingUses.clear();
        device(1, 7, 3, false);  // another client holds it
        for (int i = 0; i < 3; ++i)
            postAddress(EVT_DEFER_USE, 7, 1);
        postAddress(EVT_DEFER_USE, 8, 1);
        size_t uses = 0;
        if (c.usedMeanwhile) {
            device(1, 7, 1);  // free: one deferred use is made
            bindAck(7, 1, 0);
            device(1, 7, 3);  // in use here: one more element goes, one is left
            uses = 1;
            ASSERT_EQ(pending(), (std::vector<Device>{{7, 1}, {8, 1}}));
        }
        postAddress(EVT_STOP_USING_DEVICE, 7, 1);
        EXPECT_EQ(pending(), (std::vector<Device>{{8, 1}}));
        device(1, 7, 1);  // freed: not taken back
        EXPECT_EQ(rec->of(EVT_USE_DEVICE).size(), uses);
    }
}

// A use stopped while its bind is on its way: the server's answer that it has to wait
// is not kept. A new request after the stop wants the use again, also one folded into
// the bind on its way.
TEST_F(DeviceUseFixture, DeferralOfAUseStoppedOnItsWayIsNotKept)
{
    connection(1, 3);
    device(1, 7, 3, false);
    postAddress(EVT_USE_DEVICE, 7, 1);
    postAddress(EVT_STOP_USING_DEVICE, 7, 1);
    postAddress(EVT_DEFER_USE, 7, 1);
    EXPECT_TRUE(app.pendingUses.empty());

    postAddress(EVT_USE_DEVICE, 7, 1);
    postAddress(EVT_STOP_USING_DEVICE, 7, 1);
    postAddress(EVT_USE_DEVICE, 7, 1);  // folded into the bind on its way
    postAddress(EVT_DEFER_USE, 7, 1);
    EXPECT_EQ(app.pendingUses.size(), 1u);
    EXPECT_EQ(rec->of(EVT_PERFORM_USE_DEVICE).size(), 2u);

    // Any answer to the bind ends the mark: a later deferral of a new use is kept.
    device(1, 8, 3, false);
    postAddress(EVT_USE_DEVICE, 8, 1);
    postAddress(EVT_STOP_USING_DEVICE, 8, 1);
    bindAck(8, 1, 4);
    postAddress(EVT_DEFER_USE, 8, 1);
    EXPECT_EQ(app.pendingUses.size(), 2u);
}

// STOP USING ALL ends the waiting uses on the servers it selects, STOP USING ALL LOCAL
// every waiting use of this client.
TEST_F(DeviceUseFixture, StopAllEndsTheWaitingUsesOfItsServers)
{
    connection(1, 3, "a", "h1", 17602);
    connection(2, 3, "b", "h2", 17602);
    device(1, 11, 3, false);
    device(2, 21, 3, false);
    postAddress(EVT_DEFER_USE, 11, 1);
    postAddress(EVT_DEFER_USE, 12, 1);  // not reported yet
    postAddress(EVT_DEFER_USE, 21, 2);
    StringPayload p;
    p.string = "h1";
    EventBus::postPayload(EVT_STOP_USING_ALL, p);
    dispatch();
    ASSERT_EQ(app.pendingUses.size(), 1u);
    EXPECT_EQ(app.pendingUses.front().connectionId, 2);
    EventBus::post(EVT_STOP_USING_ALL_LOCAL);
    dispatch();
    EXPECT_TRUE(app.pendingUses.empty());
    device(1, 11, 1);
    device(2, 21, 1);
    EXPECT_TRUE(rec->of(EVT_USE_DEVICE).empty());
}

TEST_F(DeviceUseFixture, FreeDeviceUnderRuleIsUsedAndPendingElementStays)
{
    connection(1, 3);
    app.writeConfigString("/AutoShare/hub1", "1");
    postAddress(EVT_DEFER_USE, 7, 1);
    device(1, 7, 1);
    EXPECT_EQ(rec->addresses(EVT_USE_DEVICE), (std::vector<Device>{{7, 1}}));
    EXPECT_EQ(app.pendingUses.size(), 1u);
}

// ---- bind results --------------------------------------------------------------------------

TEST_F(DeviceUseFixture, ServerErrorUnderRuleRetriesAfterTheDelay)
{
    connection(1, 3);
    device(1, 7, 3);
    app.writeConfigString("/AutoShare/hub1", "1");
    app.writeConfigString("/General/RetryAutoUseDelaySec", "0");  // counts as 2
    auto start = std::chrono::steady_clock::now();
    bindAck(7, 1, 1);
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(log.has(wxLOG_Message, "Retrying to use device at address 7 on server hub1 (h1:17602), the previous "
                                       "bind failed with an error (see server log)"));
    ASSERT_TRUE(waitFor(EVT_USE_DEVICE, std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(rec->addresses(EVT_USE_DEVICE), (std::vector<Device>{{7, 1}}));
    EXPECT_EQ(setting("/AutoShare/hub1"), "1");
}

TEST_F(DeviceUseFixture, ServerErrorWithoutRuleShowsTheErrorBoxOnce)
{
    connection(1, 3);
    device(1, 7, 3);
    bindAck(7, 1, 1);
    // The text whole, with no empty line after it.
    EXPECT_EQ(boxes(), (std::vector<wxString>{"There was a error using this device."}));
    // The same box again (address 0 brings it whatever the result) within the interval
    // is only counted: a server may send failures without end.
    bindAck(0, 1, 4);
    bindAck(7, 1, 1);
    EXPECT_EQ(boxes().size(), 1u);
}

TEST_F(DeviceUseFixture, RefusalUnderAllRuleKeepsWideRulesAndLogs)
{
    connection(1, 3, "hub1", "h1");
    device(1, 7, 3, true, "Scanner %s", 5, 16);
    app.writeConfigString("/AutoShare/All", "1");
    app.writeConfigString("/AutoShare/hub1", "maybe");
    bindAck(7, 1, 4);
    EXPECT_EQ(setting("/AutoShare/hub1.16.5.7"), "0");
    EXPECT_EQ(setting("/AutoShare/hub1.16.5"), "0");
    EXPECT_EQ(setting("/AutoShare/hub1.7"), "0");
    EXPECT_EQ(setting("/AutoShare/All"), "1");
    EXPECT_EQ(setting("/AutoShare/hub1"), "maybe");
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(log.has(wxLOG_Message,
                        "Note, you are auto-using hub 'h1' but you are not authorized to use attached device "
                        "'Scanner %s'"));
}

TEST_F(DeviceUseFixture, RefusalUnderDeviceRuleShowsNotAuthorized)
{
    connection(1, 3);
    device(1, 7, 3, true, "Disk", 5, 16);
    app.writeConfigString("/AutoShare/hub1.16.5", "1");
    bindAck(7, 1, 4);
    EXPECT_EQ(setting("/AutoShare/hub1.16.5"), "0");
    EXPECT_EQ(boxes(), std::vector<wxString>{"You are not authorized to access this device."});
}

TEST_F(DeviceUseFixture, PasswordNeededWithoutSavedOneSwitchesEveryRuleOff)
{
    connection(1, 3);
    device(1, 7, 3, true, "Disk", 5, 16);
    app.writeConfigString("/AutoShare/hub1", "1");
    bindAck(7, 1, 6);
    for (const char* key : {"/AutoShare/All", "/AutoShare/hub1", "/AutoShare/hub1.16.5.7", "/AutoShare/hub1.16.5",
                            "/AutoShare/hub1.7"})
        EXPECT_EQ(setting(key), "0") << key;
    auto requests = rec->of(EVT_REQUEST_DEVICE_PASSWORD);
    ASSERT_EQ(requests.size(), 1u);
    RequestDevicePasswordPayload r;
    ASSERT_TRUE(EventBus::payload(*requests[0], r));
    EXPECT_EQ(r.address, 7u);
    EXPECT_EQ(r.connectionId, 1);
    EXPECT_FALSE(r.passwordWasWrong);
}

TEST_F(DeviceUseFixture, KeepAutoUseRetriesPasswordFailuresWithoutAsking)
{
    connection(1, 3);
    device(1, 7, 3);
    app.writeConfigString("/AutoShare/hub1", "1");
    app.writeConfigBool("/General/KeepAutoUse", true);
    bindAck(7, 1, 6);
    EXPECT_TRUE(rec->of(EVT_REQUEST_DEVICE_PASSWORD).empty());
    EXPECT_EQ(setting("/AutoShare/hub1"), "1");
    EXPECT_TRUE(log.has(wxLOG_Message, "(User/Pass failed) Retrying to use device at address 7 on server hub1 "
                                       "(h1:17602), the previous bind failed with an error (see server log)"));
    ASSERT_TRUE(waitFor(EVT_USE_DEVICE, std::chrono::seconds(20)));
}

// A store that checks, on every lookup, that the handler still holds the data lock.
class LockCheckingStore : public DevicePasswordStore {
public:
    explicit LockCheckingStore(wxMutex& m) : mutex(m) {}
    wxString find(const wxString& key) override
    {
        ++lookups;
        if (mutex.TryLock() == wxMUTEX_NO_ERROR) {
            mutex.Unlock();
            ++unlockedLookups;
        }
        return DevicePasswordStore::find(key);
    }
    int lookups = 0;
    int unlockedLookups = 0;

private:
    wxMutex& mutex;
};

TEST_F(DeviceUseFixture, SavedPasswordIsSentOnceThenAskedFor)
{
    auto* store = new LockCheckingStore(app.dataMutex);
    app.passwordStore.reset(store);
    store->add("hub1.7", "secret");
    connection(1, 3);
    device(1, 7, 3);

    bindAck(7, 1, 6);
    auto sent = rec->of(EVT_USE_DEVICE_WITH_PASSWORD);
    ASSERT_EQ(sent.size(), 1u);
    AddressConnIdStringPayload p;
    ASSERT_TRUE(EventBus::payload(*sent[0], p));
    EXPECT_EQ(p.string, "secret");
    EXPECT_TRUE(log.has(wxLOG_Message, "Sending presaved password for device 7 on connection 1"));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;

    // the server answers the password bind with "needed" again: no second copy
    bindAck(7, 1, 6);
    EXPECT_EQ(rec->of(EVT_USE_DEVICE_WITH_PASSWORD).size(), 1u);
    ASSERT_EQ(rec->of(EVT_REQUEST_DEVICE_PASSWORD).size(), 1u);

    // a later attempt may send it again; refused, it brings a request marked wrong
    bindAck(7, 1, 7);
    EXPECT_EQ(rec->of(EVT_USE_DEVICE_WITH_PASSWORD).size(), 2u);
    bindAck(7, 1, 7);
    auto requests = rec->of(EVT_REQUEST_DEVICE_PASSWORD);
    ASSERT_EQ(requests.size(), 2u);
    RequestDevicePasswordPayload r;
    ASSERT_TRUE(EventBus::payload(*requests[1], r));
    EXPECT_TRUE(r.passwordWasWrong);

    // every lookup ran inside the handler's own lock, never beside it
    EXPECT_EQ(store->lookups, 4);
    EXPECT_EQ(store->unlockedLookups, 0);
    EXPECT_EQ(app.dataMutex.TryLock(), wxMUTEX_NO_ERROR);
    app.dataMutex.Unlock();
}

TEST_F(DeviceUseFixture, SuccessRunsFirstAfterBindHookAndSavesRememberedPassword)
{
    connection(1, 3);
    device(1, 7, 3);
    app.writeConfigString("/Events/onClientAfterBind.1a2b.00ff.7.hub1", "full");
    app.writeConfigString("/Events/onClientAfterBind.hub1", "server");
    app.devicePasswords.push_back({7, 1, "pw7"});
    app.devicePasswords.push_back({8, 1, "pw8"});
    app.presavedPasswordSent.insert((uint64_t(1) << 32) | 7);

    bindAck(7, 1, 0);
    EXPECT_EQ(hooks, std::vector<wxString>{"/Events/onClientAfterBind.1a2b.00ff.7.hub1=full"});
    EXPECT_EQ(app.passwordStore->find("hub1.7"), "pw7");
    ASSERT_EQ(app.devicePasswords.size(), 1u);
    EXPECT_EQ(app.devicePasswords.front().address, 8u);
    EXPECT_TRUE(app.presavedPasswordSent.empty());

    bindAck(0, 1, 0);  // address 0: nothing at all
    EXPECT_EQ(hooks.size(), 1u);
}

TEST_F(DeviceUseFixture, RememberedPasswordOfVanishedServerIsDropped)
{
    app.devicePasswords.push_back({7, 9, "pw"});
    bindAck(7, 9, 0);
    EXPECT_TRUE(app.devicePasswords.empty());
    EXPECT_EQ(app.passwordStore->find(".7"), "");
    EXPECT_EQ(app.getPresavedPassword(7, 9), "");
}

// ---- unbind results ------------------------------------------------------------------------

TEST_F(DeviceUseFixture, KickedOffOwnDeviceIsRememberedAndHookRuns)
{
    connection(1, 3);
    device(1, 7, 3, true, "Disk");
    device(1, 8, 3, false, "Other");
    app.writeConfigString("/Events/onClientAfterUnbind.hub1", "after");

    unbindAck(7, 1, 2);
    EXPECT_TRUE(log.has(wxLOG_Message, "You were just kicked off 'Disk'"));
    ASSERT_EQ(app.kickedOffDevices.size(), 1u);
    EXPECT_EQ(app.kickedOffDevices.front().address, 7u);

    unbindAck(8, 1, 2);  // another client's device: hook only
    EXPECT_FALSE(log.has(wxLOG_Message, "You were just kicked off 'Other'"));
    EXPECT_EQ(app.kickedOffDevices.size(), 1u);
    EXPECT_EQ(hooks.size(), 2u);

    unbindAck(9, 1, 2);  // unlisted: nothing
    EXPECT_EQ(hooks.size(), 2u);
}

TEST_F(DeviceUseFixture, KickedOffDeviceUnderRuleComesBackAfterThreeSeconds)
{
    connection(1, 3);
    device(1, 7, 3);
    app.writeConfigString("/AutoShare/All", "1");
    unbindAck(7, 1, 2);
    auto start = std::chrono::steady_clock::now();
    device(1, 7, 1);
    EXPECT_TRUE(rec->of(EVT_USE_DEVICE).empty());
    EXPECT_TRUE(app.kickedOffDevices.empty());
    ASSERT_TRUE(waitFor(EVT_USE_DEVICE, std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    rec->events.clear();
    device(1, 7, 1);  // the next free report uses at once
    EXPECT_EQ(rec->of(EVT_USE_DEVICE).size(), 1u);
}

// Server texts that would rewrite other settings stay inside their own key.
TEST_F(DeviceUseFixture, HostileServerNameCannotRewriteOtherSettings)
{
    app.writeConfigBool("/General/AdminMode", false);
    connection(1, 3, "../General");
    device(1, 7, 3);
    app.writeConfigString("/AutoShare/%2E%2E%2FGeneral", "1");
    bindAck(7, 1, 6);  // switches the server and device rules off
    EXPECT_EQ(setting("/AutoShare/%2E%2E%2FGeneral"), "0");
    EXPECT_FALSE(app.getConfigBool("/General/AdminMode", false));
    wxString v;
    EXPECT_FALSE(app.readConfigString("/General.16.5.7", v));
    EXPECT_FALSE(app.readConfigString("/General/..", v));
}
