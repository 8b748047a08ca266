/*
 * Keeps the live connections in a map keyed by a nonzero 16-bit id, guarded by `mutex`, and owns
 * the lookup services that find servers. A found transport reaches the main thread as
 * EVT_SERVER_FOUND and becomes a Connection unless it repeats one already held; that connection's
 * closed-state event removes and deletes it. Per-device threads send through sendMsgToConnection.
 * Exit runs as a chain of events: EVT_SHUTDOWN_CONNECTIONS starts a thread that stops refresh,
 * asks every search and connection to stop, and waits a bounded time for the map to empty;
 * EVT_CONNECTIONS_CLOSED then unbinds, deletes the services and posts EVT_APP_EXIT.
 */
#include "connection/ConnectionManager.h"
#include "app/ThreadLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/ExitWatchdog.h"
#include "app/LocalApplication.h"
#include "app/ThreadStart.h"
#include "connection/Connection.h"
#include "connection/Transport.h"
#include "lookup/LiteLookupService.h"
#include "lookup/ManualLookupService.h"
#include "lookup/ReverseLookupService.h"
#include "lookup/SSLReverseLookupService.h"
#include "records/ConnectionEvent.h"
#include "records/HostPortPayload.h"
#include "records/LookupStateChangePayload.h"
#include "records/LookupStateControlEvent.h"

#include <wx/app.h>
#include <wx/log.h>

#include <climits>

namespace {
// The refresh thread waits in half-second steps, so a period of N seconds is 2*N steps and a stop
// is seen within 500 ms.
const auto kRefreshStep = std::chrono::milliseconds(500);
const auto kShutdownPoll = std::chrono::milliseconds(300);
const long kDefaultRefreshPeriod = 30;
}

ConnectionManager::ConnectionManager(LocalApplication* app, const ClientDriverSlot* driver)
    : driverRef(driver), application(app), bus(app->app)
{
    const wxString caFile = application->getConfigString("/General/SSLCAFile", "");
    if (!caFile.empty())
        zkLogMessage("%s", "Using SSL CA File " + caFile);
    bindHandlers(true);
    // The searches start themselves when "/General/AutoFind" is on.
    lookupServices.push_back(new LiteLookupService(application, "Bonjour", "Bonjour", "_zkusb._tcp"));
    lookupServices.push_back(new LiteLookupService(application, "Bonjour SSL", "Bonjour SSL", "_ssl_zkusb._tcp"));
    ManualLookupService* manual = new ManualLookupService(application);
    // A failure to start here also keeps the refresh thread from being started below.
    startFailureText = manual->startFailure();
    lookupServices.push_back(manual);
    // One bound on waiting connections for both listeners together.
    const std::shared_ptr<PeerGate> gate = PeerGate::create();
    ReverseLookupService* reverse = new ReverseLookupService(application);
    reverse->shareGate(gate);
    lookupServices.push_back(reverse);
    if (application->getConfigBool("/General/ReverseLookup", false))
        reverse->start();
    ReverseLookupService* sslReverse = new SSLReverseLookupService(application);
    sslReverse->shareGate(gate);
    lookupServices.push_back(sslReverse);
    if (application->getConfigBool("/General/SSLReverseLookup", false))
        sslReverse->start();
    std::string failure;
    // Refresh runs only when the manual service started without failure.
    if (startFailureText.empty() && !ThreadStart::start(autoRefreshThread, [this] { autoRefreshThreadRoutine(); }, &failure)) {
        startFailureText = wxString::Format("Could not start the lookup refresh: no thread could be made (%s)", failure);
        zkLogError("%s", startFailureText);
    }
}

ConnectionManager::~ConnectionManager()
{
    // The refresh thread is joined before anything it waits on is destroyed.
    stopAutoRefresh();
    if (shutdownThread.joinable())
        shutdownThread.join();
    // Deleted without the exit chain: finish what handleConnectionsClosed would do.
    if (handlersBound)
        bindHandlers(false);
    deleteLookupServices();
    // Connections still present here did not close within the shutdown's bound; their
    // close threads may still use them, so they are left to the process's end.
    wxMutexLocker lock(mutex);
    if (!connections.empty())
        zkLogWarning("%u connection(s) still closing at exit", unsigned(connections.size()));
}

void ConnectionManager::deleteLookupServices()
{
    for (LookupService* s : lookupServices)
        s->unbindHandlers();
    for (LookupService* s : lookupServices)
        delete s;
    lookupServices.clear();
}

void ConnectionManager::bindHandlers(bool bind)
{
    static const EventBus::Binding<ConnectionManager> table[] = {
        {EVT_SERVER_FOUND, &ConnectionManager::handleServerFound},
        {EVT_MANUAL_HUB_REMOVE, &ConnectionManager::handleManualHubRemove},
        {EVT_CONNECTION_STATE, &ConnectionManager::handleConnectionState},
        {EVT_SHUTDOWN_CONNECTIONS, &ConnectionManager::handleShutdownConnections},
        {EVT_REFRESH_LOOKUPS, &ConnectionManager::handleRefreshLookups},
        {EVT_DISCONNECT_ALL, &ConnectionManager::handleDisconnectAll},
        {EVT_CONNECTIONS_CLOSED, &ConnectionManager::handleConnectionsClosed},
        {EVT_PAUSE_NEW_CONNECTIONS, &ConnectionManager::handlePauseNewConnections},
        {EVT_RESUME_NEW_CONNECTIONS, &ConnectionManager::handleResumeNewConnections},
    };
    EventBus::bindAll(bus, table, this, bind);
    handlersBound = bind;
}

// Example: next is 5 and ids 5 and 6 are in use, so 7 is returned. A next of 65535 in use wraps to
// 0, which is skipped to 1. Zero is returned only when every id is taken.
uint16_t ConnectionManager::chooseConnectionId(uint16_t& next, const std::unordered_map<uint16_t, Connection*>& inUse)
{
    // At most 65535 ids exist besides 0; a full table cannot occur (each needs a socket),
    // but the loop is bounded all the same.
    for (int tries = 0; tries <= 65536; ++tries) {
        if (next == 0)
            next = 1;
        if (inUse.find(next) == inUse.end())
            return next;
        ++next;
    }
    return 0;
}

bool ConnectionManager::sendMsgToConnection(uint16_t connectionId, uint8_t* msg)
{
    Connection* connection = nullptr;
    {
        wxMutexLocker lock(mutex);
        auto it = connections.find(connectionId);
        // Taken under the manager's mutex: once entered, the close waits for this direct send
        // before posting the closed state, and the deletion follows that event. On false `msg` is
        // left untouched for the caller.
        if (it == connections.end() || !it->second->enterDirectSend())
            return false;
        connection = it->second;
    }
    // Sent on the caller's thread, outside the manager's mutex: a write that blocks
    // holds back only the caller's device.
    connection->sendDirect(msg);
    return true;
}

wxString ConnectionManager::getConnectionIPAsString(uint16_t connectionId)
{
    wxMutexLocker lock(mutex);
    auto it = connections.find(connectionId);
    // An unknown id gives an empty string.
    return it == connections.end() ? wxString() : it->second->transport->getPeerAddressString();
}

// ---- handlers (main thread) ------------------------------------------------------------

void ConnectionManager::handleServerFound(wxThreadEvent& ev)
{
    LookupStateChangePayload found;
    if (!EventBus::payload(ev, found))
        return;
    Transport* transport = found.take();
    if (!transport)
        return;
    // While paused or shutting down the transport is deleted and never connected.
    if (pauseNewConnections || shuttingDown.load()) {
        delete transport;
        return;
    }
    wxMutexLocker lock(mutex);
    // A server already held, by serial or by host and port, is not connected twice. The serial is
    // copied under infoMutex because the receive thread writes it while handling the hello.
    for (const auto& entry : connections) {
        Connection* c = entry.second;
        wxString serial;
        {
            wxMutexLocker info(c->infoMutex);
            serial = c->server.serverSerial;
        }
        if (found.foundName == serial ||
            (transport->port == c->transport->port && transport->host == c->transport->host)) {
            delete transport;
            return;
        }
    }
    // Zero means no free id, and the transport is dropped.
    const uint16_t id = chooseConnectionId(nextConnectionId, connections);
    if (id == 0) {
        delete transport;
        return;
    }
    connections[id] = new Connection(transport, id, found.foundName, application, driverRef);
    // The next search starts past this id, so a freed low id is not reused at once.
    nextConnectionId = uint16_t(id + 1);
}

void ConnectionManager::handleConnectionState(wxThreadEvent& ev)
{
    // Skipped so that other handlers of connection states still see the event.
    ev.Skip();
    ConnectionEvent record;
    if (!EventBus::payload(ev, record) || record.state != ConnectionEvent::StateClosed)
        return;
    Connection* gone = nullptr;
    {
        wxMutexLocker lock(mutex);
        auto it = connections.find(record.connectionId);
        if (it != connections.end()) {
            gone = it->second;
            connections.erase(it);
        }
    }
    // Deleted outside the mutex; once erased, sendMsgToConnection can no longer reach it. A second
    // closed event for the same id finds nothing and deletes null.
    delete gone;
}

void ConnectionManager::handleManualHubRemove(wxThreadEvent& ev)
{
    ev.Skip();
    HostPortPayload removed;
    if (!EventBus::payload(ev, removed))
        return;
    // A removal the store refuses leaves the server listed, and connected (the manual
    // service's handler logs the refusal).
    LocalApplication::SettingChange change;
    // When the removal yields a setting change and the lock refuses it, the connection is left
    // open.
    if (ManualLookupService::listChange(*application, removed.host, removed.port, false, change) &&
        !application->lockRefusal({change}).empty())
        return;
    wxMutexLocker lock(mutex);
    for (const auto& entry : connections) {
        const Transport* t = entry.second->transport;
        // Only the first match is closed; handleServerFound keeps host and port unique among
        // connections.
        if (t->port == removed.port && t->host == removed.host) {
            EventBus::postInt(EVT_CLOSE_CONNECTION, entry.first);
            return;
        }
    }
}

void ConnectionManager::handleDisconnectAll(wxThreadEvent&)
{
    // Id -1 is accepted by every connection's close handler.
    EventBus::postInt(EVT_CLOSE_CONNECTION, -1);
}

void ConnectionManager::handleRefreshLookups(wxThreadEvent&)
{
    LookupStateControlEvent control;
    control.serviceName = "";
    control.action = 2;
    EventBus::postPayload(EVT_LOOKUP_CONTROL, control);
}

void ConnectionManager::handlePauseNewConnections(wxThreadEvent& ev)
{
    ev.Skip();
    // Read by handleServerFound on the same main thread.
    pauseNewConnections = true;
}

void ConnectionManager::handleResumeNewConnections(wxThreadEvent& ev)
{
    ev.Skip();
    pauseNewConnections = false;
}

// ---- refresh and shutdown -------------------------------------------------------------

void ConnectionManager::autoRefreshThreadRoutine()
{
    // Example: the default 30 gives 60 steps of 500 ms, one refresh every 30 seconds.
    long period = application->getConfigLong("/General/AutoRefreshLookupPeriod", kDefaultRefreshPeriod);
    // A period of 0 or less, or one whose step count overflows, would post without pause.
    if (period <= 0 || period > INT_MAX / 2)
        period = kDefaultRefreshPeriod;
    // The lock is held between waits and released during them; stopAutoRefresh sets the flag under
    // the same mutex, so its wake-up cannot fall between the check and the wait.
    std::unique_lock<std::mutex> lock(refreshWakeMutex);
    for (;;) {
        for (long step = 0; step < 2 * period; ++step) {
            if (stopRefresh.load())
                return;
            // The predicate ends the wait early once stopRefresh is set.
            refreshWake.wait_for(lock, kRefreshStep, [this] { return stopRefresh.load(); });
        }
        if (stopRefresh.load())
            return;
        EventBus::post(EVT_REFRESH_LOOKUPS);
    }
}

void ConnectionManager::stopAutoRefresh()
{
    {
        std::lock_guard<std::mutex> lock(refreshWakeMutex);
        stopRefresh = true;
    }
    refreshWake.notify_all();
    if (autoRefreshThread.joinable())
        autoRefreshThread.join();
}

void ConnectionManager::handleShutdownConnections(wxThreadEvent&)
{
    // A shutdown already running ignores later requests.
    if (shutdownThread.joinable())
        return;
    ExitWatchdog::reached("closing the server connections");
    // From here on a found server is dropped, so none can keep the wait below going.
    shuttingDown = true;
    std::string failure;
    if (!ThreadStart::start(shutdownThread, [this] { shutdownThreadRoutine(); }, &failure)) {
        // Without a thread to wait in, the exit goes on without waiting for the closes.
        zkLogWarning("Closing the server connections without waiting: no thread could be made (%s)", failure);
        // Only the flag is set here; the destructor's stopAutoRefresh joins the thread.
        stopRefresh = true;
        postStopEverything();
        EventBus::post(EVT_CONNECTIONS_CLOSED);
    }
}

void ConnectionManager::postStopEverything()
{
    LookupStateControlEvent control;
    control.serviceName = "";
    control.action = 1;
    EventBus::postPayload(EVT_LOOKUP_CONTROL, control);
    EventBus::postInt(EVT_CLOSE_CONNECTION, -1);
}

void ConnectionManager::shutdownThreadRoutine()
{
    // Refresh is stopped first so that it posts no further searches during the wait.
    stopAutoRefresh();
    postStopEverything();
    // The wait is bounded; connections left past the deadline stay in the map, and the destructor
    // reports them.
    const auto deadline = std::chrono::steady_clock::now() + shutdownWaitLimit;
    for (;;) {
        size_t left;
        {
            wxMutexLocker lock(mutex);
            left = connections.size();
        }
        if (left == 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            zkLogWarning("%u connection(s) did not close within %ld ms, shutting down without them",
                         unsigned(left), long(shutdownWaitLimit.count()));
            break;
        }
        std::this_thread::sleep_for(kShutdownPoll);
    }
    // Posted whether every connection closed or the deadline passed, so the exit chain always
    // continues.
    EventBus::post(EVT_CONNECTIONS_CLOSED);
}

void ConnectionManager::handleConnectionsClosed(wxThreadEvent&)
{
    ExitWatchdog::reached("ending the server searches");
    // Clears handlersBound, so the destructor does not unbind a second time.
    bindHandlers(false);
    deleteLookupServices();
    EventBus::post(EVT_APP_EXIT);
}
