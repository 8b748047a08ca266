// BacklogLedger: the memory that the device sockets' backlogs keep, all devices together,
// against one bound (past it the drain thread detaches the device whose backlog keeps the
// most).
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

    // The decisions, pure.
    static bool past(size_t total, size_t limit) { return total > limit; }
    // The index of the backlog that keeps the most (the first of equals); `held` is not empty.
    static size_t largest(const std::vector<size_t>& held);

private:
    mutable std::mutex mutex;
    size_t limitBytes;
    size_t totalBytes = 0;
};
