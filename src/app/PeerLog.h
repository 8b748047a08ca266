// PeerLog: the log lines that a peer (a server) can cause as often as it likes, each kind
// of line through its own LogThrottle: the first of a kind is logged at once, the rest
// of each interval only counted and reported in one summary line ("KIND: N more not
// logged (one line per 10 s)"). Keeps a flooding peer from growing the log without end.
//
// A kind is a text naming the line, with at most a message type or a device address in
// it. At most kMaxKinds are kept: a kind whose throttle is as good as new makes room,
// and past that every new kind shares one throttle, so a peer cycling through
// addresses gets no more lines than that.
//
// Threads: any; one mutex guards the throttles and is never held while logging. Due
// summaries go out with the next line of their kind, or when the owner calls logDue
// (the protocol handler's thread does when it waits) or logAll (at its end).
#pragma once

#include "control/LogThrottle.h"

#include <wx/log.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <map>
#include <vector>

class PeerLog {
public:
    using Clock = LogThrottle::Clock;
    static constexpr std::chrono::seconds kInterval{10};
    static constexpr size_t kMaxKinds = 64;

    explicit PeerLog(Clock::duration interval = kInterval) : interval(interval) {}

    // Counts one line of `kind`. True: the caller logs it now. A summary of `kind` that
    // is due is logged first, at `level`.
    bool admit(const wxString& kind, wxLogLevel level, Clock::time_point now = Clock::now());
    // Logs the summaries due at `now`; returns the milliseconds until the next one is
    // due, -1 when nothing is held back.
    int logDue(Clock::time_point now = Clock::now());
    // Logs every count still held back.
    void logAll(Clock::time_point now = Clock::now());

private:
    struct Kind {
        Kind(const wxString& n, Clock::duration interval, wxLogLevel l) : name(n), throttle(interval), level(l) {}
        wxString name;
        LogThrottle throttle;
        wxLogLevel level;
    };
    struct Summary {
        wxString kind;
        wxLogLevel level;
        unsigned long count;
    };
    void logSummaries(const std::vector<Summary>& due) const;
    // The throttle of `kind`, made when there is room; mutex held.
    Kind& kindLocked(const wxString& kind, wxLogLevel level, Clock::time_point now);

    const Clock::duration interval;
    wxMutex mutex;
    std::map<wxString, Kind> kinds;
};
