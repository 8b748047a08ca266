// SyncClass: the rendezvous of one command-channel request. Owned by the server thread
// that handles the request; the main thread reaches it only through the request event
// and stops touching it once it has called `complete`. `mutex` guards `reply`, `done`
// and `listenFor`.
#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>

class ListenFor;

class SyncClass : public wxObject {
public:
    SyncClass() : condition(mutex) {}

    // The main thread's end of every request: stores the reply and wakes the waiter.
    void complete(const wxString& text);

    wxString reply;
    wxMutex mutex;
    wxCondition condition;
    bool done = false;
    ListenFor* listenFor = nullptr;  // set by the interpreter before `complete`
};
