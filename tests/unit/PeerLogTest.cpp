// Lines a server can repeat: the first of each kind at once, the rest of an interval
// counted into one summary at the kind's level, due summaries logged when asked, and a
// bounded number of kinds whatever the texts.
#include "LogCapture.h"
#include "app/PeerLog.h"

#include <gtest/gtest.h>

namespace {

using Clock = PeerLog::Clock;
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
const auto s = [](int n) { return std::chrono::seconds(n); };

std::vector<std::string> texts(LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        out.push_back(l.text);
    return out;
}

}  // namespace

TEST(PeerLog, FirstOfAKindAtOnceTheRestCountedIntoOneSummary)
{
    LogCapture log;
    PeerLog p(s(10));
    EXPECT_TRUE(p.admit("A", wxLOG_Error, t0));
    EXPECT_FALSE(p.admit("A", wxLOG_Error, t0 + s(1)));
    EXPECT_TRUE(p.admit("B", wxLOG_Message, t0 + s(1)));  // kinds are throttled apart
    EXPECT_FALSE(p.admit("A", wxLOG_Error, t0 + s(2)));
    EXPECT_EQ(p.logDue(t0 + s(3)), 7000);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(p.logDue(t0 + s(10)), -1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, wxLOG_Error);
    EXPECT_EQ(log.lines()[0].text, "A: 2 more not logged (one line per 10 s)");

    // Counted again after its summary. A summary that falls due with the next line
    // goes out in its place, and that line is counted for the next one.
    EXPECT_FALSE(p.admit("A", wxLOG_Error, t0 + s(11)));
    EXPECT_FALSE(p.admit("A", wxLOG_Error, t0 + s(25)));
    EXPECT_EQ(texts(log).back(), "A: 1 more not logged (one line per 10 s)");
    EXPECT_FALSE(p.admit("A", wxLOG_Error, t0 + s(26)));
    p.logAll(t0 + s(26));
    EXPECT_EQ(texts(log).back(), "A: 2 more not logged (one line per 10 s)");
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(PeerLog, KindsAreBoundedAndIdleOnesMakeRoom)
{
    LogCapture log;
    PeerLog p(s(10));
    for (size_t i = 0; i < PeerLog::kMaxKinds; ++i)
        ASSERT_TRUE(p.admit(wxString::Format("device %zu", i), wxLOG_Message, t0));
    // Full: new kinds share one throttle.
    EXPECT_TRUE(p.admit("device 1000", wxLOG_Message, t0));
    EXPECT_FALSE(p.admit("device 1001", wxLOG_Message, t0));
    EXPECT_FALSE(p.admit("device 1002", wxLOG_Message, t0));
    EXPECT_FALSE(p.admit("device 0", wxLOG_Message, t0 + s(1)));
    // Once their interval is over, kinds with nothing held make room again.
    EXPECT_TRUE(p.admit("device 2000", wxLOG_Message, t0 + s(10)));
    EXPECT_FALSE(p.admit("device 2000", wxLOG_Message, t0 + s(10)));
    p.logAll(t0 + s(10));
    const auto lines = texts(log);
    const std::string others = "(other lines a server caused): 2 more not logged (one line per 10 s)";
    EXPECT_NE(std::find(lines.begin(), lines.end(), others), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "device 0: 1 more not logged (one line per 10 s)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "device 2000: 1 more not logged (one line per 10 s)"), lines.end());
}
