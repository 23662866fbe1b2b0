// What a VBoxManage that vmpilot stops (its process group killed by the
// command runner's environment) leaves behind with a running VM: the save,
// the live snapshot and the pause it had asked for are carried out to their
// end by the VM process, and no session lock outlives the command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/env.h"
#include "tests/realvm/realvm_support.h"

namespace {

// Runs VBoxManage -q ARGS for the slot under a deadline of `seconds`: its
// group is killed then, as at any deadline of the runner.
COMMAND_RESULT run_stopped(const realvm::SLOT& slot, const std::string& args, double seconds) {
    RUN_LIMITS limits;
    limits.timeout = seconds;
    return default_env().run("VBOX_USER_HOME='" + slot.vbox_home() + "' VBOX_IPC_SOCKETID='" +
                                 slot.socket_id() + "' '" + slot.vboxmanage_dir() +
                                 "/VBoxManage' -q " + args,
                             limits);
}

TEST(KilledVBoxManage, TheRunningVmCarriesOutWhatAStoppedCommandAskedFor) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.hold();
    slot.write_guest_job("idle\n");
    int status = -1;
    auto vbm = [&](const std::string& args) {
        std::string out = slot.vboxmanage("-q " + args, &status);
        EXPECT_EQ(status, 0) << args << ": " << out;
        return out;
    };
    vbm("createvm --name kelpa_killed --register --basefolder '" + slot.dir() + "'");
    vbm("modifyvm kelpa_killed --memory 64 --nic1 none");
    vbm("storagectl kelpa_killed --name \"Hard Disk Controller\" --add ide");
    vbm("storageattach kelpa_killed --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
        "--type hdd --medium '" +
        slot.path("vm_image.vdi") + "'");
    vbm("startvm kelpa_killed --type headless");
    ASSERT_TRUE(slot.wait_for_state("running", 60));

    // A stopped pause leaves the VM paused (its request had gone out) or
    // running (it had not), never between; the resume or pause that follows
    // is not refused for a lock.
    COMMAND_RESULT r = run_stopped(slot, "controlvm kelpa_killed pause", 0.015);
    ASSERT_TRUE(r.started);
    printf("pause killed: %d\n", r.timed_out);
    std::string state;
    for (int i = 0; i < 30; ++i) {
        state = slot.vm_state();
        if (state == "paused" || state == "running") break;
        sleep(1);
    }
    ASSERT_TRUE(state == "paused" || state == "running") << state;
    if (state == "running") vbm("controlvm kelpa_killed pause");
    vbm("controlvm kelpa_killed resume");
    ASSERT_TRUE(slot.wait_for_state("running", 30));

    // A live snapshot stopped half-way is still taken, and the VM runs on.
    r = run_stopped(slot, "snapshot kelpa_killed take killed --live", 0.05);
    ASSERT_TRUE(r.started);
    printf("live snapshot killed: %d\n", r.timed_out);
    bool taken = false;
    for (int i = 0; i < 60 && !taken; ++i) {
        std::string list = slot.vboxmanage("-q snapshot kelpa_killed list --machinereadable");
        taken = list.find("SnapshotName=\"killed\"") != std::string::npos;
        if (!taken) sleep(1);
    }
    if (r.timed_out) {
        EXPECT_TRUE(taken) << "a stopped live snapshot was not carried out";
    }
    EXPECT_TRUE(slot.wait_for_state("running", 30)) << slot.vm_state();
    vbm("controlvm kelpa_killed pause");
    vbm("controlvm kelpa_killed resume");

    // A save stopped half-way goes on to the saved state; the VM starts
    // from it again.
    r = run_stopped(slot, "controlvm kelpa_killed savestate", 0.08);
    ASSERT_TRUE(r.started);
    printf("save killed: %d\n", r.timed_out);
    EXPECT_TRUE(slot.wait_for_state("saved", 60)) << slot.vm_state();
    vbm("startvm kelpa_killed --type headless");
    EXPECT_TRUE(slot.wait_for_state("running", 60)) << slot.vm_state();
    vbm("controlvm kelpa_killed poweroff");
    EXPECT_TRUE(slot.wait_for_state("poweroff", 60)) << slot.vm_state();
    vbm("unregistervm kelpa_killed --delete");
}

}  // namespace
