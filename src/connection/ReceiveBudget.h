// ReceiveBudget: the memory that all connections' receive sides hold for large frames
// (the staging of a compressed body, a message being read or decompressed, the chunk a
// skipped message is read through), all connections together, against one bound. A frame
// that would pass it waits, first come first served, until the frames before it have been
// handed on; nothing is dropped, the peer's bytes wait in its socket. A frame is admitted
// whatever its size when no other frame holds anything, so one of up to MAX_MESSAGE_SIZE
// always gets through.
//
// When kTrimAfter bytes of large frames have come and gone and then nothing has been
// held for a while, the heap's free pages go back to the system (trimIfDue): the
// allocator settings keep freed blocks for reuse, in every thread's arena, which a burst
// of large frames would otherwise leave resident. Steady traffic keeps something held and
// is not trimmed.
//
// Ownership: one per process (process()); tests make their own. Charge is what one
// receive thread holds, given back when it goes.
//
// Threads: any. `mutex` guards every field; nothing is called while it is held, except
// malloc_trim by trimIfDue, which takes no lock of ours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class ReceiveBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kDefaultLimit = size_t(256) << 20;
    // Buffers up to this size are not charged: every message before a login, and every
    // message of a type without bulk data, fits, and a connection keeps one such staging
    // buffer for good.
    static constexpr size_t kChargeFrom = size_t(66) << 10;
    // Large frames of this many bytes in all since the last trim are a burst whose memory
    // should go back afterwards.
    static constexpr size_t kTrimAfter = size_t(64) << 20;
    // How long nothing must have been held before the trim (the last frames handed on
    // have been dealt with by then), and how often at most it runs.
    static constexpr Clock::duration kTrimQuiet = std::chrono::seconds(1);
    static constexpr Clock::duration kTrimEvery = std::chrono::seconds(5);
    // How often a waiting frame looks at its stop condition.
    static constexpr Clock::duration kStopPoll = std::chrono::milliseconds(50);

    explicit ReceiveBudget(size_t limit = kDefaultLimit) : limitBytes(limit) {}
    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    static ReceiveBudget& process();

    // What one receive thread holds; released when it goes or on release().
    class Charge {
    public:
        explicit Charge(ReceiveBudget& budget) : budget(&budget) {}
        ~Charge() { release(); }
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        // Holds `total` bytes (at once when that is no more than now), waiting for room;
        // false when `stop` turned true first (the charge is then unchanged). `waiting`
        // is called with true when it starts to wait and with false when it stops.
        bool growTo(size_t total, const std::function<bool()>& stop, const std::function<void(bool)>& waiting = {});
        void release();
        size_t bytes() const { return held; }

    private:
        ReceiveBudget* budget;
        size_t held = 0;
    };

    // What a buffer of `bytes` counts: nothing up to kChargeFrom.
    static size_t counted(size_t bytes) { return bytes > kChargeFrom ? bytes : 0; }

    size_t held() const;
    size_t limit() const;
    // Trims the heap when trimDue says so at `now`; true when it did.
    bool trimIfDue(Clock::time_point now = Clock::now());

    // The decisions, pure.
    // Whether a frame may grow to `total` bytes while the other frames hold `othersHeld`,
    // `othersWaiting` of it in frames that wait for more themselves: when it fits, or
    // when no other frame is still reading (one that waits cannot give anything back).
    static bool admits(size_t othersHeld, size_t othersWaiting, size_t total, size_t limit)
    {
        return othersHeld == othersWaiting || othersHeld + total <= limit;
    }
    static bool trimDue(size_t held, size_t released, Clock::duration quietFor, Clock::duration sinceTrim)
    {
        return held == 0 && released >= kTrimAfter && quietFor >= kTrimQuiet && sinceTrim >= kTrimEvery;
    }

private:
    bool grow(size_t& mine, size_t total, const std::function<bool()>& stop, const std::function<void(bool)>& waiting);
    void give(size_t bytes);

    mutable std::mutex mutex;
    std::condition_variable room;
    const size_t limitBytes;
    size_t heldBytes = 0;
    size_t waitingBytes = 0;  // held by frames that wait for more
    std::deque<uint64_t> queue;  // tickets of the frames waiting, first come first
    uint64_t nextTicket = 0;
    size_t releasedSinceTrim = 0;
    Clock::time_point emptySince = Clock::now();
    Clock::time_point lastTrim{};
};
