// ListenFor: one awaited confirmation of a command (a device now in use, no longer in
// use, the server's answer to a stop, or a server's reverse-client list). Registered in
// IPCServer::listenFors by the main thread; completed by main-thread handlers while they
// hold listenForMutex; waited on, removed and deleted by the server thread of its
// request. `mutex` guards `result` and `done` (lock order: IPCServer::listenForMutex,
// then this mutex).
#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <cstdint>

class ListenFor : public wxObject {
public:
    // ServerAnswer: completed by the server's answer to the request, which becomes the
    // reply (`useResult`).
    enum Kind : uint32_t { InUse = 0, NotInUse = 1, ServerAnswer = 2 };

    ListenFor(uint32_t address, uint16_t connectionId, uint32_t kind)
        : address(address), connectionId(connectionId), condition(mutex), kind(kind)
    {
    }

    // Marks the waiter done (with `text` as its result when given) and wakes it.
    void complete(const wxString* text = nullptr);
    // Marks it done with `text` as its reply, whatever completes it afterwards.
    void fail(const wxString& text);

    // Waits until done or until `timeoutMs` have passed since the call, however often
    // the wait wakes up early. Returns the reply: `reply` when confirmed, the result when
    // `useResult` and done, else `timeoutResult`.
    wxString wait(const wxString& reply, long timeoutMs);

    uint32_t address;
    uint16_t connectionId;
    wxString key;
    wxString result;
    wxString timeoutResult = "FAILED";
    bool done = false;
    wxMutex mutex;
    wxCondition condition;
    uint32_t kind;
    bool useResult = false;
    // USE: the record showing the device in use here came before the bridge served it
    // (main thread only).
    bool recordSeen = false;
};
