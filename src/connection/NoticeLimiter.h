// NoticeLimiter: how many server texts (notices and server messages) of one connection are
// shown each second; the rest are counted, and the count is reported with the first text
// of a later second. Bounds what a flooding server costs the main thread and the log.
// A pure decision over the times it is given; one per protocol handler, used only on the
// handler's thread.
#pragma once

#include <chrono>
#include <cstdint>

class NoticeLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kPerSecond = 20;

    struct Decision {
        bool show = true;
        uint32_t droppedBefore = 0;  // texts not shown in the second that has just ended
    };
    Decision admit(Clock::time_point now);

private:
    Clock::time_point windowStart{};
    bool started = false;
    uint32_t shown = 0;
    uint32_t dropped = 0;
};
