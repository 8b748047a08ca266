/*
 * Tests that events posted through EventBus reach handlers bound on wxTheApp in the order they
 * were queued, that an event posted from inside a handler runs after that handler, and that
 * EventBus::payload refuses a payload of another type without reading it. Receiver records the
 * integer of each event it gets, Bound binds it for one event id while in scope, and dispatch
 * drains the queue on the test's thread. The tests post first and drain afterwards, so every
 * handler runs inside dispatch.
 */
#include "app/EventBus.h"
#include "app/EventIds.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Receiver {
    std::vector<int> seen;
    void onEvent(wxThreadEvent& ev) { seen.push_back(ev.GetInt()); }
};

// Binds Receiver::onEvent on wxTheApp for one id and unbinds it in the destructor, so no handler
// stays bound to a Receiver whose stack frame has ended.
struct Bound {
    Receiver& r;
    int id;
    Bound(Receiver& rr, int i) : r(rr), id(i) { wxTheApp->Bind(wxEVT_THREAD, &Receiver::onEvent, &r, id); }
    ~Bound() { wxTheApp->Unbind(wxEVT_THREAD, &Receiver::onEvent, &r, id); }
};

struct Record {
    int value = 0;
};

void dispatch()
{
    // Handles every queued event on the calling thread; posts from other threads only queue, so
    // nothing is handled until this runs.
    wxTheApp->ProcessPendingEvents();
}

}  // namespace

TEST(EventBus, EventsFromTwoThreadsAreHandledInQueueOrder)
{
    Receiver r;
    Bound b(r, EVT_STATUS_TEXT);
    std::mutex m;
    int next = 0;
    auto poster = [&] {
        for (int i = 0; i < 500; ++i) {
            // Taking a number and posting it happen under one lock, so queue order matches number
            // order across both threads; without the lock, one thread could take 7 and the other
            // post 8 before 7 was queued.
            std::lock_guard<std::mutex> lock(m);
            EventBus::postInt(EVT_STATUS_TEXT, next++);
        }
    };
    std::thread a(poster), c(poster);
    a.join();
    c.join();
    // Both threads have joined, so all 1000 events are queued before this single drain.
    dispatch();
    ASSERT_EQ(r.seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(r.seen[i], i);
}

TEST(EventBus, EventPostedInsideHandlerRunsAfterIt)
{
    std::vector<int> log;
    struct Chain {
        std::vector<int>* log;
        void first(wxThreadEvent&)
        {
            // Posted while first is still running, so it is queued behind the current event and
            // second can only push 2 after this handler has pushed 1.
            EventBus::post(EVT_LOG_CLEARED);
            log->push_back(1);
        }
        void second(wxThreadEvent&) { log->push_back(2); }
    } chain{&log};
    wxTheApp->Bind(wxEVT_THREAD, &Chain::first, &chain, EVT_CLEAR_LOG);
    wxTheApp->Bind(wxEVT_THREAD, &Chain::second, &chain, EVT_LOG_CLEARED);
    EventBus::post(EVT_CLEAR_LOG);
    dispatch();
    // A second drain covers the case where an event posted during a drain is left for the next
    // pass.
    dispatch();
    wxTheApp->Unbind(wxEVT_THREAD, &Chain::first, &chain, EVT_CLEAR_LOG);
    wxTheApp->Unbind(wxEVT_THREAD, &Chain::second, &chain, EVT_LOG_CLEARED);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(EventBus, PayloadOfTheWrongClassIsReportedAndNotRead)
{
    struct Checker {
        int got = -1;
        int rejected = 0;
        void on(wxThreadEvent& ev)
        {
            Record r;
            if (!EventBus::payload(ev, r)) {
                ++rejected;
                return;
            }
            got = r.value;
        }
    } checker;
    wxTheApp->Bind(wxEVT_THREAD, &Checker::on, &checker, EVT_USE_DEVICE);
    // Counts the asserts raised while it lives; the string payload and the post with no payload
    // are each expected to raise one.
    AssertCapture asserts;
    EventBus::postPayload(EVT_USE_DEVICE, std::string("not a record"));
    EventBus::post(EVT_USE_DEVICE);
    Record good;
    good.value = 42;
    EventBus::postPayload(EVT_USE_DEVICE, good);
    dispatch();
    wxTheApp->Unbind(wxEVT_THREAD, &Checker::on, &checker, EVT_USE_DEVICE);
    // Two rejections, from the string and from the post without a payload; only the Record
    // carrying 42 is read.
    EXPECT_EQ(checker.rejected, 2);
    EXPECT_EQ(AssertCapture::count, 2);
    EXPECT_EQ(checker.got, 42);
}
