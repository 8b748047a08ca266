// The rate at which a server's texts are shown, and the count of those that are not.
#include "connection/NoticeLimiter.h"

#include <gtest/gtest.h>

TEST(NoticeLimiter, ShowsTwentyASecondAndReportsTheRestOnce)
{
    using std::chrono::milliseconds;
    const NoticeLimiter::Clock::time_point t0{std::chrono::seconds(100)};
    NoticeLimiter limiter;
    const struct {
        const char* name;
        milliseconds at;
        int texts;
        int shown;
        uint32_t reportedFirst;  // droppedBefore of the first text in the row
    } rows[] = {
        {"a burst: the first twenty shown", milliseconds(0), 25, 20, 0},
        {"still the same second", milliseconds(999), 3, 0, 0},
        {"next second: the count of the last one, once", milliseconds(1000), 21, 20, 8},
        {"a quiet gap", milliseconds(5000), 1, 1, 1},
        {"nothing dropped: nothing reported", milliseconds(6000), 1, 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int shown = 0;
        for (int i = 0; i < r.texts; ++i) {
            const NoticeLimiter::Decision d = limiter.admit(t0 + r.at);
            shown += d.show ? 1 : 0;
            EXPECT_EQ(d.droppedBefore, i == 0 ? r.reportedFirst : 0u) << "text " << i;
        }
        EXPECT_EQ(shown, r.shown);
    }
}
