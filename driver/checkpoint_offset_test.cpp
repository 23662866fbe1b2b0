/*
 * Tests only the arithmetic from draw to offset, with worked values and a sweep over the range, so
 * no seed, clock or image file is involved.
 */
#include "driver/checkpoint_offset.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckpointOffset, WholeSecondsBelowSixHundred) {
    EXPECT_EQ(checkpoint_offset_from_draw(0), 0);
    EXPECT_EQ(checkpoint_offset_from_draw(0.0625), 250);
    EXPECT_EQ(checkpoint_offset_from_draw(0.25), 400);
    // 50000 % 600 is 200, and 100000 % 600 is 400.
    EXPECT_EQ(checkpoint_offset_from_draw(0.5), 50000 % 600);
    EXPECT_EQ(checkpoint_offset_from_draw(1.0), 100000 % 600);
    for (double r = 0; r <= 1; r += 0.01337) {
        int offset = checkpoint_offset_from_draw(r);
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 600);
    }
}

}  // namespace
