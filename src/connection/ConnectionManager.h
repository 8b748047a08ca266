// ConnectionManager: owns every Connection (by id) and the lookup services. Takes each
// server a lookup service finds, refuses duplicates, numbers and creates the
// connection, deletes it once it reports the closed state; refreshes the lookups on a
// period; runs the connection half of the orderly exit.
//
// Threads: construction, every handler and the destructor on the main thread;
// sendMsgToConnection and getConnectionIPAsString on any thread; its own
// autoRefreshThread and (at exit) shutdownThread.
// Locks: `mutex` guards `connections` and `nextConnectionId`; others may lock it to read
// a connection's fields by id (never keeping the pointer). While it is held a
// connection's own locks may be taken, never the reverse.
#pragma once

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class Connection;
class ClientDriverSlot;
class LocalApplication;
class LookupService;

class ConnectionManager : public wxObject {
public:
    ConnectionManager(LocalApplication* app, const ClientDriverSlot* driverRef);
    ~ConnectionManager() override;

    // The USB device bridge's per-device threads: sends `msg` from the calling thread
    // (which a full stream may block), outside `mutex`. True: `msg` now belongs to the
    // connection. False (no such id, or the connection is closing): it stays with the
    // caller, which frees it.
    bool sendMsgToConnection(uint16_t connectionId, uint8_t* msg);
    // The server end's numeric address of that connection; "" without one.
    wxString getConnectionIPAsString(uint16_t connectionId);

    wxMutex mutex;
    std::unordered_map<uint16_t, Connection*> connections;

    // The id the next connection gets, given the ids in use: from `next` upwards,
    // skipping 0 and ids in use, wrapping after 65535. `next` is left at that id.
    static uint16_t chooseConnectionId(uint16_t& next, const std::unordered_map<uint16_t, Connection*>& inUse);

    // Longest wait for connections to close at exit before giving up on them; well
    // inside the whole exit's bound (ExitWatchdog), so the teardown after it still runs.
    std::chrono::milliseconds shutdownWaitLimit{5000};

    const std::vector<LookupService*>& services() const { return lookupServices; }
    // Why the construction could not make a thread it needs (the manual list's first
    // lookup, the refresh); "" when it made them all. The start-up then ends.
    const wxString& startFailure() const { return startFailureText; }

private:
    void handleServerFound(wxThreadEvent& ev);
    void handleManualHubRemove(wxThreadEvent& ev);
    void handleConnectionState(wxThreadEvent& ev);
    void handleShutdownConnections(wxThreadEvent& ev);
    void handleRefreshLookups(wxThreadEvent& ev);
    void handleDisconnectAll(wxThreadEvent& ev);
    void handleConnectionsClosed(wxThreadEvent& ev);
    void handlePauseNewConnections(wxThreadEvent& ev);
    void handleResumeNewConnections(wxThreadEvent& ev);
    void bindHandlers(bool bind);
    // Unbinds every lookup service, then deletes them all (the exit and the destructor).
    void deleteLookupServices();

    void autoRefreshThreadRoutine();
    // Posts the stop of every lookup service and the close of every connection.
    void postStopEverything();
    void shutdownThreadRoutine();
    void stopAutoRefresh();

    std::thread autoRefreshThread;
    std::thread shutdownThread;
    std::vector<LookupService*> lookupServices;
    std::atomic<bool> stopRefresh{false};
    std::mutex refreshWakeMutex;
    std::condition_variable refreshWake;
    bool pauseNewConnections = false;
    // Set when the shutdown begins: servers found from then on are dropped.
    std::atomic<bool> shuttingDown{false};
    bool handlersBound = false;
    const ClientDriverSlot* driverRef;
    LocalApplication* application;
    wxEvtHandler* bus;
    uint16_t nextConnectionId = 1;
    wxString startFailureText;
};
