/*
 * Hands one result from a completing thread to one waiting thread. The completing thread sets
 * result, done and useResult under the mutex and signals the condition. The waiter rechecks done
 * under the same mutex.
 */
#include "control/ListenFor.h"

#include <chrono>

void ListenFor::complete(const wxString* text)
{
    wxMutexLocker lock(mutex);
    // Without text, the result is left as is and useResult is not set, so wait returns the
    // caller's reply.
    if (text)
        result = *text;
    done = true;
    condition.Signal();
}

void ListenFor::fail(const wxString& text)
{
    wxMutexLocker lock(mutex);
    result = text;
    useResult = true;
    done = true;
    condition.Signal();
}

wxString ListenFor::wait(const wxString& reply, long timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // One fixed deadline: an early wake-up waits only for what is left of it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    wxMutexLocker lock(mutex);
    while (!done) {
        long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // Ends the wait once the deadline has passed, even when the last wake-up was spurious.
        if (left <= 0)
            break;
        condition.WaitTimeout(static_cast<unsigned long>(left));
    }
    // Checked after the loop, so a completion that lands right at the deadline still counts.
    if (done)
        return useResult ? result : reply;
    return timeoutResult;
}
