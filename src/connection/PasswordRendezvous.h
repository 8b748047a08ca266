// PasswordRendezvous: a worker thread's password question to the main thread through
// EVT_SYNCHRONOUS_GET_PASSWORD, and the main thread's answer to it.
//
// The asker owns the mutex, condition, done flag and answer that the GetPasswordPayload
// points to. An asker may give up (its connection is closing while the main thread is
// busy joining it); the registry of live questions, guarded by its own mutex, lets the
// answer touch those objects only while the asker still waits. Lock order: registry
// mutex, then the question's own mutex.
//
// A thread whose owner may stop while the main thread waits for it (a reverse listener's
// TLS set-up) names, for a scope, when its questions give up (GiveUpScope): the main
// thread is then never asked to answer a thread it is waiting for.
#pragma once

#include "records/GetPasswordPayload.h"

#include <wx/string.h>

#include <functional>

class PasswordRendezvous {
public:
    // Posts the question and waits for the answer. Gives up with "" once `abandon`, or
    // the calling thread's GiveUpScope, returns true (checked before posting, then every
    // 100 ms). Worker threads only.
    static wxString ask(const wxString& prompt, const std::function<bool()>& abandon);
    // Stores `text` as the answer and wakes the asker; does nothing when the asker has
    // given up or the payload is not a live question. Main thread.
    static void answer(const GetPasswordPayload& question, const wxString& text);

    // While alive, every question the constructing thread asks also gives up once
    // `giveUp` returns true. Scopes do not nest; the thread's own, not shared.
    class GiveUpScope {
    public:
        explicit GiveUpScope(std::function<bool()> giveUp);
        ~GiveUpScope();
        GiveUpScope(const GiveUpScope&) = delete;
        GiveUpScope& operator=(const GiveUpScope&) = delete;
    };
};
