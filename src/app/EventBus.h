// EventBus: the one way components post thread events to the application object and
// read their payloads back.
//
// Threads: the post functions may be called from any thread; queuing takes only the
// framework's own short lock and never runs a handler in the caller. `payload` is
// called by handlers on the main thread.
#pragma once

#include <wx/any.h>
#include <wx/event.h>
#include <wx/string.h>

#include <cstddef>
#include <memory>

class EventBus {
public:
    // Queues an event with no payload under `id`.
    static void post(int id);
    // Queues an event whose integer is `value` (a connection id, -1 for all).
    static void postInt(int id, int value);
    // Queues an event whose text is `text`.
    static void postString(int id, const wxString& text);
    // Queues an event carrying a copy of `record`.
    template <class T>
    static void postPayload(int id, const T& record)
    {
        wxThreadEvent* ev = new wxThreadEvent(wxEVT_THREAD, id);
        ev->SetPayload(record);
        queue(ev);
    }
    // The same, and the event holds `held` (an EventWindow slot) until it is destroyed:
    // after its handlers have run, or with a queue that is discarded.
    template <class T>
    static void postPayload(int id, const T& record, std::shared_ptr<void> held)
    {
        wxThreadEvent* ev = newHolding(id, std::move(held));
        ev->SetPayload(record);
        queue(ev);
    }
    static void postString(int id, const wxString& text, std::shared_ptr<void> held);

    // Copies the event's payload into `out` when it is exactly a T. Any other payload
    // (possible only through the EVT command) is reported through the assertion
    // handler and false is returned, so the handler ignores the event.
    template <class T>
    static bool payload(const wxThreadEvent& ev, T& out)
    {
        const wxAny& any = anyOf(ev);
        if (!any.CheckType<T>()) {
            reportMismatch(ev.GetId());
            return false;
        }
        out = any.As<T>();
        return true;
    }

    // One row of a class's handler table: the handler of T for the events `id`.
    template <class T>
    struct Binding {
        int id;
        void (T::*handler)(wxThreadEvent&);
    };
    // Binds every row of `table` on `bus` for `target`, or unbinds them when `bind` is
    // false, so one table serves both.
    template <class T, size_t N>
    static void bindAll(wxEvtHandler* bus, const Binding<T> (&table)[N], T* target, bool bind)
    {
        for (const Binding<T>& row : table) {
            if (bind)
                bus->Bind(wxEVT_THREAD, row.handler, target, row.id);
            else
                bus->Unbind(wxEVT_THREAD, row.handler, target, row.id);
        }
    }

    // True when the event carries a payload of exactly the type T.
    template <class T>
    static bool holds(const wxThreadEvent& ev)
    {
        return anyOf(ev).CheckType<T>();
    }

private:
    static wxThreadEvent* newHolding(int id, std::shared_ptr<void> held);
    static void queue(wxThreadEvent* ev);
    static const wxAny& anyOf(const wxThreadEvent& ev);
    static void reportMismatch(int id);
};
