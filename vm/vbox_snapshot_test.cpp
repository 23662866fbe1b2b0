// Snapshots against the VBoxManage stand-in: checkpoint, clean-up order,
// restore, and the job switch that disables them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/job_edit.h"
#include "tests/support/vbox_test_support.h"
#include "vm/vbox_codes.h"
#include "vm/vboxmanage.h"

using test_support::edit_job;

namespace {

using vbox_test::count_of;
using vbox_test::shell;

class SnapshotTest : public vbox_test::VboxTest {
  protected:
    // Starts the VM through the shell rather than the model, so a poll follows for the model to
    // take notice. The ASSERT macros need a void function, and a failure in one leaves only this
    // helper, not the calling test.
    void start_vm() {
        vm.address_by_name();
        ASSERT_EQ(vm.create_vm(), 0);
        shell("VBoxManage -q startvm kelpa_test --type headless");
        ASSERT_EQ(vm_state("kelpa_test"), "running");
        vm.poll(false);
    }
    // A snapshot list of the given text; deletes are accepted without effect.
    void fake_list(const std::string& escaped_text) {
        // The text lands inside a quoted value, so callers write each line feed as a backslash and
        // an n. The answer is fixed: the list stays the same however many deletes have run.
        set_standin_conf("fault * \"snapshot * list\" output \"" + escaped_text +
                         "\"\nfault * \"snapshot * delete *\" output deleted\n");
    }
};

// A VM already paused (client suspension, or a quit that saves the state
// next) is neither paused again nor resumed by the checkpoint.
TEST_F(SnapshotTest, CheckpointLeavesAPausedVmPaused) {
    start_vm();
    ASSERT_EQ(vm.pause(), 0);
    // Drops the test's own pause from the trace; otherwise the count of 0 below could not hold.
    clear_trace();
    ASSERT_EQ(vm.create_snapshot(50), 0);
    EXPECT_EQ(replay_count("controlvm \"kelpa_test\" pause"), 0u);
    EXPECT_EQ(replay_count("controlvm \"kelpa_test\" resume"), 0u);
    EXPECT_EQ(replay_count("take kelpa_50"), 1u);
    EXPECT_EQ(vm_state("kelpa_test"), "paused");
    EXPECT_TRUE(vm.is_suspended());
}

// Snapshot names carry the elapsed time cut to whole seconds, so 3599.9 becomes kelpa_3599. The
// first checkpoint finds nothing stale and the second removes kelpa_100, hence two completions but
// one deletion message.
TEST_F(SnapshotTest, CheckpointKeepsOnlyTheNewestSnapshot) {
    start_vm();
    clear_trace();
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_snapshot(100), 0);
    ASSERT_EQ(vm.create_snapshot(3599.9), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "Creating new snapshot for VM."), 2);
    EXPECT_EQ(count_of(log, "Checkpoint completed."), 2);
    EXPECT_EQ(count_of(log, "Deleting stale snapshot."), 1);

    std::string list = shell("VBoxManage -q snapshot kelpa_test list");
    EXPECT_EQ(count_of(list, "(UUID: "), 1) << list;
    EXPECT_NE(list.find("kelpa_3599 "), std::string::npos) << list;
    EXPECT_EQ(vm_state("kelpa_test"), "running");
    EXPECT_FALSE(vm.is_suspended());

    // The order matters: the VM is paused only around the take and runs again before the list and
    // any deletes, so clean-up does not prolong the pause.
    int pause = replay_index("VBoxManage -q controlvm \"kelpa_test\" pause");
    int take = replay_index("VBoxManage -q snapshot \"kelpa_test\" take kelpa_100");
    int resume = replay_index("VBoxManage -q controlvm \"kelpa_test\" resume");
    int list_line = replay_index("VBoxManage -q snapshot \"kelpa_test\" list ");
    // The checks below are relative to this index. Were a missing pause reported as -1, a take at
    // index 0 would still equal pause + 1.
    ASSERT_GE(pause, 0);
    EXPECT_EQ(take, pause + 1);
    EXPECT_EQ(resume, take + 1);
    EXPECT_EQ(list_line, resume + 1);
    EXPECT_EQ(replay_count("VBoxManage -q snapshot \"kelpa_test\" take kelpa_3599"), 1u);
}

TEST_F(SnapshotTest, FailedTakeLeavesTheVmPaused) {
    start_vm();
    set_standin_conf("fault * \"snapshot * take *\" code 0x80bb0003\n");
    // The code has its top bit set, so as an int it is negative (-2135228413); the cast makes both
    // sides the same type and value.
    EXPECT_EQ(vm.create_snapshot(10), static_cast<int>(0x80BB0003u));
    EXPECT_TRUE(vm.is_suspended());
    EXPECT_EQ(vm_state("kelpa_test"), "paused");
    EXPECT_EQ(replay_count("resume"), 0u);
}

// A checkpoint counts only when VirtualBox lists the snapshot it took as the
// current one: a take that exits non-zero without a word, or that says it
// took one and did not, is a failed checkpoint, and the older snapshot stays.
TEST_F(SnapshotTest, TakeThatLeavesNoSnapshotIsNoCheckpoint) {
    struct Case {
        const char* what;
        const char* fault;
        int expected;
        bool resumed;  // the take itself passed, so the VM was resumed
        const char* logged;
    } cases[] = {
        {"exit 1 without output", "empty", VBOX_REFUSED_WITHOUT_CODE, false,
         "Error in create new snapshot for VM: -185"},
        {"success printed, nothing taken", "output \"Snapshot taken. UUID: 0000-1111\"",
         VBOX_SNAPSHOT_NOT_TAKEN, true,
         "ERROR: VirtualBox does not show the snapshot 'kelpa_200' as the VM's current "
         "snapshot; no checkpoint was made.\n"},
    };
    start_vm();
    // This is the older snapshot that has to survive both failed checkpoints.
    ASSERT_EQ(vm.create_snapshot(100), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case leaves the VM paused, and a checkpoint does not resume a VM it found
        // paused. Without this resume the second case would end suspended and fail its check of
        // c.resumed.
        if (vm.is_suspended()) {
            ASSERT_EQ(vm.resume(), 0);
        }
        set_standin_conf(std::string("fault * \"snapshot * take *\" ") + c.fault + "\n");
        // Cleared for each case, so that the second one counts one take of kelpa_200 and not two.
        clear_trace();
        testing::internal::CaptureStderr();
        EXPECT_EQ(vm.create_snapshot(200), c.expected);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos) << log;
        EXPECT_EQ(log.find("Deleting stale snapshot."), std::string::npos) << log;
        EXPECT_EQ(replay_count("take kelpa_200"), 1u);
        // Clean-up has to wait for a confirmed checkpoint: a delete here could remove kelpa_100,
        // the only state left to restore.
        EXPECT_EQ(replay_count(" delete "), 0u);
        EXPECT_EQ(vm.is_suspended(), !c.resumed);
        set_standin_conf("");
        std::string list = shell("VBoxManage -q snapshot kelpa_test list");
        EXPECT_NE(list.find("Name: kelpa_100 (UUID: "), std::string::npos) << list;
        EXPECT_EQ(list.find("kelpa_200"), std::string::npos) << list;
    }
}

// The current snapshot must be the one just taken, not an older one of the
// same name (two checkpoints within one second of elapsed time).
TEST_F(SnapshotTest, OlderSnapshotOfTheSameNameIsNotTheNewCheckpoint) {
    start_vm();
    ASSERT_EQ(vm.create_snapshot(100.2), 0);
    set_standin_conf("fault * \"snapshot * take *\" output \"Snapshot taken. UUID: 0000-1111\"\n");
    testing::internal::CaptureStderr();
    // 100.2 and 100.7 both give the name kelpa_100, so a comparison by name alone would accept the
    // older snapshot. The UUID printed by the faked take is not that of the listed one, which
    // exposes it.
    EXPECT_EQ(vm.create_snapshot(100.7), VBOX_SNAPSHOT_NOT_TAKEN);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos) << log;

    // A take that prints no UUID (older versions) is judged by the name.
    set_standin_conf("");
    // No older snapshot is called kelpa_300, so the name is enough here. The completed checkpoint
    // then clears kelpa_100 away, which leaves one entry.
    ASSERT_EQ(vm.create_snapshot(300), 0);
    EXPECT_EQ(count_of(shell("VBoxManage -q snapshot kelpa_test list"), "(UUID: "), 1);
}

// Clean-up walks the list from the bottom, so nested snapshots go before their parents. Lines
// without a UUID are skipped, and the argument decides whether the current snapshot, marked with
// '*', is deleted too.
TEST_F(SnapshotTest, CleanupDeletesFromTheLastListedLine) {
    vm.set_identifier_for_test("kelpa_test");
    const std::string list =
        "   Name: kelpa_100 (UUID: 11111111-aaaa)\\n"
        "      Name: kelpa_150 (UUID: 22222222-bbbb)\\n"
        "      Description: no uuid here\\n"
        "         Name: kelpa_200 (UUID: 33333333-cccc) *\\n";
    fake_list(list);
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    std::vector<std::string> deletes;
    for (const std::string& line : replay()) {
        if (line.find(" delete ") != std::string::npos) deletes.push_back(line);
    }
    // 33333333 is current and stays, the description line is passed over, then 22222222 goes
    // before its parent 11111111.
    EXPECT_EQ(deletes, std::vector<std::string>(
                           {"VBoxManage -q snapshot \"kelpa_test\" delete \"22222222-bbbb\" ",
                            "VBoxManage -q snapshot \"kelpa_test\" delete \"11111111-aaaa\" "}));

    clear_trace();
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
    // The faked list still shows all three snapshots, and this time the current one is not spared.
    EXPECT_EQ(replay_count(" delete "), 3u);
    // Index 0 is the list command, so the current snapshot is the first to be deleted.
    EXPECT_EQ(replay_index("delete \"33333333-cccc\""), 1);
}

// Having nothing to delete is a success in both modes, not an error.
TEST_F(SnapshotTest, MachineWithoutSnapshotsDeletesNothing) {
    vm.set_identifier_for_test("kelpa_test");
    ASSERT_EQ(vm.create_vm(), 0);
    clear_trace();
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
    EXPECT_EQ(replay_count(" delete "), 0u);
}

TEST_F(SnapshotTest, FailingDeleteEndsTheCleanup) {
    vm.set_identifier_for_test("kelpa_test");
    set_standin_conf(
        "fault * \"snapshot * list\" output \"   Name: a (UUID: 1111)\\n   Name: b (UUID: "
        "2222)\\n\"\n"
        "fault * \"snapshot * delete *\" code 0x80bb0001\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.cleanup_snapshots(false), static_cast<int>(0x80BB0001u));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error in delete stale snapshot for VM"),
              std::string::npos);
    EXPECT_EQ(replay_count(" delete "), 1u);
    // Neither entry carries a '*', so both may be deleted. The last one, 2222, is tried first, and
    // its failure keeps 1111 from being tried at all.
    EXPECT_EQ(replay_count("delete \"2222\""), 1u);

    // With delete_active the failures are not reported.
    clear_trace();
    testing::internal::CaptureStderr();
    // Only the message is dropped; the caller still gets the error code.
    EXPECT_EQ(vm.cleanup_snapshots(true), static_cast<int>(0x80BB0001u));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Error in"), std::string::npos);
}

TEST_F(SnapshotTest, RestoreCurrentSnapshot) {
    start_vm();
    ASSERT_EQ(vm.create_snapshot(42), 0);
    // VirtualBox does not restore a snapshot while the machine is running.
    shell("VBoxManage -q controlvm kelpa_test poweroff");
    clear_trace();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.restore_snapshot(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Restore from previously saved snapshot."), std::string::npos);
    EXPECT_NE(log.find("Restore completed."), std::string::npos);
    EXPECT_EQ(replay(),
              std::vector<std::string>({"VBoxManage -q snapshot \"kelpa_test\" restorecurrent "}));
    // The snapshot was taken of a live VM and holds its memory, so the restored machine is saved
    // rather than powered off.
    EXPECT_EQ(vm_state("kelpa_test"), "saved");
}

// VirtualBox answers restorecurrent of a VM without snapshots with exit
// status 1 and "This machine does not have any snapshots": nothing was
// restored, which restore_snapshot answers with its own code, not as a
// failure.
TEST_F(SnapshotTest, RestoreWithoutASnapshotRestoresNothing) {
    vm.address_by_name();
    ASSERT_EQ(vm.create_vm(), 0);
    std::string name = "unset";
    EXPECT_EQ(vm.get_current_snapshot_name(name), VBOX_NO_SNAPSHOT);
    clear_trace();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.restore_snapshot(), VBOX_NO_SNAPSHOT);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Restore from previously saved snapshot."), std::string::npos);
    // Neither a completion nor an error is logged, so the return code alone tells the caller that
    // nothing was restored.
    EXPECT_EQ(log.find("Restore completed."), std::string::npos) << log;
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
}

TEST_F(SnapshotTest, CurrentSnapshotNameIsTheNewestCheckpoint) {
    start_vm();
    ASSERT_EQ(vm.create_snapshot(100), 0);
    ASSERT_EQ(vm.create_snapshot(4321.9), 0);
    std::string name;
    EXPECT_EQ(vm.get_current_snapshot_name(name), 0);
    EXPECT_EQ(name, "kelpa_4321");

    vm.set_identifier_for_test("kelpa_missing");
    // An unknown machine gives VirtualBox's own code, which keeps it apart from VBOX_NO_SNAPSHOT
    // for a machine that exists but has no snapshots.
    EXPECT_EQ(vm.get_current_snapshot_name(name), static_cast<int>(0x80BB0001u));
}

// With the switch set, both calls return 0 before running a command or logging anything. A 0 from
// create_snapshot is therefore no proof that a snapshot exists.
TEST_F(SnapshotTest, DisabledCheckpointsTouchNothing) {
    start_vm();
    clear_trace();
    edit_job(vm)->disable_automatic_checkpoints = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_snapshot(100), 0);
    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(replay().empty());
    EXPECT_FALSE(vm.is_suspended());
    EXPECT_EQ(vm_state("kelpa_test"), "running");
}

}  // namespace
