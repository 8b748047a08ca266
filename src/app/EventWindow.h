// EventWindow: bounds how many events of one poster wait on the bus at a time. A worker
// that turns a peer's messages into events takes a slot for each event it posts and
// waits while every slot is taken; the slot comes back when the main thread has
// handled the event (the framework destroys it), or when the queue is discarded. A peer
// that sends faster than the main thread works is so held back by its own stream,
// instead of filling memory and pushing every other request to the back of the queue.
//
// Threads: acquire() on the posting thread (it waits); close() from any thread; slots
// are given back on the main thread. The count lives in a shared state that the slots
// keep alive, so events may outlive the window.
// Locks: one mutex of the shared state guards the count and the closed flag; nothing is
// called with it held.
#pragma once

#include <memory>

class EventWindow {
public:
    // A taken slot; destroying the last copy gives it back.
    using Slot = std::shared_ptr<void>;

    explicit EventWindow(unsigned limit);
    ~EventWindow();
    EventWindow(const EventWindow&) = delete;
    EventWindow& operator=(const EventWindow&) = delete;

    // Waits until fewer than `limit` slots are taken, then takes one. Null once closed
    // (also when close() comes during the wait): the caller drops its event.
    Slot acquire();
    // Wakes a waiting acquire() and refuses every later one.
    void close();
    // Slots taken now.
    unsigned taken() const;

private:
    struct State;
    struct Held;
    std::shared_ptr<State> state;
};
