// LogThrottle: keeps a record that others can make repeat at will (a refused peer, a
// client over the limit) to a bounded rate: the first one is logged at once, the rest of
// each interval only counted and reported in one summary when the interval is over.
//
// A plain value with no lock: one thread owns it (the socket accept thread, a
// connection's receive thread) and passes it the time, so tests can drive it with
// made-up clocks.
#pragma once

#include <chrono>

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval) : interval(interval) {}

    // Counts one event at `now`. True: log it now. False: it is held back for the summary.
    bool note(Clock::time_point now);
    // The summary due at `now`: the number of events held back once an interval has
    // passed since the last record (which the summary then becomes), else 0.
    unsigned long takeSummary(Clock::time_point now);
    // Milliseconds from `now` until a summary is due (0 when it already is), -1 when
    // nothing is held back.
    int msUntilSummary(Clock::time_point now) const;
    // True while events are held back for a summary.
    bool holding() const { return held != 0; }
    // True when nothing is held back and the next event would be logged at once: the
    // throttle is then as good as a new one.
    bool idle(Clock::time_point now) const;

    const Clock::duration interval;

private:
    bool logged = false;
    Clock::time_point lastRecord;
    unsigned long held = 0;
};
