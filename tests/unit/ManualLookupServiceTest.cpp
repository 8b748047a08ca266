// The manual server list: entry parsing and TLS ports as tables, the offers one lookup
// makes, add and remove through the bus, control by service name, the delayed first
// lookup, and the port-range mend.
#include "AppFixture.h"
#include "LogCapture.h"

#include "app/EventBus.h"
#include "connection/TCPTransport.h"
#include "lookup/ManualLookupService.h"
#include "records/HostPortPayload.h"
#include "records/LookupStateChangePayload.h"
#include "records/LookupStateControlEvent.h"

#include <memory>

namespace {

// Takes every offered server (and its transport) while in scope.
class OfferRecorder {
public:
    // One offer as seen by the recorder; the fields are copied out of the transport because the
    // transport is deleted as soon as the handler returns.
    struct Offer {
        wxString host;
        int port;
        bool ssl;
        wxString name;
    };
    // Binds on the application object for EVT_SERVER_FOUND only. Offers reach the recorder only
    // when pending events are processed, and the destructor unbinds so that no later event calls
    // into a destroyed recorder.
    OfferRecorder() { wxTheApp->Bind(wxEVT_THREAD, &OfferRecorder::onFound, this, EVT_SERVER_FOUND); }
    ~OfferRecorder() { wxTheApp->Unbind(wxEVT_THREAD, &OfferRecorder::onFound, this, EVT_SERVER_FOUND); }
    std::vector<Offer> offers;

private:
    void onFound(wxThreadEvent& ev)
    {
        // The payload hands its transport over through take(); holding it in a unique_ptr frees it
        // once host, port and ssl have been copied.
        LookupStateChangePayload p = ev.GetPayload<LookupStateChangePayload>();
        std::unique_ptr<Transport> t(p.take());
        offers.push_back({t->host, t->port, t->ssl, p.foundName});
    }
};

class ManualLookup : public AppFixture {
protected:
    // The handlers are unbound before the service is destroyed so that no event is delivered to it
    // mid-destruction. The creation time is then passed to letDelayedLookupPass, which ties that
    // wait to when the delayed first lookup was scheduled.
    void TearDown() override
    {
        if (service) {
            service->unbindHandlers();
            service.reset();
            letDelayedLookupPass(created);
        }
        AppFixture::TearDown();
    }
    // Tests write their config and build their recorder before calling this; the creation time is
    // kept for TearDown.
    void create()
    {
        created = std::chrono::steady_clock::now();
        service = std::make_unique<ManualLookupService>(&app);
    }
    // Processing pending events right after posting means the service's handler, and any offer it
    // makes, have run by the time post returns.
    void post(int id, const wxString& host, int port)
    {
        HostPortPayload p;
        p.host = host;
        p.port = port;
        EventBus::postPayload(id, p);
        wxTheApp->ProcessPendingEvents();
    }
    // Returns the stored list as it stands, or "" when the key is absent.
    wxString list() { return app.getConfigString("/Settings/ManualHubs", ""); }

    std::unique_ptr<ManualLookupService> service;
    std::chrono::steady_clock::time_point created;
};

}  // namespace

// The host is everything before the last colon, so a bracketed IPv6 host keeps its colons, and a
// leading space stays in the host. The port takes a leading space or plus sign but not a trailing
// space. PortOutOfRange still returns host and port, so 0, -1 and 65536 are checked as parsed.
TEST(ManualLookupEntries, ParseTable)
{
    using R = ManualLookupService::EntryResult;
    struct Case {
        const char* entry;
        R result;
        const char* host;
        long port;
    } cases[] = {
        {"10.0.0.5:17602", R::Ok, "10.0.0.5", 17602},
        {"[fe80::1]:17602", R::Ok, "[fe80::1]", 17602},
        {"myhub.local:1", R::Ok, "myhub.local", 1},
        {":17602", R::Ok, "", 17602},
        {" h:17602", R::Ok, " h", 17602},
        {"h: 17602", R::Ok, "h", 17602},
        {"h:+5", R::Ok, "h", 5},
        {"", R::Skip, "", 0},
        {"nocolon", R::Skip, "", 0},
        {"h:", R::Skip, "", 0},
        {"h:abc", R::Skip, "", 0},
        {"h:17602 ", R::Skip, "", 0},
        {"h:0", R::PortOutOfRange, "h", 0},
        {"h:65536", R::PortOutOfRange, "h", 65536},
        {"h:-1", R::PortOutOfRange, "h", -1},
        {"h:65535", R::Ok, "h", 65535},
        {"abcdefghij-klmnopqrstu", R::Skip, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        wxString host;
        long port = 0;
        // ASSERT stops the test at the first wrong result, since host and port mean nothing once
        // that is wrong.
        ASSERT_EQ(ManualLookupService::parseEntry(c.entry, host, port), c.result);
        if (c.result != R::Skip) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

// Items are split at commas, and a space after a comma is allowed while one before it is not:
// "17601 ,7575" matches 7575 but not 17601. Empty items are passed over, and an empty list matches
// nothing.
TEST(ManualLookupEntries, SecurePortTable)
{
    struct Case {
        long port;
        const char* list;
        bool secure;
    } cases[] = {
        {17601, "17601", true},
        {7575, "17601, 7575", true},
        {17601, "17601 ,7575", false},
        {7575, "17601 ,7575", true},
        {17602, "17601", false},
        {17601, "", false},
        {17601, ",,17601", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + std::to_string(c.port));
        EXPECT_EQ(ManualLookupService::isPortInList(c.port, c.list), c.secure);
    }
}

// Of the eight items, the empty one, "nocolon" and "h:abc" are dropped silently. The two
// out-of-range ports are dropped with a warning. The three good entries are offered in list order,
// and ssl is set only when the port is in /General/SSLPort.
TEST_F(ManualLookup, OneLookupOffersEveryGoodEntryAndLogsBadPorts)
{
    app.writeConfigString("/Settings/ManualHubs",
                          "10.0.0.5:17602,10.0.0.6:17601,,nocolon,h:abc,[fe80::1]:17602,h:0,h:70000");
    app.writeConfigString("/General/SSLPort", "17601");
    LogCapture log;
    OfferRecorder rec;
    create();
    service->lookupManualHubs();
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(rec.offers.size(), 3u);
    EXPECT_EQ(rec.offers[0].host, "10.0.0.5");
    EXPECT_EQ(rec.offers[0].port, 17602);
    EXPECT_FALSE(rec.offers[0].ssl);
    EXPECT_EQ(rec.offers[0].name, "10.0.0.5:17602");
    EXPECT_EQ(rec.offers[1].host, "10.0.0.6");
    EXPECT_TRUE(rec.offers[1].ssl);
    EXPECT_EQ(rec.offers[2].host, "[fe80::1]");
    EXPECT_EQ(rec.offers[2].port, 17602);
    EXPECT_TRUE(log.has(wxLOG_Warning, "Manual server h:0 skipped: port 0 is outside 1-65535"));
    EXPECT_TRUE(log.has(wxLOG_Warning, "Manual server h:70000 skipped: port 70000 is outside 1-65535"));
}

TEST_F(ManualLookup, TwoCommasOfferNothing)
{
    app.writeConfigString("/Settings/ManualHubs", ",,");
    OfferRecorder rec;
    create();
    service->lookupManualHubs();
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(rec.offers.empty());
}

// The entry is stored in lower case, while the offer keeps the host as given. A repeat that
// matches after lower-casing is neither stored nor offered. The same host with a new port is
// appended. An out-of-range port or an empty host stores nothing and offers nothing.
TEST_F(ManualLookup, AddStoresLowerCaseOnceAndOffersTheGivenHost)
{
    OfferRecorder rec;
    create();
    post(EVT_MANUAL_HUB_ADD, "MyHub", 17602);
    EXPECT_EQ(list(), "myhub:17602");
    ASSERT_EQ(rec.offers.size(), 1u);
    EXPECT_EQ(rec.offers[0].host, "MyHub");
    EXPECT_EQ(rec.offers[0].name, "myhub:17602");

    post(EVT_MANUAL_HUB_ADD, "myhub", 17602);  // the same entry again
    EXPECT_EQ(list(), "myhub:17602");
    EXPECT_EQ(rec.offers.size(), 1u);

    post(EVT_MANUAL_HUB_ADD, "myhub", 1);
    EXPECT_EQ(list(), "myhub:17602,myhub:1");
    EXPECT_EQ(rec.offers.size(), 2u);

    post(EVT_MANUAL_HUB_ADD, "myhub", 70000);  // refused, nothing stored
    EXPECT_EQ(list(), "myhub:17602,myhub:1");
    EXPECT_EQ(rec.offers.size(), 2u);

    post(EVT_MANUAL_HUB_ADD, "", 17602);  // no host: nothing to look up, ever
    EXPECT_EQ(list(), "myhub:17602,myhub:1");
    EXPECT_EQ(rec.offers.size(), 2u);
}

// The host matches case-insensitively and the port must match too, so "h:1" leaves "hh:1" alone.
// Every copy is removed, and empty items stay in place, as "a:1,,b:2" becoming ",b:2" shows.
TEST_F(ManualLookup, RemoveTakesWholeEntriesOnly)
{
    // One service serves every case, because the list is rewritten in config before each remove.
    create();
    struct Case {
        const char* before;
        const char* host;
        int port;
        const char* after;
    } cases[] = {
        {"h:17602,h:1", "h", 1, "h:17602"},
        {"h:17602,h:1", "H", 17602, "h:1"},
        {"h:17602,h:1,h:17602", "h", 17602, "h:1"},
        {"hh:1,h:10", "h", 1, "hh:1,h:10"},
        {"a:1,,b:2", "z", 9, "a:1,,b:2"},
        {"a:1,,b:2", "a", 1, ",b:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        app.writeConfigString("/Settings/ManualHubs", c.before);
        post(EVT_MANUAL_HUB_REMOVE, c.host, c.port);
        EXPECT_EQ(list(), c.after);
    }
}

TEST_F(ManualLookup, ControlByExactNameOnly)
{
    app.writeConfigString("/Settings/ManualHubs", "h:5");
    OfferRecorder rec;
    create();
    struct Case {
        const char* name;
        int action;
        size_t offers;
    } cases[] = {{"Manual", 2, 1}, {"manual", 2, 0}, {"", 0, 1}, {"", 1, 0}, {"", 3, 0}, {"Bonjour", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.action));
        // Cleared per case so that each count belongs to one control event.
        rec.offers.clear();
        LookupStateControlEvent control;
        control.serviceName = c.name;
        control.action = c.action;
        EventBus::postPayload(EVT_LOOKUP_CONTROL, control);
        wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(rec.offers.size(), c.offers);
    }
}

// No lookup is called here. The offer comes from the service's own delayed first lookup, and the
// time is measured from just before creation.
TEST_F(ManualLookup, FirstLookupComesAboutOneSecondAfterCreation)
{
    app.writeConfigString("/Settings/ManualHubs", "h:5");
    OfferRecorder rec;
    const auto t0 = std::chrono::steady_clock::now();
    create();
    // Waits with a limit of 10 in pumpUntil's units.
    ASSERT_TRUE(pumpUntil([&] { return !rec.offers.empty(); }, 10));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 0.95);
    EXPECT_EQ(rec.offers[0].name, "h:5");
}
