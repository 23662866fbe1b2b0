// VBoxManage that misbehaves under the real vmpilot: a command that never
// returns, one that leaves a process holding its output, one that prints
// without end. vmpilot stays in charge: the client's requests are acted on,
// the job goes on or ends through its normal exits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 200;

RUN_RESULT run(E2E_SLOT& slot, const std::vector<std::string>& extra) {
    return slot.run_client(slot.client_args(client_options(180, extra)), kTimeout);
}

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// A pause that would never return (its deadline is two minutes): the
// client's abort three seconds later stops it, and the job ends as an abort
// does, not through the pause's time-out.
TEST(MisbehavingVBoxManage, AHungPauseGivesWayToTheClientsAbort) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    slot.write_standin_conf("fault * \"controlvm * pause\" hang\n");
    RUN_RESULT r = run(slot, {"--at", "6=suspend", "--at", "9=abort"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 194) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "194\n");
    EXPECT_FALSE(slot.exists("kelpa_temporary_exit"));
    EXPECT_TRUE(contains(slot.log(),
                         "NOTE: VBoxManage stopped for the client's request: "
                         "VBoxManage -q controlvm"))
        << slot.log();
    EXPECT_FALSE(contains(slot.log(), "did not end within")) << slot.log();
    EXPECT_FALSE(slot.any_vm_registered());
}

// The same with a quit while the first pause hangs: the quit is acted on
// its normal path, which pauses again, snapshots and saves the state.
TEST(MisbehavingVBoxManage, AQuitDuringAHungPauseStillCheckpointsAndSaves) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_vm_savestate_usage/>"));
    slot.write_guest("sleep 600");
    slot.write_standin_conf("fault 1 \"controlvm * pause\" hang\n");
    RUN_RESULT r = run(slot, {"--at", "6=suspend", "--at", "9=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\n") << slot.log();
    EXPECT_TRUE(contains(slot.log(), "NOTE: VBoxManage stopped for the client's request"))
        << slot.log();
    EXPECT_GE(slot.replay_count("snapshot \"kelpa_7d70915626473f79\" take"), 1) << slot.log();
    EXPECT_GE(slot.replay_count("savestate"), 1);
    EXPECT_EQ(slot.vm_state(), "saved");
}

// Every command that builds or starts the VM leaves a process that holds its
// output for two minutes (not the harness's own queries, which would wait
// for it): the job still runs to its end in its usual time.
TEST(MisbehavingVBoxManage, AProcessHoldingACommandsOutputDoesNotHoldTheJob) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 2\ncomplete shared/finished 0 0 done");
    slot.write_standin_conf(
        "fault * \"modifyvm *\" linger 120\nfault * \"storage*\" linger 120\n"
        "fault * \"startvm *\" linger 120\n");
    RUN_RESULT r = run(slot, {});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called").substr(0, 2), "0\n") << slot.log();
    EXPECT_GE(slot.replay_count("startvm"), 1);
    EXPECT_FALSE(slot.any_vm_registered());
}

// showvminfo prints without end once the VM runs: the poll is cut at the
// bound, said so, and the loop takes the lost-communication exit.
TEST(MisbehavingVBoxManage, EndlessStateOutputIsCutAndTheJobIsRescheduled) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    slot.start(client_binary(), slot.client_args(client_options(180)));
    // The loop's first pass applies the client's preferences.
    ASSERT_TRUE(slot.wait_for_log("Preference change detected", 120)) << slot.log();
    // The two state queries that follow print without end; later ones (the
    // power-off's) answer again.
    slot.write_standin_conf("fault 2 \"showvminfo *\" endless\n");
    RUN_RESULT r = slot.finish(kTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_TRUE(contains(slot.log(),
                         "ERROR: VBoxManage printed more than 1048576 bytes and was "
                         "stopped; its output is cut there: VBoxManage -q showvminfo"))
        << slot.log().substr(0, 4000);
    EXPECT_TRUE(contains(slot.log(), "ERROR: Vmpilot lost communication with VirtualBox"));
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
}

}  // namespace
