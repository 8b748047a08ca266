// Shared fixture of the command-channel tests: an application with its own settings
// file and a small server table, a server that is not started, and a recorder of every
// event posted to the bus.
#pragma once

#include "TestSupport.h"
#include "app/LocalApplication.h"
#include "control/ListenFor.h"
#include "control/PosixIPCServer.h"
#include "control/SyncClass.h"
#include "deviceuse/ConnectionState.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <algorithm>
#include <memory>
#include <vector>

// Keeps its own copy of every wxThreadEvent it sees, so tests can inspect events after dispatch
// has finished with the originals.
struct EventRecorder {
    std::vector<std::unique_ptr<wxThreadEvent>> events;
    void on(wxThreadEvent& ev)
    {
        // Clone returns a plain wxEvent pointer; the recorder takes ownership of the copy.
        events.emplace_back(static_cast<wxThreadEvent*>(ev.Clone()));
        // Skip lets any other handler bound for wxEVT_THREAD still receive the event.
        ev.Skip();
    }
    std::vector<int> ids() const
    {
        std::vector<int> out;
        for (const auto& e : events)
            out.push_back(e->GetId());
        return out;
    }
    // Returns the first recorded event with this id, or nullptr if none arrived.
    const wxThreadEvent* find(int id) const
    {
        for (const auto& e : events)
            if (e->GetId() == id)
                return e.get();
        return nullptr;
    }
};

struct IPCFixture : ::testing::Test {
    TempDir home;
    std::string oldHome;
    LocalApplication app;
    std::unique_ptr<PosixIPCServer> server;
    EventRecorder rec;
    LogCapture log;

    void SetUp() override
    {
        // HOME points into the temp dir for the whole test; an unset HOME is later restored as an
        // empty string.
        const char* h = getenv("HOME");
        oldHome = h ? h : "";
        setenv("HOME", home.path().c_str(), 1);
        writeWholeFile(home.file("z.ini"), "[Settings]\nManualHubs=hub1:17000,abcdefghij-klmnopqrst,hub2\n");
        app.configPath = wxString::FromUTF8(home.file("z.ini"));
        app.initializeAndLoadConfig();
        app.app = wxTheApp;
        // Flushes events queued while loading, before the recorder is bound, so they are never
        // recorded.
        wxTheApp->ProcessPendingEvents();
        // The server only gets paths inside the temp dir and is never started.
        server.reset(new PosixIPCServer(&app));
        server->requestPath = home.file("req");
        server->responsePath = home.file("resp");
        server->socketDir = home.file("ipcdir");
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::on, &rec);
        addServer(7, "qnap", "QNAP Hub");
    }
    void TearDown() override
    {
        // Unbinding before the server is destroyed keeps events from its teardown out of the
        // recorder.
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::on, &rec);
        server.reset();
        wxTheApp->ProcessPendingEvents();
        app.connectionStates.clear();
        setenv("HOME", oldHome.c_str(), 1);
    }

    // Replaces any existing entry with the same id; the app's map owns the new state.
    ConnectionState* addServer(uint16_t id, const char* hostname, const char* name)
    {
        ConnectionState* s = new ConnectionState;
        s->connectionEvent.reset(new ConnectionEvent);
        s->connectionEvent->connectionId = id;
        s->connectionEvent->hostname = hostname;
        s->connectionEvent->serverName = name;
        s->connectionEvent->state = 3;
        app.connectionStates[id].reset(s);
        return s;
    }

    // Runs one request on the main thread and drops any waiter it registered.
    wxString run(const wxString& request, bool* waited = nullptr)
    {
        SyncClass sync;
        wxString reply = server->executeRequest(request, sync);
        if (waited)
            *waited = sync.listenFor != nullptr;
        // Removing and deleting the waiter keeps it from outliving this request.
        if (sync.listenFor) {
            auto& l = server->listenFors;
            l.erase(std::remove(l.begin(), l.end(), sync.listenFor), l.end());
            delete sync.listenFor;
        }
        // Dispatches posted events so the recorder holds them when run returns.
        wxTheApp->ProcessPendingEvents();
        return reply;
    }
};
