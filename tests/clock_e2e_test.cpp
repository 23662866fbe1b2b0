// Steps of the wall clock while vmpilot runs: its passes, the client's
// requests and its exit go on as if nothing happened, since every wait is
// measured on the monotonic clock. The wall clock of vmpilot alone is
// stepped (tests/support/wall_clock_shift.h); the stand-ins keep the true
// time.
#include <gtest/gtest.h>

#include "tests/support/e2e_slot.h"
#include "tests/support/files.h"
#include "tests/support/wait_for.h"
#include "tests/support/wall_clock_shift.h"

namespace {

const int kTimeout = 200;
// How long a job may take, after the guest's completion or the client's
// abort, to end: many passes, far below the hour or the day a wait on the
// wall clock would hang.
const double kEndWithin = 90;

const long long kHour = 3600;
const long long kDay = 86400;

// A guest that says it is up, then completes once the test lets it.
const char* const kGuestCompletesOnGo =
    "write shared/up 1\n"
    "wait shared/go\n"
    "complete shared/finished 0 0";

#define SKIP_WITHOUT_SHIFT(shift)                                         \
    do {                                                                  \
        std::string why = (shift).unavailable();                          \
        if (!why.empty()) GTEST_SKIP() << "no wall-clock shift: " << why; \
    } while (0)

struct STEP_CASE {
    const char* name;
    // Offsets applied one after the other, each for `hold` seconds; the last
    // one stays.
    std::vector<long long> offsets;
    double hold;
};

void PrintTo(const STEP_CASE& c, std::ostream* os) {
    *os << c.name;
}

class WallClockStep : public ::testing::TestWithParam<STEP_CASE> {};

// The guest completes after the steps: vmpilot must still be making passes
// to see its file, and must end within the bound (a pass whose sleep was
// measured on the wall clock would wait out the step).
TEST_P(WallClockStep, PassesGoOnAndTheJobEnds) {
    const STEP_CASE& c = GetParam();
    E2E_SLOT slot;
    WALL_CLOCK_SHIFT shift(slot);
    SKIP_WITHOUT_SHIFT(shift);
    slot.write_job(runnable_job());
    slot.write_guest(kGuestCompletesOnGo);
    slot.start(vmpilot_binary(), {});
    ASSERT_TRUE(slot.wait_for_file("shared/up", kTimeout)) << slot.log();
    // Each step lands in some wait of the loop (a pass sleeps most of its
    // second); several steps make sure one does.
    for (long long offset : c.offsets) {
        shift.set(offset);
        test_support::sleep_for(c.hold);
    }
    slot.write("shared/go", "");
    double asked = test_support::monotonic_now();
    RUN_RESULT r = slot.finish(static_cast<int>(kEndWithin));
    double took = test_support::monotonic_now() - asked;
    ASSERT_TRUE(r.exited) << "vmpilot did not end within " << kEndWithin
                          << " s of the guest's completion\n"
                          << slot.log();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    EXPECT_NE(slot.log().find("VM Completion File Detected."), std::string::npos) << slot.log();
    EXPECT_LT(took, kEndWithin);
    EXPECT_FALSE(slot.any_vm_registered());
}

INSTANTIATE_TEST_SUITE_P(Steps, WallClockStep,
                         ::testing::Values(
                             // Back by an hour, three times, the last one staying.
                             STEP_CASE{"BackAnHour", {-kHour, -2 * kHour, -3 * kHour}, 1.3},
                             // Forward by a day for a few seconds, then back to the true time.
                             STEP_CASE{"ForwardADayThenBack", {kDay, 0, kDay, 0}, 2.5}),
                         [](const ::testing::TestParamInfo<STEP_CASE>& info) {
                             return info.param.name;
                         });

// The client's abort after the wall clock went back an hour: the runtime's
// timer thread still reads the control channel and the loop acts on it.
TEST(WallClock, AbortAfterAStepBackIsHeard) {
    E2E_SLOT slot;
    WALL_CLOCK_SHIFT shift(slot);
    SKIP_WITHOUT_SHIFT(shift);
    slot.write_job(runnable_job());
    slot.write_guest("write shared/up 1\nsleep 600");
    std::string abort_now = slot.root() + "/abort_now";
    slot.start(client_binary(), slot.client_args(client_options(
                                    kTimeout - 10, {"--on-file", abort_now + "=abort"})));
    ASSERT_TRUE(slot.wait_for_file("shared/up", kTimeout)) << slot.log();
    for (long long offset : {-kHour, -2 * kHour, -3 * kHour}) {
        shift.set(offset);
        test_support::sleep_for(0.7);
    }
    test_support::write_file(abort_now, "");
    RUN_RESULT r = slot.finish(static_cast<int>(kEndWithin));
    ASSERT_TRUE(r.exited) << "the abort was not acted on within " << kEndWithin << " s\n"
                          << slot.log() << slot.run_output();
    EXPECT_EQ(r.status, 194) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "194\n");
    EXPECT_FALSE(slot.any_vm_registered());
}

}  // namespace
