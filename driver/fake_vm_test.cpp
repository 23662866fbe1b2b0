// The loop's exits that no VBoxManage-started VM can produce, on a VM model
// whose operations are scripted by the test: VirtualBox's VM process is never
// a child of vmpilot, so its exit code cannot be read there.
#include "tests/support/fake_vm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "driver/driver.h"
#include "driver/supervision_loop.h"
#include "runtime/client.h"
#include "tests/support/job_edit.h"
#include "tests/support/recording_client.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/test_env.h"

using test_support::edit_job;

namespace {

class FakeVmLoop : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        if (HasFatalFailure()) return;
        d_.vm = &vm_;
        d_.env = &env_;
    }
    test_support::TEST_ENV env_;
    DRIVER d_;
    FAKE_VM vm_{env_, d_.aid};
};

TEST_F(FakeVmLoop, PrematureShutdownWithoutExitCodeFinishesWith194) {
    edit_job(vm_)->job_duration = 100;
    EXPECT_EXIT(supervision_pass(d_), ::testing::ExitedWithCode(194),
                "VM Premature Shutdown Detected.");
}

TEST_F(FakeVmLoop, ElapsedTimeStandsStillWhileTheClientSuspends) {
    test_support::RECORDING_CLIENT client(runtime_client());
    d_.client = &client;
    vm_.stay_online = true;
    d_.state.preferences_applied = true;
    supervision_pass(d_);
    EXPECT_EQ(d_.state.elapsed_time, 1);
    client.status().suspended = 1;
    supervision_pass(d_);
    supervision_pass(d_);
    client.status().suspended = 0;
    EXPECT_EQ(d_.state.elapsed_time, 1);
    EXPECT_EQ(d_.state.iteration, 3);
    supervision_pass(d_);
    EXPECT_EQ(d_.state.elapsed_time, 2);
}

}  // namespace
