// The bound of all device sockets' backlogs together: when it is passed, and which
// backlog goes.
#include "driver/BacklogLedger.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(BacklogLedger, DecisionsOnTheTotal)
{
    constexpr size_t M = size_t(1) << 20;
    struct Row {
        const char* name;
        size_t total, limit;
        bool past;
    } bounds[] = {
        {"empty", 0, 256 * M, false},
        {"at the bound", 256 * M, 256 * M, false},
        {"one byte past", 256 * M + 1, 256 * M, true},
        {"no room at all", 1, 0, true},
    };
    for (const Row& r : bounds)
        EXPECT_EQ(BacklogLedger::past(r.total, r.limit), r.past) << r.name;

    struct Largest {
        const char* name;
        std::vector<size_t> held;
        size_t index;
    } largest[] = {
        {"one", {7}, 0},
        {"the last", {1, 2, 3}, 2},
        {"the middle", {4, 9, 1}, 1},
        {"the first of equals", {5, 8, 8}, 1},
    };
    for (const Largest& r : largest)
        EXPECT_EQ(BacklogLedger::largest(r.held), r.index) << r.name;
}

// The ledger's own accounting: past its bound while the charges exceed it.
TEST(BacklogLedger, TotalAgainstTheBound)
{
    BacklogLedger ledger(100);
    EXPECT_FALSE(ledger.add(60));
    EXPECT_TRUE(ledger.add(41));
    EXPECT_TRUE(ledger.pastBound());
    ledger.remove(41);
    EXPECT_FALSE(ledger.pastBound());
    EXPECT_EQ(ledger.total(), 60u);
    ledger.remove(61);
    EXPECT_EQ(ledger.total(), 0u) << "never below zero";
    ledger.setLimit(0);
    EXPECT_TRUE(ledger.add(1));
}
