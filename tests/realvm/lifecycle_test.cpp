// The whole job on a VirtualBox that really runs VMs: vmpilot under the
// client stand-in, the boot-program guest running its job, and the ends of
// a job (completion, job duration, abort, the guest powering off or
// crashing), each checked in the log, the exit files, VirtualBox's state
// and for anything left behind.
//
// The guest has no operating system (a Linux kernel cannot boot on these
// hosts in useful time, see testbed/realvm/README.md), so it cannot write
// into the shared folder: the test writes the guest's files there itself
// while the real VM runs, the way a guest would (a temporary name, then a
// rename).
#include <gtest/gtest.h>
#include <stdio.h>

#include "tests/realvm/realvm_support.h"

namespace {

const int kRunTimeout = 240;

using realvm::job;
using realvm::put_guest_file;

std::vector<std::string> options(std::vector<std::string> extra = {}) {
    return client_options(200, extra);
}

TEST(RealVm, CompletionThroughTheSharedFolder) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job());
    slot.write_guest_job("steps 600\n");
    slot.start(client_binary(), slot.client_args(options()));
    ASSERT_TRUE(slot.wait_for_guest("step 3", 120)) << slot.log() << slot.run_output();
    EXPECT_EQ(slot.vm_state(), "running");
    EXPECT_EQ(slot.vm_processes().size(), 1u);

    put_guest_file(slot, "finished", "1\n1\nAll work done\n");
    RUN_RESULT r = slot.finish(kRunTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 1) << slot.log();
    std::string log = slot.log();
    EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos) << log;
    EXPECT_NE(log.find("VM Completion Message: All work done."), std::string::npos) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "1\nAll work done\nnotice\n");
    slot.expect_nothing_left();
}

// The guest asks for a temporary exit: a checkpoint snapshot, the VM powered
// off and kept for the restart.
TEST(RealVm, TemporaryExitFileKeepsTheVmForTheRestart) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job("<temporary_exit_trigger_file>tempexit</temporary_exit_trigger_file>"));
    slot.write_guest_job("steps 600\n");
    slot.start(client_binary(), slot.client_args(options()));
    ASSERT_TRUE(slot.wait_for_guest("step 3", 120)) << slot.log();
    put_guest_file(slot, "tempexit", "600\n1\nback later\n");
    RUN_RESULT r = slot.finish(kRunTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    std::string log = slot.log();
    EXPECT_NE(log.find("VM Temporary Exit File Detected."), std::string::npos) << log;
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "600\nback later\nnotice\n");
    EXPECT_FALSE(slot.exists("shared/tempexit"));
    EXPECT_EQ(slot.vm_state(), "poweroff");
    std::string snapshots = slot.vboxmanage("snapshot \"" + slot.vm_name() + "\" list");
    EXPECT_EQ(count_of(snapshots, "Name: kelpa_"), 1) << snapshots;
    EXPECT_TRUE(slot.vm_processes().empty());
}

TEST(RealVm, JobDurationEndsTheJob) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job("<job_duration>15</job_duration>\n<enable_alto_dataformat/>"));
    slot.write_guest_job("steps 600\n");
    RUN_RESULT r = slot.run_client(slot.client_args(options()), kRunTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    std::string log = slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    EXPECT_EQ(slot.read("output"), "Work Unit completed!\n");
    EXPECT_EQ(log.find("Premature"), std::string::npos) << log;
    // The guest ran all along: about one step for each second of the job.
    std::vector<int> steps = realvm::guest_steps(log);
    ASSERT_FALSE(steps.empty()) << log;
    EXPECT_GE(steps.back(), 10) << log;
    // The last reported fraction is the whole job.
    std::vector<std::string> statuses = slot.client_lines("STATUS");
    ASSERT_FALSE(statuses.empty());
    EXPECT_GT(xml_number(statuses.back(), "fraction_done"), 0.9) << statuses.back();
    slot.expect_nothing_left();
}

TEST(RealVm, AbortCleansUpAndFinishesWith194) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job());
    slot.write_guest_job("steps 600\n");
    RUN_RESULT r = slot.run_client(slot.client_args(options({"--at", "15=abort"})), kRunTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 194) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "194\n");
    // The guest was running its job when the abort came.
    EXPECT_FALSE(realvm::guest_steps(slot.log()).empty()) << slot.log();
    slot.expect_nothing_left();
}

// The guest ends before the job is over: powered off by itself through
// ACPI, or stopped by VirtualBox in a guru meditation after a triple fault.
TEST(RealVm, GuestStoppingEarlyIsAPrematureShutdown) {
    REALVM_REQUIRE();
    struct CASE {
        const char* guest;
        const char* state;  // VirtualBox's state as vmpilot sees it
        const char* last_words;
    } cases[] = {
        {"steps 4\noff\n", "poweroff", "Guest Log: guest: power off\n"},
        {"steps 4\ncrash\n", "gurumeditation", "Guest Log: guest: crash\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.guest);
        realvm::SLOT slot;
        slot.write_job(job("<job_duration>600</job_duration>"));
        slot.write_guest_job(c.guest);
        RUN_RESULT r = slot.run_client(slot.client_args(options()), kRunTimeout);
        ASSERT_TRUE(r.exited) << slot.run_output();
        EXPECT_EQ(r.status, 194) << slot.log();
        std::string log = slot.log();
        EXPECT_NE(log.find("VM Premature Shutdown Detected."), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("VM state change detected. (old = 'running', new = '") +
                           c.state + "')"),
                  std::string::npos)
            << log;
        EXPECT_EQ(slot.read("kelpa_finish_called"), "194\n");
        // The guest's last lines are echoed too, though VirtualBox writes its
        // statistics (50 to 250 KB) after them when the VM stops.
        std::vector<int> steps = realvm::guest_steps(log);
        ASSERT_FALSE(steps.empty()) << log;
        EXPECT_EQ(steps.back(), 4) << log;
        EXPECT_NE(log.find(c.last_words), std::string::npos) << log;
        slot.expect_nothing_left();
    }
}

// The guest tells through its log that it ran out of memory.
TEST(RealVm, GuestOutOfMemoryFinishesWith205) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job());
    slot.write_guest_job("steps 3\nsay EXIT_OUT_OF_MEMORY\nsteps 600\n");
    RUN_RESULT r = slot.run_client(slot.client_args(options()), kRunTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 205) << slot.log();
    EXPECT_NE(slot.log().find("ERROR: VM reports there is not enough memory to finish the task."),
              std::string::npos)
        << slot.log();
    slot.expect_nothing_left();
}

}  // namespace
