/*
 * Counts lines per kind under the mutex and gathers due summaries into a local vector. The
 * summaries are logged only after the lock is released. kindLocked finds or creates the throttle
 * for a kind, while logDue sweeps every kind and reports the nearest wait.
 */
#include "app/PeerLog.h"
#include "app/ThreadLog.h"

bool PeerLog::admit(const wxString& kind, wxLogLevel level, Clock::time_point now)
{
    std::vector<Summary> due;
    bool logNow;
    {
        wxMutexLocker lock(mutex);
        Kind& k = kindLocked(kind, level, now);
        // The due summary is taken before this line is noted, so it is logged ahead of the line.
        if (unsigned long n = k.throttle.takeSummary(now))
            due.push_back({k.name, k.level, n});
        logNow = k.throttle.note(now);
    }
    logSummaries(due);
    return logNow;
}

PeerLog::Kind& PeerLog::kindLocked(const wxString& kind, wxLogLevel level, Clock::time_point now)
{
    auto it = kinds.find(kind);
    if (it != kinds.end())
        return it->second;
    // When the map is full, kinds whose throttle reports idle are erased to make room.
    if (kinds.size() >= kMaxKinds)
        for (auto k = kinds.begin(); k != kinds.end();)
            k = k->second.throttle.idle(now) ? kinds.erase(k) : std::next(k);
    // If the map is still full, the kind shares the fixed catch-all name, whose level comes from
    // whichever caller created it first.
    const wxString name = kinds.size() < kMaxKinds ? kind : wxString("(other lines a server caused)");
    it = kinds.find(name);
    if (it == kinds.end())
        it = kinds.emplace(name, Kind(name, interval, level)).first;
    return it->second;
}

int PeerLog::logDue(Clock::time_point now)
{
    std::vector<Summary> due;
    int next = -1;
    {
        wxMutexLocker lock(mutex);
        for (auto& [name, k] : kinds) {
            if (unsigned long n = k.throttle.takeSummary(now))
                due.push_back({name, k.level, n});
            const int ms = k.throttle.msUntilSummary(now);
            // Keeps the smallest non-negative wait; next stays -1 when no kind reports one.
            if (ms >= 0 && (next < 0 || ms < next))
                next = ms;
        }
    }
    logSummaries(due);
    return next;
}

void PeerLog::logAll(Clock::time_point now)
{
    // Every held count is due once a whole interval has passed.
    logDue(now + interval);
}

void PeerLog::logSummaries(const std::vector<Summary>& due) const
{
    // Whole seconds only: a 10 s interval prints 10, and any interval under one second prints 0.
    const long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
    for (const Summary& s : due)
        zkLogGeneric(s.level, "%s: %lu more not logged (one line per %ld s)", s.kind, s.count, seconds);
}
