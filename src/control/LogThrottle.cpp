/*
 * Rate-limits one kind of log record. The first event, or the first after an interval, is logged
 * at once and starts a new interval. Later events in that interval are counted for a single
 * summary, which itself restarts the interval.
 */
#include "control/LogThrottle.h"

bool LogThrottle::note(Clock::time_point now)
{
    if (!logged || now - lastRecord >= interval) {
        logged = true;
        lastRecord = now;
        return true;
    }
    ++held;
    return false;
}

unsigned long LogThrottle::takeSummary(Clock::time_point now)
{
    if (held == 0 || now - lastRecord < interval)
        return 0;
    unsigned long n = held;
    held = 0;
    lastRecord = now;
    return n;
}

int LogThrottle::msUntilSummary(Clock::time_point now) const
{
    if (held == 0)
        return -1;
    // Rounded up, so 2.3 ms left gives 3, and a caller that waits that long never wakes before the
    // summary is due.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(lastRecord + interval - now).count();
    return left > 0 ? int(left) : 0;
}

bool LogThrottle::idle(Clock::time_point now) const
{
    return held == 0 && (!logged || now - lastRecord >= interval);
}
