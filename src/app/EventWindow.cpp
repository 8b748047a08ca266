/*
 * Keeps the slot count in a shared State guarded by one mutex. acquire waits on a condition
 * variable until a place is free or the window is closed. Each slot is a shared Held that gives
 * its place back in its destructor. Because each slot holds the State by shared pointer, a slot
 * released after the window is destroyed still decrements a live count.
 */
#include "app/EventWindow.h"

#include <condition_variable>
#include <mutex>

struct EventWindow::State {
    // A limit of 0 becomes 1, so acquire never waits forever on a zero limit.
    explicit State(unsigned l) : limit(l ? l : 1) {}
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --taken;
        }
        // Each release frees one place, so one waiter is woken, after the lock is dropped.
        room.notify_one();
    }

    const unsigned limit;
    std::mutex mutex;
    std::condition_variable room;
    unsigned taken = 0;
    bool closed = false;
};

// What a slot owns: the state it gives its place back to.
struct EventWindow::Held {
    explicit Held(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Held() { state->release(); }
    std::shared_ptr<State> state;
};

EventWindow::EventWindow(unsigned limit) : state(std::make_shared<State>(limit)) {}

EventWindow::~EventWindow()
{
    close();
}

EventWindow::Slot EventWindow::acquire()
{
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        // The predicate is rechecked after every wake, so spurious wakes are harmless. A close
        // seen here makes acquire fail even when a place is free.
        state->room.wait(lock, [this] { return state->closed || state->taken < state->limit; });
        if (state->closed)
            return nullptr;
        ++state->taken;
    }
    return std::make_shared<Held>(state);
}

void EventWindow::close()
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->closed = true;
    }
    // Every waiter is woken, because each one must see closed and return null.
    state->room.notify_all();
}

unsigned EventWindow::taken() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->taken;
}
