/*
 * Checks the pure rules of the preferences with plain numbers, without a VM or a log: first the
 * usual choices and bounds, then values no int can hold.
 */
#include "driver/preferences.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

TEST(CheckpointInterval, HigherOfPreferenceAndJob) {
    EXPECT_EQ(effective_checkpoint_interval(60, 600), 600);
    EXPECT_EQ(effective_checkpoint_interval(3600, 600), 3600);
}

TEST(Throttles, CpuCapBounds) {
    EXPECT_EQ(cpu_usage_cap(0), 100);
    EXPECT_EQ(cpu_usage_cap(0.5), 1);
    EXPECT_EQ(cpu_usage_cap(75.9), 75);
    EXPECT_EQ(cpu_usage_cap(100), 100);
}

TEST(Throttles, NetworkCapIsTheSmallerNonZeroRate) {
    int kb = -1;
    EXPECT_TRUE(network_usage_cap(0, 102400, kb));
    EXPECT_EQ(kb, 100);
    EXPECT_TRUE(network_usage_cap(51200, 102400, kb));
    EXPECT_EQ(kb, 50);
    EXPECT_TRUE(network_usage_cap(102400, 0, kb));
    EXPECT_EQ(kb, 100);
    // Set back to -1 so that the next check can show that a false return leaves the output alone.
    kb = -1;
    EXPECT_FALSE(network_usage_cap(0, 0, kb));
    EXPECT_EQ(kb, -1);
}

TEST(Throttles, ExtremeValuesSaturateInsteadOfOverflowing) {
    const double nan = std::nan("");
    // Only the lower bound is enforced, so a huge limit saturates at INT_MAX and not at 100.
    EXPECT_EQ(cpu_usage_cap(1e20), INT_MAX);
    EXPECT_EQ(cpu_usage_cap(nan), 100);
    int kb = -1;
    EXPECT_TRUE(network_usage_cap(1e30, 0, kb));
    EXPECT_EQ(kb, INT_MAX);
    EXPECT_FALSE(network_usage_cap(nan, 0, kb));
}

}  // namespace
