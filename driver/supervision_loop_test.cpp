#include "driver/supervision_loop.h"

#include <gtest/gtest.h>

namespace {

TEST(PassPacing, SleepsTheRestOfASecondAndCountsOverruns) {
    struct Case {
        double duration, sleep, increment;
    } cases[] = {
        {0.3, 0.7, 1},     // an ordinary pass
        {2.5, -1.5, 2.5},  // an overrun is counted as it took, without sleep
        {90, 1, 1},        // host asleep: taken as 0
        {-4, 1, 1},        // clock stepped back: taken as 0
        {1, 0, 1},         // exactly one second: no sleep, counts the second
    };
    for (const Case& c : cases) {
        PASS_PACING p = pace_pass(c.duration);
        EXPECT_DOUBLE_EQ(p.sleep_time, c.sleep) << c.duration;
        EXPECT_DOUBLE_EQ(p.elapsed_increment, c.increment) << c.duration;
    }
}

}  // namespace
