// The budget of all connections' large receive buffers: when a frame may grow, that a
// frame past it waits its turn and none is refused, that a closing connection stops
// waiting, and when the heap is trimmed.
#include "connection/ReceiveBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr size_t M = size_t(1) << 20;

bool never()
{
    return false;
}

TEST(ReceiveBudget, Decisions)
{
    struct Row {
        const char* name;
        size_t othersHeld, othersWaiting, total, limit;
        bool admitted;
    } rows[] = {
        {"nothing else held", 0, 0, 300 * M, 256 * M, true},
        {"fits", 200 * M, 0, 56 * M, 256 * M, true},
        {"one byte too many", 200 * M, 0, 56 * M + 1, 256 * M, false},
        {"every other holder waits itself", 20 * M, 20 * M, 300 * M, 256 * M, true},
        {"one other holder still reads", 20 * M, 10 * M, 300 * M, 256 * M, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ReceiveBudget::admits(r.othersHeld, r.othersWaiting, r.total, r.limit), r.admitted) << r.name;

    EXPECT_EQ(ReceiveBudget::counted(ReceiveBudget::kChargeFrom), 0u);
    EXPECT_EQ(ReceiveBudget::counted(ReceiveBudget::kChargeFrom + 1), ReceiveBudget::kChargeFrom + 1);

    const auto quiet = ReceiveBudget::kTrimQuiet, every = ReceiveBudget::kTrimEvery;
    const size_t burst = ReceiveBudget::kTrimAfter;
    struct Trim {
        const char* name;
        size_t held, released;
        ReceiveBudget::Clock::duration quietFor, sinceTrim;
        bool due;
    } trims[] = {
        {"after a burst", 0, burst, quiet, every, true},
        {"still holding", 1, burst, quiet, every, false},
        {"too little came and went", 0, burst - 1, quiet, every, false},
        {"not quiet long enough", 0, burst, quiet - 1ms, every, false},
        {"trimmed just before", 0, burst, quiet, every - 1ms, false},
    };
    for (const Trim& t : trims)
        EXPECT_EQ(ReceiveBudget::trimDue(t.held, t.released, t.quietFor, t.sinceTrim), t.due) << t.name;
}

// A frame past the bound waits until the one before it is handed on, then gets its
// room; small buffers are never counted.
TEST(ReceiveBudget, FrameWaitsForRoomAndIsNeverRefused)
{
    ReceiveBudget budget(100 * M);
    ReceiveBudget::Charge first(budget), second(budget), small(budget);
    ASSERT_TRUE(first.growTo(80 * M, never));
    ASSERT_TRUE(small.growTo(ReceiveBudget::counted(ReceiveBudget::kChargeFrom), never));
    EXPECT_EQ(budget.held(), 80 * M);

    std::atomic<bool> waiting{false};
    auto got = std::async(std::launch::async,
                          [&] { return second.growTo(50 * M, never, [&](bool w) { waiting = w; }); });
    EXPECT_EQ(got.wait_for(200ms), std::future_status::timeout) << "fits only once the first is gone";
    EXPECT_TRUE(waiting.load());
    first.release();
    ASSERT_TRUE(got.get());
    EXPECT_FALSE(waiting.load());
    EXPECT_EQ(budget.held(), 50 * M);
    second.release();
    EXPECT_EQ(budget.held(), 0u);
}

// First come, first served: a small frame behind a large waiting one does not overtake
// it, so a flood of small frames never starves a large one.
TEST(ReceiveBudget, WaitingFramesAreServedInOrder)
{
    ReceiveBudget budget(100 * M);
    ReceiveBudget::Charge holder(budget), large(budget), small(budget);
    ASSERT_TRUE(holder.growTo(60 * M, never));
    std::atomic<bool> largeWaits{false};
    auto largeGot = std::async(std::launch::async,
                               [&] { return large.growTo(90 * M, never, [&](bool w) { largeWaits = w; }); });
    while (!largeWaits.load())
        std::this_thread::sleep_for(1ms);
    auto smallGot = std::async(std::launch::async, [&] { return small.growTo(11 * M, never); });
    EXPECT_EQ(smallGot.wait_for(200ms), std::future_status::timeout) << "11 MB would fit, but the large one is first";
    holder.release();
    ASSERT_TRUE(largeGot.get());
    EXPECT_EQ(smallGot.wait_for(200ms), std::future_status::timeout) << "the large one holds 90 of 100 MB";
    large.release();
    EXPECT_TRUE(smallGot.get());
}

// A connection that closes while its frame waits stops waiting and holds nothing; the
// frame behind it moves up.
TEST(ReceiveBudget, ClosingConnectionStopsWaiting)
{
    ReceiveBudget budget(100 * M);
    ReceiveBudget::Charge holder(budget), closing(budget), next(budget);
    ASSERT_TRUE(holder.growTo(90 * M, never));
    std::atomic<bool> closed{false};
    auto closingGot = std::async(std::launch::async, [&] { return closing.growTo(50 * M, [&] { return closed.load(); }); });
    std::this_thread::sleep_for(50ms);
    auto nextGot = std::async(std::launch::async, [&] { return next.growTo(5 * M, never); });
    closed = true;
    EXPECT_FALSE(closingGot.get());
    EXPECT_EQ(closing.bytes(), 0u);
    EXPECT_TRUE(nextGot.get());
    EXPECT_EQ(budget.held(), 95 * M);
}

// Frames that each hold a part and wait for more (a compressed body's start, then the
// whole) never wait for each other for good: once no frame is reading, the first goes.
TEST(ReceiveBudget, FramesThatAllWaitDoNotBlockEachOther)
{
    ReceiveBudget budget(10 * M);
    ReceiveBudget::Charge a(budget), b(budget);
    ASSERT_TRUE(a.growTo(6 * M, never));
    ASSERT_TRUE(b.growTo(3 * M, never));
    std::atomic<bool> bWaits{false};
    auto bGot = std::async(std::launch::async, [&] { return b.growTo(8 * M, never, [&](bool w) { bWaits = w; }); });
    while (!bWaits.load() && bGot.wait_for(0s) != std::future_status::ready)
        std::this_thread::sleep_for(1ms);
    auto aGot = std::async(std::launch::async, [&] { return a.growTo(9 * M, never); });
    ASSERT_EQ(bGot.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(bGot.get());
    b.release();
    ASSERT_EQ(aGot.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(aGot.get());
}

}  // namespace
