// LookupService: the base of every way servers are found. Each service is addressed on
// the bus by its name (EVT_LOOKUP_CONTROL: start, stop, restart; "" addresses all) and
// hands each server it finds to the connection manager through postServerFound.
//
// Owned by the ConnectionManager, which calls unbindHandlers and then deletes it.
// Threads: the handlers and start/stop/restart run on the main thread; postServerFound
// on any thread; a service's worker thread reads only stopRequested and the
// application's configuration accessors, and sets workerEnded as it ends. `mutex` guards
// `stopped` and `thread` during start, stop and restart (startWorker/stopWorker).
#pragma once

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <functional>
#include <thread>

class LocalApplication;
class Transport;

class LookupService : public wxEvtHandler {
public:
    LookupService(LocalApplication* application, const wxString& name, const wxString& description);
    ~LookupService() override;

    // Unbinds every bus handler this service bound (the owner calls it before deleting).
    virtual void unbindHandlers();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void restart() = 0;
    // True while a service with a worker thread is started and its thread has not ended
    // by itself (a listener that could not listen, or whose socket failed); main thread.
    bool isRunning();
    // True while the service is switched on and does its work: a search between two
    // passes counts (the refresh runs it again); a listener counts only while it listens.
    // Main thread.
    virtual bool isOn();

    // Any thread: hands `transport` (ownership included) to the connection manager. One
    // that nobody takes is deleted with the event's last copy, possibly before this returns.
    void postServerFound(Transport* transport, const wxString& foundName);

    const wxString name;
    const wxString description;

protected:
    void handleLookupControl(wxThreadEvent& ev);
    // The start, stop and restart of a service with a worker thread (main thread);
    // each returns true when it changed something. A start joins a worker that has ended
    // by itself and makes a new one.
    bool startWorker(std::function<void()> routine);
    bool stopWorker();
    bool restartWorker(std::function<void()> routine);

    LocalApplication* application;
    wxEvtHandler* bus;
    bool stopped = true;
    wxMutex mutex;
    std::thread* thread = nullptr;
    std::atomic<bool> stopRequested{false};
    // Set by the worker thread as its routine returns, whatever ended it.
    std::atomic<bool> workerEnded{false};

private:
    bool makeWorkerLocked(std::function<void()> routine);
    void joinWorkerLocked();
};
