/*
 * Keeps the budget's books: a Charge's growTo and release go through grow and give, which share
 * heldBytes, the ticket queue and the condition variable `room`. grow waits for its turn and for
 * admits(); give wakes the waiters and notes when nothing is held any more. trimIfDue reads that
 * moment under the mutex but trims outside it.
 */
#include "connection/ReceiveBudget.h"

#include <malloc.h>

#include <algorithm>

ReceiveBudget& ReceiveBudget::process()
{
    // Never destroyed: receive threads may still end while the process exits.
    static ReceiveBudget* const budget = new ReceiveBudget();
    return *budget;
}

bool ReceiveBudget::Charge::growTo(size_t total, const std::function<bool()>& stop,
                                   const std::function<void(bool)>& waiting)
{
    if (total <= held)
        return true;
    return budget->grow(held, total, stop, waiting);
}

void ReceiveBudget::Charge::release()
{
    if (held == 0)
        return;
    budget->give(held);
    held = 0;
}

bool ReceiveBudget::grow(size_t& mine, size_t total, const std::function<bool()>& stop,
                         const std::function<void(bool)>& waiting)
{
    std::unique_lock<std::mutex> lock(mutex);
    const uint64_t ticket = nextTicket++;
    queue.push_back(ticket);
    bool waited = false;
    bool admitted = false;
    for (;;) {
        // This frame's own bytes join waitingBytes only once it has waited, so they are taken out
        // here to leave only the other frames' waiting bytes.
        const size_t othersWaiting = waitingBytes - (waited ? mine : 0);
        // Only the front ticket can be admitted, so a smaller frame behind it never overtakes.
        if (queue.front() == ticket && admits(heldBytes - mine, othersWaiting, total, limitBytes)) {
            admitted = true;
            break;
        }
        if (stop && stop())
            break;
        // The first miss records this frame as waiting and calls `waiting` with the lock released,
        // then checks again without sleeping.
        if (!waited) {
            waited = true;
            waitingBytes += mine;
            if (waiting) {
                lock.unlock();
                waiting(true);
                lock.lock();
            }
            continue;
        }
        room.wait_for(lock, kStopPoll);
    }
    queue.erase(std::find(queue.begin(), queue.end(), ticket));
    if (waited)
        waitingBytes -= mine;
    if (admitted) {
        // Growing from 100 KiB to 300 KiB adds 200 KiB to heldBytes.
        heldBytes += total - mine;
        mine = total;
    }
    // The next in line may fit now, or be first now.
    room.notify_all();
    lock.unlock();
    if (waited && waiting)
        waiting(false);
    return admitted;
}

void ReceiveBudget::give(size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Clamped so that heldBytes never wraps below zero.
        heldBytes -= std::min(bytes, heldBytes);
        releasedSinceTrim += bytes;
        if (heldBytes == 0)
            emptySince = Clock::now();
    }
    room.notify_all();
}

size_t ReceiveBudget::held() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return heldBytes;
}

size_t ReceiveBudget::limit() const
{
    return limitBytes;
}

bool ReceiveBudget::trimIfDue(Clock::time_point now)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!trimDue(heldBytes, releasedSinceTrim, now - emptySince, now - lastTrim))
            return false;
        releasedSinceTrim = 0;
        lastTrim = now;
    }
    malloc_trim(0);
    return true;
}
