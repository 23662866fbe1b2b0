// Checkpoints across processes: a snapshot VirtualBox did not take is no
// checkpoint, a restore that finds no snapshot starts the job from zero, and
// a damaged checkpoint file still restores the progress the snapshot holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 200;

RUN_RESULT run(E2E_SLOT& slot, std::vector<std::string> extra) {
    return slot.run_client(slot.client_args(client_options(180, extra)), kTimeout);
}

// The single VM of the slot's VirtualBox home; empty when there is none.
std::string vm_name(const E2E_SLOT& slot) {
    std::string vms = slot.vboxmanage("list vms");
    size_t open = vms.find('"');
    size_t close = vms.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) return "";
    return vms.substr(open + 1, close - open - 1);
}

// The STATUS lines of the client's report since its last start of the task
// (the report of every client run of the slot is appended).
std::vector<std::string> statuses_of_last_start(const E2E_SLOT& slot) {
    std::string out = slot.run_output();
    size_t start = out.rfind("START run=");
    std::vector<std::string> lines;
    if (start == std::string::npos) return lines;
    std::istringstream in(out.substr(start));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "STATUS ") == 0) lines.push_back(line);
    }
    return lines;
}

std::string checkpoint_file(double elapsed, double cpu) {
    char text[256];
    snprintf(text, sizeof(text),
             "<vbox_checkpoint>\n    <elapsed_time>%f</elapsed_time>\n"
             "    <cpu_time>%f</cpu_time>\n    <webapi_port>0</webapi_port>\n"
             "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n",
             elapsed, cpu);
    return text;
}

// A snapshot take that exits 1 without a word leaves the VM without a
// snapshot: the checkpoint failed, so neither the checkpoint file nor the
// client moves on, and the job is rescheduled as for any failed checkpoint.
TEST(Checkpoint, TakeWithoutOutputIsAFailedCheckpoint) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"));
    slot.write_guest("sleep 600");
    // The image dated at the epoch gives a small first-checkpoint offset.
    struct utimbuf times {};
    utime(slot.path("vm_image.vdi").c_str(), &times);
    slot.write_standin_conf("fault * \"snapshot * take *\" empty\n");
    RUN_RESULT r = slot.run_client(
        slot.client_args({"--init", "checkpoint_period=1", "--timeout", "180"}), kTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_NE(log.find("ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                       "time. (-185)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos) << log;
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
    // The start-up's checkpoint is the last one.
    EXPECT_EQ(xml_number(slot.read("vbox_checkpoint.xml"), "elapsed_time"), 0) << log;
    slot.write_standin_conf("");
    std::string name = vm_name(slot);
    ASSERT_FALSE(name.empty());
    EXPECT_NE(slot.vboxmanage("snapshot " + name + " list").find("does not have any snapshots"),
              std::string::npos);
}

// The checkpoint file says the job has run for 500 s, but VirtualBox has no
// snapshot to restore (restorecurrent: exit 1, "This machine does not have
// any snapshots"): the guest boots again, and the job's times start from 0.
TEST(Checkpoint, RestoreWithoutASnapshotStartsFromZero) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<job_duration>1000</job_duration>"));
    slot.write_guest("append shared/trace.txt boot\nsleep 600");
    RUN_RESULT first = run(slot, {"--at", "6=quit"});
    ASSERT_TRUE(first.exited) << slot.run_output();
    ASSERT_EQ(slot.read("kelpa_temporary_exit"), "86400\n") << slot.log();
    ASSERT_FALSE(vm_name(slot).empty());
    unlink(slot.path("kelpa_temporary_exit").c_str());
    slot.write("vbox_checkpoint.xml", checkpoint_file(500, 50));
    slot.write("stderr.txt", "");

    RUN_RESULT second = run(slot, {"--at", "8=quit"});
    ASSERT_TRUE(second.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_NE(log.find("Restore from previously saved snapshot."), std::string::npos) << log;
    EXPECT_EQ(log.find("Restore completed."), std::string::npos) << log;
    EXPECT_NE(log.find("NOTE: VirtualBox has no snapshot of the VM to restore: the job starts "
                       "again from the beginning, with elapsed and CPU time 0 (the checkpoint "
                       "said 500.000000 seconds elapsed)."),
              std::string::npos)
        << log;
    EXPECT_EQ(slot.read("shared/trace.txt"), "boot\nboot\n");
    double elapsed = xml_number(slot.read("vbox_checkpoint.xml"), "elapsed_time");
    EXPECT_GE(elapsed, 0);
    EXPECT_LT(elapsed, 100) << log;
    std::vector<std::string> statuses = statuses_of_last_start(slot);
    ASSERT_FALSE(statuses.empty()) << slot.run_output();
    for (const std::string& status : statuses) {
        EXPECT_LT(xml_number(status, "current_cpu_time"), 50) << status;
        EXPECT_LT(xml_number(status, "fraction_done"), 0.1) << status;
    }
}

// A damaged checkpoint file in a slot whose VM is gone: nothing to restore,
// the job starts from the beginning, says so, and ends normally.
TEST(Checkpoint, DamagedFileWithoutAVmStartsFromTheBeginning) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 1\ncomplete shared/finished 0 0 done");
    slot.write("vbox_checkpoint.xml", "<vbox_checkpoint>\n    <elapsed_time>nan</elapsed_time>");
    RUN_RESULT r = run(slot, {});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    std::string log = slot.log();
    EXPECT_NE(log.find("VBOX_CHECKPOINT::parse(): elapsed_time 'nan' is not a number of seconds "
                       "from 0 to 2147483647"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING: vbox_checkpoint.xml is damaged and the VM has no checkpoint "
                       "snapshot to restore: the job starts from the beginning, with elapsed and "
                       "CPU time 0."),
              std::string::npos)
        << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
}

struct DAMAGE {
    const char* name;
    const char* text;  // the file's new contents; null: a FIFO
};

class DamagedCheckpoint : public ::testing::TestWithParam<DAMAGE> {};

// The first run quits with a saved state and a snapshot; the checkpoint file
// is then damaged. The second run restores the snapshot anyway, takes the
// elapsed time from the snapshot's name and the CPU time from 0, and the
// guest goes on where it was.
TEST_P(DamagedCheckpoint, RestoresTheSnapshotWithTheElapsedTimeOfItsName) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_vm_savestate_usage/>\n<job_duration>1000</job_duration>"));
    slot.write_guest(
        "append shared/trace.txt before\nburn 2\nsleep 20\nappend shared/trace.txt after\n"
        "complete shared/finished 0 0");
    RUN_RESULT first = run(slot, {"--at", "14=quit"});
    ASSERT_TRUE(first.exited) << slot.run_output();
    ASSERT_EQ(slot.read("kelpa_temporary_exit"), "86400\n") << slot.log();
    unlink(slot.path("kelpa_temporary_exit").c_str());
    double saved = xml_number(slot.read("vbox_checkpoint.xml"), "elapsed_time");
    ASSERT_GE(saved, 5) << slot.log();
    const int seconds = static_cast<int>(saved);
    const std::string snapshot = "kelpa_" + std::to_string(seconds);

    ASSERT_EQ(unlink(slot.path("vbox_checkpoint.xml").c_str()), 0);
    if (GetParam().text) {
        slot.write("vbox_checkpoint.xml", GetParam().text);
    } else {
        ASSERT_EQ(mkfifo(slot.path("vbox_checkpoint.xml").c_str(), 0600), 0);
    }
    slot.write("stderr.txt", "");

    RUN_RESULT second = run(slot, {});
    ASSERT_TRUE(second.exited) << slot.run_output();
    EXPECT_EQ(second.status, 0) << slot.log();
    std::string log = slot.log();
    EXPECT_NE(log.find("WARNING: vbox_checkpoint.xml is damaged; restoring the VM's snapshot '" +
                       snapshot + "' with the elapsed time of its name (" +
                       std::to_string(seconds) + " seconds) and CPU time from 0."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Restore completed."), std::string::npos) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    // The guest went on where it was saved instead of booting again.
    EXPECT_EQ(slot.read("shared/trace.txt"), "before\nafter\n");
    std::vector<std::string> statuses = statuses_of_last_start(slot);
    ASSERT_GE(statuses.size(), 2u) << slot.run_output();
    // The start-up's report carries the CPU time, 0 again; the loop's
    // reports the fraction of the elapsed time the snapshot's name gave.
    EXPECT_LT(xml_number(statuses[0], "current_cpu_time"), 1) << statuses[0];
    for (size_t i = 1; i < statuses.size(); ++i) {
        const std::string& status = statuses[i];
        double fraction = xml_number(status, "fraction_done");
        EXPECT_GE(fraction, seconds / 1000.0 - 1e-6) << status;
        EXPECT_LE(fraction, 1) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedCheckpoint,
    ::testing::Values(DAMAGE{"Empty", ""},
                      DAMAGE{"Truncated", "<vbox_checkpoint>\n    <elapsed_time>12.0000"},
                      DAMAGE{"NanCpuTime",
                             "<vbox_checkpoint>\n    <elapsed_time>12.000000</elapsed_time>\n"
                             "    <cpu_time>nan</cpu_time>\n</vbox_checkpoint>\n"},
                      DAMAGE{"NegativeElapsedTime",
                             "<vbox_checkpoint>\n    <elapsed_time>-1e9</elapsed_time>\n"
                             "    <cpu_time>5</cpu_time>\n</vbox_checkpoint>\n"},
                      DAMAGE{"HugeElapsedTime",
                             "<vbox_checkpoint>\n    <elapsed_time>1e300</elapsed_time>\n"
                             "    <cpu_time>5</cpu_time>\n</vbox_checkpoint>\n"},
                      DAMAGE{"Fifo", nullptr}),
    [](const ::testing::TestParamInfo<DAMAGE>& info) { return std::string(info.param.name); });

// After a damaged checkpoint was recovered from the snapshot's name, the
// checkpoint file holds the snapshot's elapsed time and CPU time 0. A run
// that ends before the next checkpoint (a quit that powers the VM off)
// leaves it so; the run after it must still restore that snapshot rather
// than boot the guest again. With a checkpoint taken after the recovery (a
// quit that saves the VM), the run after it restores that one.
class AfterRecovery : public ::testing::TestWithParam<bool> {};

TEST_P(AfterRecovery, TheNextRunStillRestoresTheSnapshot) {
    const bool checkpoint_between = GetParam();
    const std::string guest =
        "append shared/trace.txt before\nburn 2\nsleep 40\nappend shared/trace.txt after\n"
        "complete shared/finished 0 0";
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_vm_savestate_usage/>\n<job_duration>1000</job_duration>"));
    slot.write_guest(guest);
    RUN_RESULT first = run(slot, {"--at", "14=quit"});
    ASSERT_TRUE(first.exited) << slot.run_output();
    ASSERT_EQ(slot.read("kelpa_temporary_exit"), "86400\n") << slot.log();
    const int seconds =
        static_cast<int>(xml_number(slot.read("vbox_checkpoint.xml"), "elapsed_time"));
    ASSERT_GE(seconds, 5) << slot.log();
    slot.write("vbox_checkpoint.xml", "");
    slot.write("stderr.txt", "");

    // The recovering run: without the saved state usage its quit powers the
    // VM off and writes no checkpoint; with it, the quit takes one.
    if (!checkpoint_between) slot.write_job(runnable_job("<job_duration>1000</job_duration>"));
    RUN_RESULT second = run(slot, {"--at", "3=quit"});
    ASSERT_TRUE(second.exited) << slot.run_output();
    std::string log = slot.log();
    ASSERT_NE(
        log.find("WARNING: vbox_checkpoint.xml is damaged; restoring the VM's snapshot 'kelpa_" +
                 std::to_string(seconds) + "'"),
        std::string::npos)
        << log;
    std::string between = slot.read("vbox_checkpoint.xml");
    // Only the quit with the saved state usage takes a checkpoint.
    EXPECT_EQ(log.find("Checkpoint completed.") != std::string::npos, checkpoint_between) << log;
    if (!checkpoint_between) {
        EXPECT_EQ(xml_number(between, "elapsed_time"), seconds) << between;
        EXPECT_EQ(xml_number(between, "cpu_time"), 0) << between;
    }
    slot.write("stderr.txt", "");

    RUN_RESULT third = run(slot, {});
    ASSERT_TRUE(third.exited) << slot.run_output();
    log = slot.log();
    EXPECT_EQ(third.status, 0) << log;
    EXPECT_NE(log.find("Restore completed."), std::string::npos) << log;
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    // The guest went on where the snapshot left it, in both runs after the
    // first: it never booted again.
    EXPECT_EQ(slot.read("shared/trace.txt"), "before\nafter\n");
}

INSTANTIATE_TEST_SUITE_P(Orders, AfterRecovery, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "CheckpointBetween"
                                                           : "RestartBeforeTheNextCheckpoint");
                         });

// A job that can never run (here its disk image is gone) finishes with -126
// and, as after any finish, leaves nothing of the task registered: the VM
// that its earlier run registered before a temporary exit is removed.
TEST(Checkpoint, JobThatCannotRunRemovesTheVmOfAnEarlierRun) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    RUN_RESULT first = run(slot, {"--at", "6=quit"});
    ASSERT_TRUE(first.exited) << slot.run_output();
    ASSERT_TRUE(slot.exists("kelpa_temporary_exit")) << slot.log();
    ASSERT_TRUE(slot.any_vm_registered()) << slot.log();
    ASSERT_EQ(unlink(slot.path("vm_image.vdi").c_str()), 0);

    RUN_RESULT second = run(slot, {});
    ASSERT_TRUE(second.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_EQ(second.status, -126 & 0xff) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called").compare(0, 5, "-126\n"), 0)
        << slot.read("kelpa_finish_called");
    EXPECT_FALSE(slot.any_vm_registered()) << slot.vboxmanage("list vms") << log;
    EXPECT_NE(log.find("Deregistering VM."), std::string::npos) << log;
}

}  // namespace
