/*
 * Checks saturating_int beyond both bounds, with NaN, and for truncation toward zero (-2.9 gives
 * -2, not -3).
 */
#include "lib/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

TEST(OutsideNumbers, ExtremeValuesSaturateInsteadOfOverflowing) {
    EXPECT_EQ(saturating_int(1e20, 0), INT_MAX);
    EXPECT_EQ(saturating_int(-1e20, 0), INT_MIN);
    EXPECT_EQ(saturating_int(std::nan(""), 7), 7);
    EXPECT_EQ(saturating_int(-2.9, 0), -2);
}

}  // namespace
