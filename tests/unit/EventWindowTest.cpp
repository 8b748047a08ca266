// The bus's bound on one poster's events: a poster waits while its window is full and
// goes on as the main thread handles its events, in order; close() wakes it; a slot
// comes back also for an event nobody handles, and after its window has gone.
#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/EventWindow.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Numbered {
    int value = 0;
};

struct Counter {
    EventWindow* window = nullptr;
    std::atomic<int>* posted = nullptr;
    std::vector<int> seen;
    int mostWaiting = 0;
    void onEvent(wxThreadEvent& ev)
    {
        Numbered n;
        if (EventBus::payload(ev, n))
            seen.push_back(n.value);
        // Posted but not yet handled, this one included.
        mostWaiting = std::max(mostWaiting, posted->load() - int(seen.size()) + 1);
        EXPECT_LE(window->taken(), 4u);
    }
};

bool pumpUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        wxTheApp->ProcessPendingEvents();
        if (done())
            return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace

TEST(EventWindow, PosterWaitsForRoomAndEventsKeepTheirOrder)
{
    EventWindow window(4);
    std::atomic<int> posted{0};
    Counter c;
    c.window = &window;
    c.posted = &posted;
    wxTheApp->Bind(wxEVT_THREAD, &Counter::onEvent, &c, EVT_STATUS_TEXT);
    std::thread poster([&] {
        for (int i = 0; i < 500; ++i) {
            EventWindow::Slot slot = window.acquire();
            ASSERT_TRUE(slot);
            EventBus::postPayload(EVT_STATUS_TEXT, Numbered{i}, std::move(slot));
            ++posted;
        }
    });
    const bool all = pumpUntil([&] { return c.seen.size() == 500; });
    poster.join();
    wxTheApp->Unbind(wxEVT_THREAD, &Counter::onEvent, &c, EVT_STATUS_TEXT);
    ASSERT_TRUE(all) << c.seen.size() << " of 500 handled";
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(c.seen[size_t(i)], i);
    EXPECT_LE(c.mostWaiting, 4);
    EXPECT_EQ(window.taken(), 0u);
}

TEST(EventWindow, CloseWakesAWaitingPosterAndRefusesLaterOnes)
{
    EventWindow window(1);
    EventWindow::Slot held = window.acquire();
    ASSERT_TRUE(held);
    EventWindow::Slot got = held;  // anything but null
    std::thread waiter([&] { got = window.acquire(); });
    window.close();  // without it, the join below never returns
    waiter.join();
    EXPECT_FALSE(got);
    held.reset();
    EXPECT_FALSE(window.acquire());
}

TEST(EventWindow, SlotComesBackForAnUnhandledEventAndAfterTheWindowHasGone)
{
    EventWindow window(2);
    EventBus::postPayload(EVT_SHOW, Numbered{1}, window.acquire());  // nothing binds 37
    EXPECT_EQ(window.taken(), 1u);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(window.taken(), 0u);

    auto gone = std::make_unique<EventWindow>(1);
    EventBus::postString(EVT_SHOW, "late", gone->acquire());
    gone.reset();
    wxTheApp->ProcessPendingEvents();  // gives the slot back to the shared count only
}
