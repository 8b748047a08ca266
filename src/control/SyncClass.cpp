/*
 * Hands a request's reply to its waiting server thread under the mutex.
 */
#include "control/SyncClass.h"

void SyncClass::complete(const wxString& text)
{
    wxMutexLocker lock(mutex);
    reply = text;
    done = true;
    condition.Signal();
}
