/*
 * Gives each lookup service its bus control handler, its way of handing found servers on, and the
 * start, stop and restart of one worker thread. The worker's life is kept in `stopped` and
 * `thread` under `mutex`. `stopRequested` asks the worker to end, and `workerEnded` shows that it
 * has.
 */
#include "lookup/LookupService.h"
#include "app/ThreadLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/ThreadStart.h"
#include "connection/Transport.h"
#include "records/LookupStateChangePayload.h"
#include "records/LookupStateControlEvent.h"

#include <wx/app.h>
#include <wx/log.h>

#include <string>

LookupService::LookupService(LocalApplication* app, const wxString& n, const wxString& d)
    : name(n), description(d), application(app), bus(app->app)
{
    bus->Bind(wxEVT_THREAD, &LookupService::handleLookupControl, this, EVT_LOOKUP_CONTROL);
}

LookupService::~LookupService()
{
    stopWorker();
}

void LookupService::unbindHandlers()
{
    bus->Unbind(wxEVT_THREAD, &LookupService::handleLookupControl, this, EVT_LOOKUP_CONTROL);
}

void LookupService::handleLookupControl(wxThreadEvent& ev)
{
    // Skip lets every other service bound to the bus see the same control event.
    ev.Skip();
    LookupStateControlEvent control;
    if (!EventBus::payload(ev, control))
        return;
    // An empty service name addresses every service; actions other than 0, 1 and 2 are ignored.
    if (!control.serviceName.empty() && control.serviceName != name)
        return;
    switch (control.action) {
    case 0:
        start();
        break;
    case 1:
        stop();
        break;
    case 2:
        restart();
        break;
    default:
        break;
    }
}

void LookupService::postServerFound(Transport* transport, const wxString& foundName)
{
    LookupStateChangePayload found;
    // The unique_ptr is shared so that every copy of the event holds the one owner of the
    // transport.
    found.transport = std::make_shared<std::unique_ptr<Transport>>(transport);
    found.lookupService = this;
    found.foundName = foundName;
    EventBus::postPayload(EVT_SERVER_FOUND, found);
}

bool LookupService::isRunning()
{
    wxMutexLocker lock(mutex);
    return !stopped && !workerEnded.load();
}

bool LookupService::isOn()
{
    wxMutexLocker lock(mutex);
    return !stopped;
}

bool LookupService::startWorker(std::function<void()> routine)
{
    wxMutexLocker lock(mutex);
    // A started service whose worker still runs is left alone; one whose worker ended by itself is
    // joined, marked stopped and then started anew.
    if (!stopped) {
        if (!workerEnded.load())
            return false;
        joinWorkerLocked();
        stopped = true;
    }
    // Cleared before the thread exists, or the new worker would see the last stop and end at its
    // first check.
    stopRequested = false;
    if (!makeWorkerLocked(std::move(routine)))
        return false;
    stopped = false;
    return true;
}

// Creates the worker thread; mutex held. A thread that cannot be made leaves the
// service stopped (a later start tries again) rather than ending the process.
bool LookupService::makeWorkerLocked(std::function<void()> routine)
{
    std::thread* made = new std::thread;
    std::string failure;
    // Set before the thread starts so that isRunning does not see the previous worker's true.
    workerEnded = false;
    auto body = [this, routine = std::move(routine)] {
        routine();
        workerEnded = true;
    };
    if (!ThreadStart::start(*made, std::move(body), &failure)) {
        delete made;
        zkLogError("Could not start the %s lookup: no thread could be made (%s)", name, failure);
        return false;
    }
    thread = made;
    return true;
}

// Asks the worker to end and joins it; mutex held.
void LookupService::joinWorkerLocked()
{
    // Called with mutex held; the join waits until the routine notices stopRequested and returns.
    stopRequested = true;
    if (thread && thread->joinable())
        thread->join();
    delete thread;
    thread = nullptr;
}

bool LookupService::stopWorker()
{
    wxMutexLocker lock(mutex);
    if (stopped)
        return false;
    joinWorkerLocked();
    stopped = true;
    return true;
}

bool LookupService::restartWorker(std::function<void()> routine)
{
    wxMutexLocker lock(mutex);
    if (stopped)
        return false;
    joinWorkerLocked();
    stopRequested = false;
    // Returns true even when no new thread was made; the service is then stopped and a later start
    // tries again.
    if (!makeWorkerLocked(std::move(routine)))
        stopped = true;
    return true;
}
