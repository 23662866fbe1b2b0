// Exits of the supervision loop and the start-up, seen from outside: the
// exit status, the runtime's marker files, the log and what is left of the
// VM. These runs have no client (standalone mode).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/e2e_slot.h"

namespace {

// Runs vmpilot to its end in a slot prepared by each test, then compares the exit status, marker
// files, log and registered machines with what that ending should leave. The usual path is a job
// file, a guest script with one command per line, and a run bounded by the timeout below. The
// lost-communication test splits the run into start and finish so that it can break VirtualBox in
// between. The tests assert that the process exited before they look at its status, since a status
// means nothing for a run that never ended. Each slot belongs to one run or scenario, so the tests
// share no files.
const int kTimeout = 120;

// Every job here also names the guest's temporary-exit file.
std::string job(const std::string& extra = "") {
    // The element ends with its own newline, so extra starts on a fresh line and may itself hold
    // several elements separated by newlines.
    return runnable_job("<temporary_exit_trigger_file>tmpexit</temporary_exit_trigger_file>\n" +
                        extra);
}

TEST(Exits, CompletionFileWithNotice) {
    E2E_SLOT slot;
    slot.write_job(job());
    // The arguments are the trigger file, a code, the notice flag and the message. The guest's 5
    // comes out as status 1 below: a completion code ends up as 0 or 1, which the guest files fuzz
    // target checks too.
    slot.write_guest("sleep 2\ncomplete shared/finished 5 1 Done");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 1) << log;
    EXPECT_NE(log.find("vmpilot (7.7.26171): starting"), std::string::npos);
    EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos);
    EXPECT_NE(log.find("VM Completion Message: Done."), std::string::npos) << log;
    // The marker file holds the status, the message and the word notice, one to a line. The full
    // stop after Done belongs to the log line, not to the message.
    EXPECT_EQ(slot.read("kelpa_finish_called"), "1\nDone\nnotice\n");
    EXPECT_FALSE(slot.any_vm_registered());
    // Position 0 means that the checkpoint file still exists after the finish and begins with its
    // root element.
    EXPECT_EQ(slot.read("vbox_checkpoint.xml").find("<vbox_checkpoint>"), 0u);
}

TEST(Exits, CompletionFileWithoutNotice) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 1\ncomplete shared/finished 0 0");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited) << slot.log();
    EXPECT_EQ(r.status, 0) << slot.log();
    // With neither message nor notice, the status line is the whole file.
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    EXPECT_EQ(slot.log().find("VM Completion Message"), std::string::npos);
}

TEST(Exits, JobDurationWritesOutput) {
    E2E_SLOT slot;
    slot.write_job(job("<job_duration>3</job_duration>\n<enable_alto_dataformat/>"));
    // The guest sleeps far past both the job's duration and the run's timeout, so only
    // job_duration can end this run in time.
    slot.write_guest("sleep 600");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited) << slot.log();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("output"), "Work Unit completed!\n");
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    EXPECT_FALSE(slot.any_vm_registered());
}

TEST(Exits, JobDurationWithoutAltoFormatWritesNoOutput) {
    E2E_SLOT slot;
    slot.write_job(job("<job_duration>2</job_duration>"));
    slot.write_guest("sleep 600");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_FALSE(slot.exists("output"));
}

TEST(Exits, PrematureShutdownWithoutExitCode) {
    E2E_SLOT slot;
    // The duration is what makes a plain power-off premature: the guest stops long before 600 is
    // reached, giving 194. The same power-off in a job without a duration ends with 0, as
    // VirtualMachineExited shows.
    slot.write_job(job("<job_duration>600</job_duration>"));
    slot.write_guest("sleep 4\nlog last words before the power-off\npoweroff");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 194) << slot.log();
    EXPECT_NE(slot.log().find("VM Premature Shutdown Detected."), std::string::npos);
    EXPECT_NE(slot.log().find("\n    VM Execution Log:\n"), std::string::npos);
    // Echoed although VirtualBox's closing statistics follow it in VBox.log.
    EXPECT_EQ(count_of(slot.log(), "): Guest Log: last words before the power-off\n"), 1)
        << slot.log();
    EXPECT_FALSE(slot.any_vm_registered());
}

TEST(Exits, CrashIsPrematureEvenWithoutDuration) {
    // An aborted VM process is gone; a guru meditation keeps its process
    // (and the machine's session) until it is powered off.
    for (const char* crash : {"crash aborted", "crash guru"}) {
        // Names the crash variant in a failure message, as both pass through the same lines.
        SCOPED_TRACE(crash);
        // A fresh slot for each variant, so that the first crash's log and machine can't satisfy
        // or spoil the checks of the second.
        E2E_SLOT slot;
        slot.write_job(job());
        slot.write_guest(std::string("sleep 4\n") + crash);
        RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 194) << slot.log();
        EXPECT_NE(slot.log().find("VM Premature Shutdown Detected."), std::string::npos);
        EXPECT_FALSE(slot.any_vm_registered()) << slot.log();
    }
}

TEST(Exits, VirtualMachineExited) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 4\npoweroff");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_NE(slot.log().find("Virtual machine exited."), std::string::npos);
    // A normal end must neither be called premature nor dump the VM's log, unlike the 194 endings.
    EXPECT_EQ(slot.log().find("Premature"), std::string::npos);
    EXPECT_EQ(slot.log().find("VM Execution Log:"), std::string::npos);
}

TEST(Exits, GuestOutOfMemory) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 4\noom");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    // Memory running out inside the guest ends the task for good with an error status, while the
    // host running out, tested next, only postpones it.
    EXPECT_EQ(r.status, 205) << slot.log();
    EXPECT_NE(slot.log().find("ERROR: VM reports there is not enough memory to finish the task."),
              std::string::npos);
    // The finished task leaves no machine behind in the volunteer's VirtualBox.
    EXPECT_FALSE(slot.any_vm_registered()) << slot.log();
}

TEST(Exits, HostOutOfMemoryIsTemporary) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 4\nhostoom");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    // Status 0 doesn't mean success here. The temporary exit file, with its delay and reason, is
    // what tells this ending from a finished job.
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_NE(slot.log().find("NOTE: VirtualBox has failed to allocate enough memory to continue."),
              std::string::npos)
        << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"),
              "86400\nVM Hypervisor was unable to allocate enough memory.\n");
}

TEST(Exits, CompletionFoundAtStartupEndsTheJobWithoutANewVm) {
    // The previous run saw the guest's completion file and was killed while
    // it removed the VM and its disk: the restart reports the result.
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 600");
    // A checkpoint with time already on it makes this start look like a restart of an earlier run.
    slot.write("vbox_checkpoint.xml",
               "<vbox_checkpoint>\n    <elapsed_time>30.000000</elapsed_time>\n"
               "    <cpu_time>3.000000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
               "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
    // The folder has to exist before the trigger file can be written into it, as no earlier run
    // has made it in this slot.
    ASSERT_EQ(mkdir(slot.path("shared").c_str(), 0755), 0);
    // Code 1, notice flag 0, then the message. The message is expected in the log even though the
    // flag is off.
    slot.write("shared/finished", "1\n0\nDone before the crash\n");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 1) << log;
    EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos);
    EXPECT_NE(log.find("VM Completion Message: Done before the crash"), std::string::npos);
    // Shows that the trigger was found before the build, not by a new VM's supervision loop.
    EXPECT_EQ(log.find("Create VM."), std::string::npos) << log;
    EXPECT_FALSE(slot.any_vm_registered());
}

TEST(Exits, TemporaryExitFileWithNotice) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 2\ntempexit shared/tmpexit 600 1 back soon");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("VM Temporary Exit File Detected."), std::string::npos);
    EXPECT_NE(log.find("VM Temporary Exit Message: back soon."), std::string::npos);
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "600\nback soon\nnotice\n");
    // The request is used up: a trigger left in the shared folder could be taken for a new one by
    // the next run.
    EXPECT_FALSE(slot.exists("shared/tmpexit"));
    // The snapshot was taken and the checkpoint file written.
    EXPECT_GE(slot.replay_count("snapshot"), 1);
    EXPECT_NE(slot.read("vbox_checkpoint.xml").find("<elapsed_time>"), std::string::npos);
}

TEST(Exits, TemporaryExitFileWithoutNotice) {
    E2E_SLOT slot;
    slot.write_job(job());
    // The flag 0 drops the text from the marker file, which then holds the delay 600 alone.
    slot.write_guest("sleep 1\ntempexit shared/tmpexit 600 0 ignored text");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "600\n");
}

TEST(Exits, LostCommunicationWithVirtualBox) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 600");
    slot.start(vmpilot_binary(), {});
    // The fault must not come too early: waiting for the checkpoint file lets vmpilot get through
    // building and starting the VM, so that the failure hits supervision and not the start-up.
    ASSERT_TRUE(slot.wait_for_file("vbox_checkpoint.xml", kTimeout)) << slot.log();
    // The pattern covers showvminfo with any arguments and makes its answer empty, so VirtualBox
    // still runs but no longer tells the VM's state.
    slot.write_standin_conf("fault 1 \"showvminfo *\" empty\n");
    RUN_RESULT r = slot.finish(kTimeout);
    ASSERT_TRUE(r.exited) << slot.log();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        slot.log().find("ERROR: Vmpilot lost communication with VirtualBox, rescheduling task "
                        "for a later time."),
        std::string::npos)
        << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
}

TEST(Exits, JobFileMissing) {
    E2E_SLOT slot;
    slot.write_guest("sleep 1");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    // An exit status keeps only the low eight bits, so -108 is seen as 256 - 108 = 148. The marker
    // file below keeps the signed number.
    EXPECT_EQ(r.status, (256 - 108) & 0xff);
    EXPECT_NE(slot.log().find("ERROR: Cannot parse job file: -108"), std::string::npos);
    EXPECT_EQ(slot.read("kelpa_finish_called"), "-108\n");
    EXPECT_EQ(slot.replay_count("createvm"), 0);
}

TEST(Exits, JobFileMalformed) {
    E2E_SLOT slot;
    // Written directly because write_job takes just the inner elements. The closing root tag is
    // left out, which gives -112, a different error from the -108 of an absent file.
    slot.write("vbox_job.xml", "<vbox_job>\n<job_duration>5</job_duration>\n");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, (256 - 112) & 0xff);
    EXPECT_NE(slot.log().find("ERROR: Cannot parse job file: -112"), std::string::npos);
}

TEST(Exits, DurationAlreadySpentEndsAt197WithoutAWord) {
    E2E_SLOT slot;
    // No shared folder, so the minimum-interval line is the last of the
    // start-up before the restore.
    slot.write_job("<os_name>Linux26</os_name>\n<job_duration>50</job_duration>");
    slot.write_guest("sleep 1");
    // The restored 100 elapsed already exceeds the job's 50, so the duration is spent before any
    // VM is created.
    slot.write("vbox_checkpoint.xml",
               "<vbox_checkpoint>\n    <elapsed_time>100.000000</elapsed_time>\n"
               "    <cpu_time>10.000000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
               "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 197);
    std::string log = slot.log();
    size_t last = log.find("Detected: Minimum checkpoint interval");
    ASSERT_NE(last, std::string::npos) << log;
    // The first newline after the interval line is also the log's last character, so that line is
    // complete and nothing follows it.
    EXPECT_EQ(log.find('\n', last), log.size() - 1) << "nothing logged after: " << log;
    // Without either marker file, status 197 is the only sign of this ending.
    EXPECT_FALSE(slot.exists("kelpa_finish_called"));
    EXPECT_FALSE(slot.exists("kelpa_temporary_exit"));
    EXPECT_EQ(slot.replay_count("createvm"), 0);
}

// A VM that can be built: built, removed again and the job finishes with 0;
// the log is the build and the removal, without a dump of VirtualBox's
// logs, and the job's image is still in the slot for the next run.
TEST(Exits, RegisterOnlyBuildsRemovesAndFinishesWithZero) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 1");
    RUN_RESULT r = slot.run_vmpilot({"--register_only"}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    EXPECT_GE(slot.replay_count("createvm"), 1);
    EXPECT_EQ(slot.replay_count("startvm"), 0);
    EXPECT_FALSE(slot.any_vm_registered());
    EXPECT_TRUE(slot.exists("vm_image.vdi"));
    // The image file stays in the slot, but VirtualBox must no longer list it as a known disk.
    EXPECT_EQ(slot.vboxmanage("list hdds"), "") << "the image is closed in VirtualBox";
    EXPECT_NE(log.find("The VM was built and is not started (--register_only)"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("VBoxManage: error"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hypervisor System Log"), std::string::npos) << log;
    // A bound on the line count also catches a dumped log that lacks the headings searched for
    // above.
    EXPECT_LT(count_of(log, "\n"), 60) << log;

    // The same slot builds it again.
    ::unlink(slot.path("kelpa_finish_called").c_str());
    r = slot.run_vmpilot({"--register_only"}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << slot.log();
}

}  // namespace
