#include "app/EventBus.h"

#include <gtest/gtest.h>
#include <wx/event.h>

#include <algorithm>
#include <vector>

namespace {

// Each handler lets the event go on, so every handler bound to it is seen.
struct Target {
    std::vector<int> seen;
    void first(wxThreadEvent& ev)
    {
        seen.push_back(ev.GetId() * 10 + 1);
        ev.Skip();
    }
    void second(wxThreadEvent& ev)
    {
        seen.push_back(ev.GetId() * 10 + 2);
        ev.Skip();
    }
};

const EventBus::Binding<Target> kRows[] = {
    {7, &Target::first},
    {8, &Target::second},
    {8, &Target::first},  // two handlers on one event: both go, both come off
};

void send(wxEvtHandler& bus, int id)
{
    wxThreadEvent ev(wxEVT_THREAD, id);
    bus.ProcessEvent(ev);
}

}  // namespace

// One table serves both directions: every row it binds, the unbind takes off again, so
// no handler outlives the object it calls.
TEST(EventBusBinding, UnbindTakesOffEveryRowTheBindPutOn)
{
    wxEvtHandler bus;
    Target t;
    EventBus::bindAll(&bus, kRows, &t, true);
    send(bus, 7);
    send(bus, 8);
    std::sort(t.seen.begin(), t.seen.end());
    EXPECT_EQ(t.seen, (std::vector<int>{71, 81, 82}));

    t.seen.clear();
    EventBus::bindAll(&bus, kRows, &t, false);
    send(bus, 7);
    send(bus, 8);
    EXPECT_TRUE(t.seen.empty());
}

TEST(EventBusBinding, OtherTargetsKeepTheirHandlers)
{
    wxEvtHandler bus;
    Target a, b;
    EventBus::bindAll(&bus, kRows, &a, true);
    EventBus::bindAll(&bus, kRows, &b, true);
    EventBus::bindAll(&bus, kRows, &a, false);
    send(bus, 7);
    EXPECT_TRUE(a.seen.empty());
    EXPECT_EQ(b.seen, (std::vector<int>{71}));
    EventBus::bindAll(&bus, kRows, &b, false);
}
