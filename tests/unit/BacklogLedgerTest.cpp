// The bound of all device sockets' backlogs together: when it is passed, which backlog
// goes, and when freed memory is handed back.
#include "driver/BacklogLedger.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(BacklogLedger, DecisionsOnTheTotal)
{
    constexpr size_t M = size_t(1) << 20;
    constexpr size_t T = BacklogLedger::kTrimAfter;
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

    struct Trim {
        const char* name;
        size_t peak, total;
        bool due;
    } trims[] = {
        {"nothing held", 0, 0, false},
        {"still held", 300 * M, 300 * M, false},
        {"a small drain", T - 1, 0, false},
        {"drained enough", T, 0, true},
        {"drained enough, some still held", 100 * M + T, 100 * M, true},
        {"a total above its peak", 0, 5 * M, false},
    };
    for (const Trim& r : trims)
        EXPECT_EQ(BacklogLedger::trimDue(r.peak, r.total), r.due) << r.name;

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

// The ledger's own accounting: past its bound while the charges exceed it, and one trim
// per large drain.
TEST(BacklogLedger, TotalPeakAndTrim)
{
    constexpr size_t T = BacklogLedger::kTrimAfter;
    BacklogLedger ledger(2 * T);
    EXPECT_FALSE(ledger.add(T));
    EXPECT_TRUE(ledger.add(T + 1));
    EXPECT_TRUE(ledger.pastBound());
    EXPECT_FALSE(ledger.takeTrim()) << "nothing freed yet";
    ledger.remove(T + 1);
    EXPECT_FALSE(ledger.pastBound());
    EXPECT_TRUE(ledger.takeTrim());
    EXPECT_FALSE(ledger.takeTrim()) << "once per drain";
    ledger.remove(T);
    EXPECT_EQ(ledger.total(), 0u);
    EXPECT_TRUE(ledger.takeTrim());
    ledger.remove(1);
    EXPECT_EQ(ledger.total(), 0u) << "never below zero";
    ledger.setLimit(0);
    EXPECT_TRUE(ledger.add(1));
}
