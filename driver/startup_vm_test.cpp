// The start-up's VM steps on the real VM model against the VBoxManage
// stand-in: finding the registered VM, removing what an unfinished creation
// left, registering or creating it, stopping for "--register_only",
// restoring and starting; what each asks VirtualBox, in which order, and the
// code that stops the steps.
#include "driver/startup_vm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/outcome.h"
#include "driver/startup_failure.h"
#include "lib/error_numbers.h"
#include "tests/support/recording_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vbox_test_support.h"
#include "vm/vbox_codes.h"
#include "vm/vboxmanage.h"

namespace {

using vbox_test::read_file;
using vbox_test::shell;
using vbox_test::write_file;

class StartupVmTest : public vbox_test::VboxTest {
  protected:
    void SetUp() override {
        VboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        d.vm = &vm;
        d.env = &env;
        d.client = &client;
        stopped_by = 0;
        // The steps stop at the first code they hand over: a second one in
        // the same run would be a step going on after it failed.
        d.startup_failed = [this](int code) {
            EXPECT_EQ(stopped_by, 0) << "code " << code << " after " << stopped_by;
            stopped_by = code;
            return OUTCOME::finish(code);
        };
    }

    void create() {
        vm.address_by_name();
        ASSERT_EQ(vm.create_vm(), 0);
    }
    // The driver's checkpoint file: the slot's VM came online before.
    void write_checkpoint_file() {
        write_file(slot_dir + "/vbox_checkpoint.xml", "<vbox_checkpoint/>\n");
    }
    // Starts the VM behind the model's back.
    void start_outside() {
        std::string out = shell("VBoxManage -q startvm kelpa_test --type headless");
        ASSERT_EQ(vm_state("kelpa_test"), "running") << out;
    }

    // The client whose quit and heartbeat flags the tests set.
    test_support::RECORDING_CLIENT client;
    DRIVER d;
    int stopped_by = 0;  // the code the steps stopped with; 0 while they carried on
};

TEST_F(StartupVmTest, NewVmIsCreatedAndStarted) {
    ASSERT_TRUE(run_vm_startup(d, false).carries_on()) << stopped_by;
    EXPECT_GE(replay_index("createvm"), 0);
    EXPECT_GT(replay_index("startvm"), replay_index("createvm"));
    EXPECT_EQ(replay_count("restorecurrent"), 0u);
    EXPECT_GT(vm.vm_pid(), 0);
    EXPECT_EQ(vm_state("kelpa_test"), "running");
}

TEST_F(StartupVmTest, StopsBeforeStartingWhenTheClientQuits) {
    client.status().quit_request = 1;
    EXPECT_FALSE(run_vm_startup(d, true).carries_on());
    EXPECT_EQ(stopped_by, VBOX_CLEANUP_REQUESTED);
    EXPECT_GE(replay_index("createvm"), 0);
    EXPECT_GT(replay_index("restorecurrent"), replay_index("createvm"));
    EXPECT_EQ(replay_count("startvm"), 0u);

    client.status().quit_request = 0;
    client.status().no_heartbeat = 1;
    write_checkpoint_file();
    clear_trace();
    stopped_by = 0;
    EXPECT_FALSE(run_vm_startup(d, false).carries_on());
    EXPECT_EQ(stopped_by, VBOX_CLEANUP_REQUESTED);
    EXPECT_EQ(replay_count("createvm"), 0u);
    EXPECT_EQ(replay_count("startvm"), 0u);
}

TEST_F(StartupVmTest, RegisteredVmIsRestoredBeforeStart) {
    create();
    write_checkpoint_file();
    clear_trace();
    ASSERT_TRUE(run_vm_startup(d, true).carries_on()) << stopped_by;
    EXPECT_EQ(replay_count("createvm"), 0u);
    int restore = replay_index("VBoxManage -q snapshot \"kelpa_test\" restorecurrent ");
    ASSERT_GE(restore, 0);
    EXPECT_GT(replay_index("startvm"), restore);
}

TEST_F(StartupVmTest, VmFoundRunningIsPoweredOff) {
    create();
    write_checkpoint_file();
    start_outside();
    clear_trace();
    client.status().quit_request = 1;
    EXPECT_FALSE(run_vm_startup(d, false).carries_on());
    EXPECT_EQ(stopped_by, VBOX_CLEANUP_REQUESTED);
    EXPECT_EQ(replay_count("controlvm \"kelpa_test\" poweroff"), 1u);
    EXPECT_EQ(vm_state("kelpa_test"), "poweroff");
}

TEST_F(StartupVmTest, VmRefusingPoweroffIsKilledThroughThePidInItsLog) {
    create();
    write_checkpoint_file();
    start_outside();
    ASSERT_EQ(vm.vm_pid(), 0) << "the model has not looked the VM process up";
    set_standin_conf("fault * \"controlvm *\" code 0x80bb0002\n");
    client.status().quit_request = 1;
    std::string log =
        vbox_test::capture_stderr([&] { EXPECT_FALSE(run_vm_startup(d, false).carries_on()); });
    EXPECT_EQ(stopped_by, VBOX_CLEANUP_REQUESTED);
    EXPECT_NE(log.find("VM was successfully terminated."), std::string::npos) << log;
    EXPECT_GT(vm.vm_pid(), 0);
    EXPECT_EQ(wait_for_state("kelpa_test", "aborted"), "aborted");
}

TEST_F(StartupVmTest, FailsWhenARunningVmCannotBeEnded) {
    create();
    write_checkpoint_file();
    set_standin_conf("vm \"kelpa_*\" no-pid\n");
    start_outside();
    set_standin_conf("vm \"kelpa_*\" no-pid\nfault * \"controlvm *\" code 0x80bb0002\n");
    EXPECT_FALSE(run_vm_startup(d, false).carries_on());
    EXPECT_EQ(stopped_by, ERR_NOT_EXITED);
    EXPECT_EQ(vm.vm_pid(), 0);
    EXPECT_EQ(replay_count("startvm"), 0u);
}

TEST_F(StartupVmTest, VmLeftHalfCreatedIsRebuilt) {
    set_standin_conf("fault * \"storageattach *\" code 0x80bb0007\n");
    EXPECT_EQ(vm.create_vm(), VBOX_E_INVALID_OBJECT_STATE);
    ASSERT_EQ(vm.is_registered(), 0);
    set_standin_conf("");
    clear_trace();
    client.status().quit_request = 1;
    std::string log =
        vbox_test::capture_stderr([&] { EXPECT_FALSE(run_vm_startup(d, false).carries_on()); });
    EXPECT_EQ(stopped_by, VBOX_CLEANUP_REQUESTED);
    EXPECT_NE(log.find("Removing VM left by an unfinished creation. (kelpa_test)"),
              std::string::npos);
    int removed = replay_index("unregistervm \"kelpa_test\" --delete ");
    ASSERT_GE(removed, 0);
    EXPECT_GT(replay_index("createvm"), removed);
    EXPECT_NE(vminfo("kelpa_test").find("vm_image.vdi"), std::string::npos);
    EXPECT_TRUE(read_file(slot_dir + "/vm_image.vdi").find("#!vmguest") == 0);

    // With the checkpoint file the registered VM is the job's own and is kept.
    write_checkpoint_file();
    clear_trace();
    stopped_by = 0;
    EXPECT_FALSE(run_vm_startup(d, false).carries_on());
    EXPECT_EQ(stopped_by, VBOX_CLEANUP_REQUESTED);
    EXPECT_EQ(replay_count("unregistervm"), 0u);
    EXPECT_EQ(replay_count("createvm"), 0u);
}

// Two tasks without a client share the VM name: the second finds the first
// one's running VM, whose folder is in the other slot, and leaves it alone,
// whether or not its own slot has a checkpoint file.
TEST_F(StartupVmTest, AnotherTasksVmOfTheSameNameIsLeftAlone) {
    test_support::TEMP_DIR other_slot("vmpilot-vm-other-slot-");
    ASSERT_TRUE(other_slot.ok());
    shell("VBoxManage -q createvm --name kelpa_test --basefolder '" + other_slot.dir() +
          "' --register");
    start_outside();
    for (bool checkpoint : {false, true}) {
        SCOPED_TRACE(checkpoint ? "with a checkpoint file" : "without a checkpoint file");
        if (checkpoint) write_checkpoint_file();
        clear_trace();
        stopped_by = 0;
        std::string log =
            vbox_test::capture_stderr([&] { EXPECT_FALSE(run_vm_startup(d, true).carries_on()); });
        EXPECT_EQ(stopped_by, VBOX_FOREIGN_VM);
        EXPECT_NE(log.find("NOTE: VM kelpa_test is registered with VirtualBox with its folder '" +
                           other_slot.dir() + "/kelpa_test', not in this slot (" + slot_dir +
                           "): it belongs to another task and is left alone."),
                  std::string::npos)
            << log;
        EXPECT_EQ(replay(), (std::vector<std::string>{
                                "VBoxManage -q showvminfo \"kelpa_test\" --machinereadable "}));
        EXPECT_EQ(vm_state("kelpa_test"), "running");
    }
}

TEST_F(StartupVmTest, ExistingMachineFolderIsRegistered) {
    create();
    shell("VBoxManage -q unregistervm kelpa_test");
    ASSERT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    ASSERT_TRUE(vm.has_machine_config_file());
    clear_trace();
    client.status().quit_request = 1;
    EXPECT_FALSE(run_vm_startup(d, false).carries_on());
    EXPECT_EQ(stopped_by, VBOX_CLEANUP_REQUESTED);
    EXPECT_EQ(
        replay_count("VBoxManage -q registervm \"" + slot_dir + "/kelpa_test/kelpa_test.vbox\" "),
        1u);
    EXPECT_EQ(replay_count("createvm"), 0u);
    EXPECT_EQ(vm.is_registered(), 0);
}

// The VM is built, removed again without its media and not started; the
// job finishes with 0 without going through the failure table.
TEST_F(StartupVmTest, RegisterOnlyBuildsRemovesAndKeepsTheImage) {
    d.options.register_only = true;
    OUTCOME o = run_vm_startup(d, false);
    EXPECT_EQ(o.kind, OUTCOME::finish(0).kind);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(stopped_by, 0) << "no failure";
    EXPECT_EQ(replay_count("createvm"), 1u);
    EXPECT_EQ(replay_count("startvm"), 0u);
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_TRUE(test_support::file_exists(slot_dir + "/vm_image.vdi"));
}

// A VM registered before (the job's own, with its checkpoint) is left alone.
TEST_F(StartupVmTest, RegisterOnlyLeavesAVmRegisteredBefore) {
    create();
    write_checkpoint_file();
    clear_trace();
    d.options.register_only = true;
    OUTCOME o = run_vm_startup(d, false);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.kind, OUTCOME::finish(0).kind);
    EXPECT_EQ(replay_count("unregistervm"), 0u);
    EXPECT_EQ(vm.is_registered(), 0);
}

// The slot's disk was replaced by another image (another UUID) while the
// media registry still holds the earlier task's entry at that path: the entry
// is recognised, the VM holding it removed and the entry closed, and the job
// attaches its disk and starts.
TEST_F(StartupVmTest, StaleEntryOfAReplacedImageIsRemovedBeforeAttaching) {
    const std::string fresh = "0f0e0d0c-0b0a-4909-8807-060504030201";
    struct Case {
        bool held;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held ? "held by a VM" : "free entry");
        restart();
        const std::string disk = slot_dir + "/vm_image.vdi";
        if (c.held) {
            shell("VBoxManage -q createvm --name kelpa_old --basefolder " + slot_dir +
                  " --register");
            shell("VBoxManage -q storagectl kelpa_old --name \"Hard Disk Controller\" --add sata");
            shell(
                "VBoxManage -q storageattach kelpa_old --storagectl \"Hard Disk Controller\" "
                "--port 0 --device 0 --type hdd --setuuid \"\" --medium " +
                disk);
        } else {
            // A registry entry made for the earlier image alone.
            write_file(disk, "#!vmguest\n#uuid 11111111-2222-4333-8444-555555555555\nhalt\n");
            shell("VBoxManage -q showhdinfo " + disk);
        }
        write_file(disk, "#!vmguest\n#uuid " + fresh + "\nhalt\n");
        ASSERT_NE(shell("VBoxManage -q showhdinfo " + disk).find("does not match the value"),
                  std::string::npos);
        clear_trace();

        std::string log = vbox_test::capture_stderr(
            [&] { EXPECT_TRUE(run_vm_startup(d, false).carries_on()) << stopped_by; });
        EXPECT_NE(log.find("Removing stale media registry entry. (" + disk + ")"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Successfully started VM."), std::string::npos) << log;
        EXPECT_EQ(vm_state("kelpa_test"), "running");
        std::string hd = shell("VBoxManage -q showhdinfo " + disk);
        EXPECT_NE(hd.find("State:          created"), std::string::npos) << hd;
        EXPECT_NE(hd.find("In use by VMs:  kelpa_test "), std::string::npos) << hd;
        EXPECT_EQ(hd.find("kelpa_old"), std::string::npos) << hd;
    }
}

// A slot reused after its task's files were removed while the task's VM
// stayed registered: VirtualBox still knows the VM but refuses to change it,
// so its media cannot be detached; it is unregistered keeping the files, the
// stale disk entry goes with it, and the new task's VM is built and started.
TEST_F(StartupVmTest, SlotReusedAfterItsFilesWereRemoved) {
    const std::string disk = slot_dir + "/vm_image.vdi";
    const std::string image = read_file(disk);
    ASSERT_EQ(vm.create_vm(), 0);
    ASSERT_EQ(system(("rm -rf '" + slot_dir + "/kelpa_test' '" + disk + "'").c_str()), 0);
    write_file(disk, image);
    ASSERT_NE(vminfo("kelpa_test").find("VMState=\"poweroff\""), std::string::npos);
    clear_trace();

    std::string log = vbox_test::capture_stderr(
        [&] { EXPECT_TRUE(run_vm_startup(d, false).carries_on()) << stopped_by; });
    EXPECT_NE(log.find("Removing VM left by an unfinished creation. (kelpa_test)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("NOTE: The job's media could not be detached from the VM; its files are "
                       "kept."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Successfully started VM."), std::string::npos) << log;
    EXPECT_EQ(vm_state("kelpa_test"), "running");
    EXPECT_EQ(replay_count("unregistervm \"kelpa_test\" --delete"), 0u);
    std::string hd = shell("VBoxManage -q showhdinfo " + disk);
    EXPECT_NE(hd.find("State:          created"), std::string::npos) << hd;
    EXPECT_NE(hd.find("In use by VMs:  kelpa_test "), std::string::npos) << hd;
    EXPECT_EQ(shell("VBoxManage -q list hdds").find("inaccessible"), std::string::npos);
}

// A restore that finds no snapshot (VirtualBox's exit status 1, "This machine
// does not have any snapshots") is no failure: the VM starts from the
// beginning, and the start-up is told so.
TEST_F(StartupVmTest, RestoreThatFindsNoSnapshotStartsTheVmFromTheBeginning) {
    create();
    write_checkpoint_file();
    ASSERT_TRUE(run_vm_startup(d, true).carries_on()) << stopped_by;
    EXPECT_TRUE(d.state.restore_found_no_snapshot);
    EXPECT_EQ(vm_state("kelpa_test"), "running");
}

TEST_F(StartupVmTest, RestoreThatFindsASnapshotStartsFromIt) {
    create();
    start_outside();
    vm.poll(false);
    ASSERT_EQ(vm.create_snapshot(100), 0);
    shell("VBoxManage -q controlvm kelpa_test poweroff");
    write_checkpoint_file();
    // Left from an earlier run of the steps: the restore sets it anew.
    d.state.restore_found_no_snapshot = true;
    ASSERT_TRUE(run_vm_startup(d, true).carries_on()) << stopped_by;
    EXPECT_FALSE(d.state.restore_found_no_snapshot);
    EXPECT_EQ(vm_state("kelpa_test"), "running");
}

// Every showvminfo hangs until its deadline: the registration query finds no
// answer, and the steps ask for the clean-up before creating anything.
TEST_F(StartupVmTest, HungRegistrationQueryAsksForCleanUp) {
    env.add_timeout("showvminfo");
    EXPECT_FALSE(run_vm_startup(d, false).carries_on());
    EXPECT_EQ(stopped_by, VBOX_CLEANUP_REQUESTED);
    EXPECT_EQ(replay_index("createvm"), -1);
}

}  // namespace
