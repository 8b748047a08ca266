// AppFixture: a LocalApplication on the tests' console application object, with its own
// configuration file in a temporary directory, and helpers to dispatch queued events
// until a condition holds (generous deadlines, no fixed sleeps).
#pragma once

#include "TestSupport.h"

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "records/ConnectionEvent.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/log.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeWholeFile(dir.file("zkcl.ini"), "");
        app.app = wxTheApp;
        app.configPath = wxString::FromUTF8(dir.file("zkcl.ini"));
        app.initializeAndLoadConfig();
        // Drop whatever earlier tests left queued.
        wxTheApp->ProcessPendingEvents();
    }
    void TearDown() override
    {
        wxTheApp->ProcessPendingEvents();
        wxLog::FlushActive();
    }

    // Dispatches queued events until `done` holds or `seconds` pass.
    static bool pumpUntil(const std::function<bool()>& done, double seconds = 15)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            wxTheApp->ProcessPendingEvents();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // A manual server list posts its first lookup one second after it is created; this
    // lets that event pass (with nothing bound) so it cannot reach the next test.
    static void letDelayedLookupPass(std::chrono::steady_clock::time_point created)
    {
        std::this_thread::sleep_until(created + std::chrono::milliseconds(1300));
        wxTheApp->ProcessPendingEvents();
    }

    TempDir dir;
    LocalApplication app;
};

// Records every connection state posted while in scope (and passes the event on).
class StateRecorder {
public:
    StateRecorder() { wxTheApp->Bind(wxEVT_THREAD, &StateRecorder::onState, this, EVT_CONNECTION_STATE); }
    ~StateRecorder() { wxTheApp->Unbind(wxEVT_THREAD, &StateRecorder::onState, this, EVT_CONNECTION_STATE); }

    std::vector<int> statesOf(uint16_t id) const
    {
        std::vector<int> out;
        for (const ConnectionEvent& e : events)
            if (e.connectionId == id)
                out.push_back(e.state);
        return out;
    }
    bool seen(uint16_t id, int state) const
    {
        for (int s : statesOf(id))
            if (s == state)
                return true;
        return false;
    }
    const ConnectionEvent* last(uint16_t id) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->connectionId == id)
                return &*it;
        return nullptr;
    }
    std::vector<ConnectionEvent> events;

private:
    void onState(wxThreadEvent& ev)
    {
        ev.Skip();
        if (ev.GetPayload<ConnectionEvent>().state != 0)
            events.push_back(ev.GetPayload<ConnectionEvent>());
    }
};
