/*
 * Counts texts in one-second windows, and reports the previous window's drop count with the first
 * text after that window ends.
 */
#include "connection/NoticeLimiter.h"

NoticeLimiter::Decision NoticeLimiter::admit(Clock::time_point now)
{
    Decision d;
    if (!started || now - windowStart >= std::chrono::seconds(1)) {
        d.droppedBefore = dropped;
        started = true;
        windowStart = now;
        shown = 0;
        dropped = 0;
    }
    if (shown < kPerSecond) {
        ++shown;
    } else {
        ++dropped;
        d.show = false;
    }
    return d;
}
