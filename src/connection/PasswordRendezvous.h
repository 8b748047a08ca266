// PasswordRendezvous: a worker thread's password question to the main thread through
// EVT_SYNCHRONOUS_GET_PASSWORD, and the main thread's answer to it.
//
// The asker owns the mutex, condition, done flag and answer that the GetPasswordPayload
// points to. An asker may give up (its connection is closing while the main thread is
// busy joining it); the registry of live questions, guarded by its own mutex, lets the
// answer touch those objects only while the asker still waits. Lock order: registry
// mutex, then the question's own mutex.
#pragma once

#include "records/GetPasswordPayload.h"

#include <wx/string.h>

#include <functional>

class PasswordRendezvous {
public:
    // Posts the question and waits for the answer. Gives up with "" once `abandon`
    // returns true (checked every 100 ms). Worker threads only.
    static wxString ask(const wxString& prompt, const std::function<bool()>& abandon);
    // Stores `text` as the answer and wakes the asker; does nothing when the asker has
    // given up or the payload is not a live question. Main thread.
    static void answer(const GetPasswordPayload& question, const wxString& text);
};
