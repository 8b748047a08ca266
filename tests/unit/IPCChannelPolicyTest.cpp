// What the command channel does with a pre-made entry at one of its paths, and how
// often a record that others can make repeat reaches the log: pure decisions, as tables.
#include "control/ChannelPathPolicy.h"
#include "control/LogThrottle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using P = ChannelPathPolicy;
const uid_t kMe = 0, kOther = 4321;

struct stat entry(mode_t typeAndMode, uid_t uid)
{
    struct stat st {};
    st.st_mode = typeAndMode;
    st.st_uid = uid;
    return st;
}

}  // namespace

TEST(ChannelPathPolicy, OnlyOurOwnEntryOfTheRightTypeIsKept)
{
    struct Case {
        const char* name;
        bool found;
        mode_t typeAndMode;
        uid_t uid;
        mode_t want;
        P::Action action;
    } cases[] = {
        {"nothing there", false, 0, kMe, S_IFIFO, P::Action::Create},
        {"our FIFO", true, S_IFIFO | 0600, kMe, S_IFIFO, P::Action::Use},
        // someone may hold it open from while it was readable
        {"our FIFO open to all", true, S_IFIFO | 0644, kMe, S_IFIFO, P::Action::Replace},
        {"our FIFO without any mode", true, S_IFIFO, kMe, S_IFIFO, P::Action::Replace},
        {"another user's FIFO", true, S_IFIFO | 0600, kOther, S_IFIFO, P::Action::Replace},
        {"our file", true, S_IFREG | 0600, kMe, S_IFIFO, P::Action::Replace},
        {"a link", true, S_IFLNK | 0777, kMe, S_IFIFO, P::Action::Replace},
        {"a directory for a FIFO", true, S_IFDIR | 0700, kMe, S_IFIFO, P::Action::Replace},
        {"our directory", true, S_IFDIR | 0700, kMe, S_IFDIR, P::Action::Use},
        {"our directory open to all", true, S_IFDIR | 0777, kMe, S_IFDIR, P::Action::Use},
        {"another user's directory", true, S_IFDIR | 0700, kOther, S_IFDIR, P::Action::Replace},
        {"a link for a directory", true, S_IFLNK | 0777, kMe, S_IFDIR, P::Action::Replace},
        {"a FIFO for a directory", true, S_IFIFO | 0700, kMe, S_IFDIR, P::Action::Replace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode_t mode = c.want == S_IFDIR ? 0700 : 0600;
        EXPECT_EQ(P::decide(c.found, entry(c.typeAndMode, c.uid), c.want, mode, kMe), c.action);
    }
}

TEST(ChannelPathPolicy, OursOnlyWithTypeOwnerAndExactMode)
{
    struct Case {
        const char* name;
        mode_t typeAndMode;
        uid_t uid;
        bool ours;
    } cases[] = {
        {"our FIFO", S_IFIFO | 0600, kMe, true},
        {"our FIFO, readable by others", S_IFIFO | 0604, kMe, false},
        {"our FIFO, set-uid bit", S_IFIFO | 04600, kMe, false},
        {"another user's FIFO", S_IFIFO | 0600, kOther, false},
        {"our directory", S_IFDIR | 0600, kMe, false},
        {"our link", S_IFLNK | 0600, kMe, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(P::isOurs(entry(c.typeAndMode, c.uid), S_IFIFO, 0600, kMe), c.ours);
    }
}

TEST(ChannelPathPolicy, DescribesWhatIsThere)
{
    struct Case {
        mode_t typeAndMode;
        uid_t uid;
        const char* text;
    } cases[] = {
        {S_IFIFO | 0644, kMe, "a FIFO with mode 0644"},
        {S_IFIFO | 0600, kOther, "a FIFO of user 4321 with mode 0600"},
        {S_IFDIR | 01777, kOther, "a directory of user 4321 with mode 1777"},
        {S_IFREG | 0600, kMe, "a regular file with mode 0600"},
        {S_IFLNK | 0777, kOther, "a symbolic link of user 4321"},
        {S_IFSOCK | 0755, kMe, "a socket with mode 0755"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(P::describe(entry(c.typeAndMode, c.uid), kMe), c.text);
}

TEST(LogThrottle, FirstAtOnceThenOneSummaryPerInterval)
{
    using namespace std::chrono;
    const LogThrottle::Clock::time_point t0{};
    LogThrottle t(seconds(10));
    // Step: event (true) or summary check (false) at a time in ms; what it gives.
    struct Step {
        int ms;
        bool event;
        unsigned long want;  // 1/0 for events (logged or not), the count for summaries
        int untilSummary;    // msUntilSummary afterwards
    } steps[] = {
        {0, false, 0, -1},          // nothing yet: no summary, none due
        {0, true, 1, -1},           // the first is logged at once
        {1, true, 0, 9999},         // the next ones are held back...
        {5000, true, 0, 5000},
        {9999, false, 0, 1},        // ...not summarised early
        {10000, false, 2, -1},      // the summary counts them and is the new record
        {10001, true, 0, 9999},     // so the next one waits for the next interval
        {25000, false, 1, -1},
        {40000, true, 1, -1},       // after a quiet interval an event is logged at once
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.ms);
        auto now = t0 + milliseconds(s.ms);
        if (s.event)
            EXPECT_EQ(t.note(now) ? 1u : 0u, s.want);
        else
            EXPECT_EQ(t.takeSummary(now), s.want);
        EXPECT_EQ(t.msUntilSummary(now), s.untilSummary);
    }
}

TEST(LogThrottle, AFloodGivesBoundedRecords)
{
    using namespace std::chrono;
    LogThrottle t(seconds(10));
    const LogThrottle::Clock::time_point t0{};
    unsigned long records = 0, counted = 0;
    // 100,000 events a second for a minute, with a summary check after each.
    for (long us = 0; us < 60'000'000; us += 10) {
        auto now = t0 + microseconds(us);
        if (unsigned long n = t.takeSummary(now)) {
            ++records;
            counted += n;
        }
        if (t.note(now)) {
            ++records;
            ++counted;
        }
    }
    unsigned long left = t.takeSummary(t0 + minutes(5));
    EXPECT_LE(records, 7u);
    EXPECT_EQ(counted + left, 6'000'000u);
}
