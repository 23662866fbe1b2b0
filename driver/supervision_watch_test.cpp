// The supervision loop over the real VM model, whose poll asks VirtualBox
// only when the state watch says so: a state change in VBox.log ends the job
// in the pass that sees it, and a VirtualBox that stops answering still ends
// in the lost-communication exit. The stand-in runs the VM; the clock is
// virtual (one pass, one virtual second).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "driver/driver.h"
#include "driver/supervision_loop.h"
#include "runtime/client.h"
#include "tests/support/job_edit.h"
#include "tests/support/recording_client.h"
#include "tests/support/vbox_test_support.h"
#include "vm/vbox_state_watch.h"

using test_support::edit_job;

namespace {

class SupervisionWatch : public vbox_test::VboxTest {
  protected:
    void SetUp() override {
        VboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(mkdir("shared", 0700), 0);
        edit_job(vm)->completion_trigger_file = "completion";
        edit_job(vm)->temporary_exit_trigger_file = "temporary";
        vm.address_by_name();
        ASSERT_EQ(vm.create_vm(), 0);
        ASSERT_EQ(vm.start(), 0);
        ASSERT_EQ(vm.poll(true), 0);
        ASSERT_TRUE(vm.is_online());
        d.vm = &vm;
        d.env = &env;
        d.client = &client;
        d.end = [this](const OUTCOME& o) {
            outcomes.push_back(o);
            return true;
        };
        d.state.preferences_applied = true;
    }

    // Runs up to `passes` passes; the number run until one ended the job.
    int run(int passes) {
        int run_passes = 0;
        log += vbox_test::capture_stderr([&] {
            for (; run_passes < passes;) {
                ++run_passes;
                if (!supervision_pass(d).carries_on()) return;
            }
        });
        return run_passes;
    }

    // The client's status is the test's (nobody asks to quit); reports and
    // trickles go to the real runtime.
    test_support::RECORDING_CLIENT client{runtime_client()};
    DRIVER d;
    std::vector<OUTCOME> outcomes;
    std::string log;
};

TEST_F(SupervisionWatch, PowerOffSeenInTheLogEndsTheJobInTheSamePass) {
    EXPECT_EQ(run(4), 4);
    ASSERT_TRUE(outcomes.empty()) << log;
    size_t before = env.count("showvminfo");
    vbox_test::shell("VBoxManage -q controlvm kelpa_test poweroff");
    EXPECT_EQ(run(5), 1) << log;
    ASSERT_EQ(outcomes.size(), 1u) << log;
    EXPECT_EQ(outcomes[0].kind, OUTCOME::FINISH);
    EXPECT_EQ(outcomes[0].status, 0);
    EXPECT_NE(log.find("Virtual machine exited."), std::string::npos) << log;
    EXPECT_NE(log.find("VM state change detected. (old = 'running', new = 'poweroff')"),
              std::string::npos)
        << log;
    // The pass's own query and the clean-up's.
    EXPECT_GE(env.count("showvminfo"), before + 1);
}

TEST_F(SupervisionWatch, VirtualBoxThatStopsAnsweringIsLostCommunication) {
    EXPECT_EQ(run(3), 3);
    ASSERT_TRUE(outcomes.empty()) << log;
    env.add_output("showvminfo",
                   "VBoxManage: error: Could not find a registered machine named 'kelpa_test'\n"
                   "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
                   1);
    double failed = env.now();
    int passes = run(static_cast<int>(vbox_watch::kMaxQuietSeconds) + 20);
    ASSERT_EQ(outcomes.size(), 1u) << log;
    EXPECT_EQ(outcomes[0].kind, OUTCOME::TEMPORARY_EXIT);
    EXPECT_EQ(outcomes[0].delay, 86400);
    EXPECT_EQ(outcomes[0].text, "VM job unmanageable, restarting later.");
    EXPECT_NE(log.find("ERROR: Vmpilot lost communication with VirtualBox, rescheduling task for "
                       "a later time."),
              std::string::npos)
        << log;
    // Nothing in the log or the VM process tells: the safety net finds it,
    // the pass that ended starting at most kMaxQuietSeconds after the failure.
    EXPECT_LE(passes - 1, vbox_watch::kMaxQuietSeconds)
        << "ended " << env.now() - failed << " s after";
}

}  // namespace
