/*
 * Starts threads with std::thread and turns the std::system_error that a failed creation throws
 * into a false return with the reason in words. A test hook can make chosen starts fail with
 * EAGAIN; failNext sets its counts under hookMutex. startDetached goes through start and detaches
 * only a thread that was made.
 */
#include "app/ThreadStart.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace {
// The test hook: set only by tests; `armed` spares every other start the lock.
std::atomic<bool> armed{false};
std::mutex hookMutex;
int startsToPass = 0;
int startsToFail = 0;

// True when this start is to fail (and counts it).
bool injectedFailure()
{
    if (!armed.load())
        return false;
    std::lock_guard<std::mutex> lock(hookMutex);
    // Passes are counted down before failures. failNext(2, 1) lets one start through and fails the
    // next two; after that both counts are zero and every start passes again.
    if (startsToPass > 0) {
        --startsToPass;
        return false;
    }
    if (startsToFail > 0) {
        --startsToFail;
        return true;
    }
    return false;
}
}  // namespace

bool ThreadStart::start(std::thread& thread, std::function<void()> routine, std::string* error)
{
    try {
        if (injectedFailure())
            throw std::system_error(EAGAIN, std::generic_category(), "thread creation failed (injected)");
        thread = std::thread(std::move(routine));
        return true;
    } catch (const std::system_error& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

bool ThreadStart::startDetached(std::function<void()> routine, std::string* error)
{
    std::thread thread;
    if (!start(thread, std::move(routine), error))
        return false;
    thread.detach();
    return true;
}

void ThreadStart::failNext(int count, int after)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    startsToPass = count > 0 ? after : 0;
    startsToFail = count;
    armed = count > 0;
}
