// Tests that pass, skip and fail on purpose, for gtest_status_test.sh: never run unfiltered.
#include <gtest/gtest.h>

TEST(Probe, Passes) { SUCCEED(); }
TEST(Probe, Skips) { GTEST_SKIP() << "skips on purpose"; }
TEST(Probe, Fails) { FAIL() << "fails on purpose"; }
