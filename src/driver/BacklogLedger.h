// BacklogLedger: the memory that the device sockets' backlogs keep, all devices together,
// against one bound (past it the drain thread detaches the device whose backlog keeps the
// most), and when enough of that memory has been freed to hand it back to the system.
//
// Ownership: shared by the driver, each of its device sockets and the drain thread.
//
// Threads: any. `mutex` guards every field; it is taken last (a socket's writeMutex may
// be held) and nothing is called while it is held.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

class BacklogLedger {
public:
    static constexpr size_t kDefaultLimit = size_t(256) << 20;
    // Freed backlog memory goes back to the system once this much has drained since it
    // last did: large enough that a busy device's brief backlogs never cost a trim.
    static constexpr size_t kTrimAfter = size_t(32) << 20;

    explicit BacklogLedger(size_t limit = kDefaultLimit) : limitBytes(limit) {}
    BacklogLedger(const BacklogLedger&) = delete;
    BacklogLedger& operator=(const BacklogLedger&) = delete;

    void setLimit(size_t limit);
    size_t limit() const;
    // Adds what a queued reply keeps; true when all backlogs together are then past the bound.
    bool add(size_t bytes);
    // Takes off what a reply kept, once it is written or dropped and its memory freed.
    void remove(size_t bytes);
    size_t total() const;
    bool pastBound() const;
    // True, once, when the backlogs have freed kTrimAfter bytes or more since the last true.
    bool takeTrim();

    // The decisions, pure.
    static bool past(size_t total, size_t limit) { return total > limit; }
    static bool trimDue(size_t peak, size_t total) { return peak > total && peak - total >= kTrimAfter; }
    // The index of the backlog that keeps the most (the first of equals); `held` is not empty.
    static size_t largest(const std::vector<size_t>& held);

private:
    mutable std::mutex mutex;
    size_t limitBytes;
    size_t totalBytes = 0;
    size_t peakBytes = 0; // the most the total reached since the last trim
};
