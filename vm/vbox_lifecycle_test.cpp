// Lifecycle against the VBoxManage stand-in: poll's state table and change
// messages, start, stop and power-off with their escalation to SIGKILL,
// pause and resume and cleanup of a VM behind a stale flag.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "lib/util.h"
#include "tests/support/vbox_test_support.h"
#include "tests/support/wait_for.h"
#include "vm/vbox_state_watch.h"
#include "vm/vboxmanage.h"

namespace {

using vbox_test::count_of;
using vbox_test::shell;
using vbox_test::write_file;

// A process standing in for the hypervisor process; reaped by the owner. Its
// command line names the VM as VirtualBox's VM process does (a shell waiting
// on a pipe that never delivers, with the name as its $0).
class FakeVmProcess {
  public:
    // Returns once the child shows its final command line, or after about 5 seconds (500 rounds of
    // 10 ms). The default name is the one the tests give the VM, so runs_vm() accepts the process.
    explicit FakeVmProcess(const char* named = "kelpa_test") {
        int fds[2];
        // Without a pipe, pid_ and hold_ stay at -1 and the destructor leaves both alone.
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            // If the child kept its own copy of the write end, its read could not end when the
            // parent closes hold_.
            close(fds[1]);
            // The arguments become "sh", "-c", "read line" and the name. runs_vm() skips the first
            // and compares the others, so the name at index 3 is what makes the process belong to
            // the VM.
            execl("/bin/sh", "sh", "-c", "read line", named, static_cast<char*>(nullptr));
            // Reached only if the exec failed. _exit leaves without running the test program's
            // exit handlers or flushing its copied output buffers.
            _exit(127);
        }
        close(fds[0]);
        hold_ = fds[1];
        // Until the exec the child's command line is this test's own.
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            std::vector<std::string> args;
            // Four arguments with the name in the last place mean that the exec has happened. A
            // kill tried earlier would compare the VM's name with the test's own arguments and be
            // refused.
            if (process_command_line(pid_, args) && args.size() == 4 && args[3] == named) break;
            usleep(10000);
        }
    }
    // Kills and reaps the child unless terminating_signal() has already reaped it. The check for a
    // positive id matters, as kill() with 0 would signal the test's own process group.
    ~FakeVmProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            test_support::waitpid_within(pid_, nullptr, 0, 10);
        }
        if (hold_ >= 0) close(hold_);
    }
    int pid() const { return pid_; }
    // The signal that ended the process, or 0 while it runs.
    int terminating_signal() {
        // Looks for about 2 seconds (200 rounds of 10 ms), because a killed child can be reaped
        // only a little later. A test that expects 0 spends that whole time. An exit without a
        // signal gives -1.
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                // Once reaped, the id may go to another process, so it is forgotten and the
                // destructor will not signal it.
                pid_ = 0;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            usleep(10000);
        }
        return 0;
    }

  private:
    // -1 when no child was started, 0 after it was reaped, otherwise the child this object has to
    // end.
    pid_t pid_ = -1;
    int hold_ = -1;  // the pipe's write end, kept open so that the read waits
};

class LifecycleTest : public vbox_test::VboxTest {
  protected:
    // Answers every state query with the given machine state.
    void fake_state(const std::string& state) {
        set_standin_conf(
            "fault * \"showvminfo *\" output \"name=\\\"kelpa_test\\\"\\nVMState=\\\"" + state +
            "\\\"\\n\"\n");
    }
    // The VM is addressed by name before it is created, so the commands carry "kelpa_test" and the
    // traces can be compared with fixed text.
    void create() {
        vm.address_by_name();
        ASSERT_EQ(vm.create_vm(), 0);
    }
    // Starts the VM behind the model's back.
    void start_outside() {
        // The command bypasses the VBOX_VM object, whose flags stay offline until a poll. The
        // state is therefore checked by asking VBoxManage directly.
        std::string out = shell("VBoxManage -q startvm kelpa_test --type headless");
        ASSERT_EQ(vm_state("kelpa_test"), "running") << out;
    }
};

TEST_F(LifecycleTest, PollMapsEveryStateOntoTheFlags) {
    vm.set_identifier_for_test("kelpa_test");
    // "paused" is still online, while "gurumeditation" is crashed and offline, which the stop code
    // has to allow for. The last two names match no known state and clear every flag; "Running"
    // shows that case matters.
    struct Case {
        const char* state;
        bool online, suspended, saving, restoring, crashed;
    } cases[] = {
        {"running", true, false, false, false, false},
        {"paused", true, true, false, false, false},
        {"starting", true, false, false, false, false},
        {"stopping", true, false, false, false, false},
        {"saving", true, false, true, false, false},
        {"restoring", true, false, false, true, false},
        {"livesnapshotting", true, false, false, false, false},
        {"deletingsnapshotlive", true, false, false, false, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false},
        {"aborted", false, false, false, false, true},
        {"gurumeditation", false, false, false, false, true},
        {"poweroff", false, false, false, false, false},
        {"saved", false, false, false, false, false},
        {"onlinesnapshotting", false, false, false, false, false},
        {"Running", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Each row starts on the opposite side: an online state from CRASHED, an offline one from
        // RUNNING. A poll that changed nothing would fail on the online flag.
        vm.set_state_for_test(c.online ? VM_STATE::CRASHED : VM_STATE::RUNNING);
        fake_state(c.state);
        // With false, poll() may not skip the query, so every row is really asked for.
        EXPECT_EQ(vm.poll(false), 0);
        EXPECT_EQ(vm.is_online(), c.online);
        EXPECT_EQ(vm.is_suspended(), c.suspended);
        EXPECT_EQ(vm.is_saving(), c.saving);
        EXPECT_EQ(vm.is_restoring(), c.restoring);
        EXPECT_EQ(vm.is_crashed(), c.crashed);
    }
}

TEST_F(LifecycleTest, PollLogsStateChangesOnceAndOnlyWhenAsked) {
    create();
    start_outside();
    clear_trace();

    testing::internal::CaptureStderr();
    // The quiet poll updates the flags but not last_vm_state, which still says 'poweroff'. The
    // first logging poll therefore reports the change, and the second finds both states equal.
    EXPECT_EQ(vm.poll(false), 0);
    EXPECT_TRUE(vm.is_online());
    EXPECT_EQ(vm.poll(true), 0);
    EXPECT_EQ(vm.poll(true), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "VM state change detected. (old = 'poweroff', new = 'running')"), 1)
        << log;
    EXPECT_EQ(count_of(log, "VM state change detected."), 1);
    // State queries are not traced.
    EXPECT_TRUE(replay().empty());

    // 'running' is steady and already logged, a state in which poll(true) may leave out its query.
    // The pause made from outside must be noticed all the same.
    shell("VBoxManage -q controlvm kelpa_test pause");
    testing::internal::CaptureStderr();
    vm.poll(true);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm.is_online());
    EXPECT_TRUE(vm.is_suspended());
    EXPECT_NE(log.find("(old = 'running', new = 'paused')"), std::string::npos) << log;

    shell("VBoxManage -q controlvm kelpa_test resume");
    // A poll without logging asks VirtualBox each time.
    vm.poll(false);
    EXPECT_FALSE(vm.is_suspended());
}

// Two separate checks in query_state() give the two messages: 'saved' is not a state that
// vm_state_flags() knows, and it differs from last_vm_state, which starts as 'poweroff'.
TEST_F(LifecycleTest, PollOnAnOfflineStateSaysSo) {
    vm.set_identifier_for_test("kelpa_test");
    vm.set_state_for_test(VM_STATE::RUNNING);
    fake_state("saved");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poll(true), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm.is_online());
    EXPECT_NE(log.find("VM is no longer is a running state. It is in 'saved'."), std::string::npos);
    EXPECT_NE(log.find("VM state change detected. (old = 'poweroff', new = 'saved')"),
              std::string::npos);
}

TEST_F(LifecycleTest, PollWithoutAStateLeavesTheFlags) {
    vm.set_identifier_for_test("kelpa_test");
    // PAUSED sets both the online and the suspended flag, so a reset by a failed query would show
    // in either.
    vm.set_state_for_test(VM_STATE::PAUSED);
    // Unknown VM: the query fails.
    EXPECT_EQ(vm.poll(true), ERR_EXEC);
    EXPECT_TRUE(vm.is_online());
    EXPECT_TRUE(vm.is_suspended());
    // The query succeeds but names no state.
    set_standin_conf("fault * \"showvminfo *\" output \"name=\\\"kelpa_test\\\"\\n\"\n");
    // A successful command is not enough: query_state() touches the state only if VMState was
    // found as well, and otherwise returns the ERR_EXEC it started with.
    EXPECT_EQ(vm.poll(true), ERR_EXEC);
    EXPECT_TRUE(vm.is_online());
}

TEST_F(LifecycleTest, PollNotesAVanishedVmProcess) {
    create();
    // The start finds the VM process, which then vanishes while VirtualBox
    // still says the VM runs.
    ASSERT_EQ(vm.start(), 0);
    // poll() looks at the process only while its id is marked valid; without that the message
    // below could not appear.
    ASSERT_TRUE(vm.vm_pid_valid());
    fake_state("running");
    const int pid = vm.vm_pid();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // kill() returns before the process is gone, so the test waits until no start time can be read
    // for the id.
    ASSERT_TRUE(
        test_support::wait_until(30, [pid] { return vbox_watch::process_start_time(pid) == 0; }))
        << "the killed VM process " << pid << " is still there";
    testing::internal::CaptureStderr();
    vm.poll(false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Status Report: virtualbox/vboxheadless is no longer running."),
              std::string::npos);
    // The missing process is only reported. The flags follow VirtualBox's answer, which still says
    // running.
    EXPECT_TRUE(vm.is_online());
}

TEST_F(LifecycleTest, StartLearnsTheVmProcessId) {
    create();
    clear_trace();
    // start() must reset this id before it waits; otherwise the first look could end the wait with
    // the old one.
    vbox_test::let_model_find_vm_process(vm, 999999);  // left from an earlier VM process
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.start(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    // The start is the first command in the trace, with the VM's name quoted for the shell.
    EXPECT_EQ(replay()[0], "VBoxManage -q startvm \"kelpa_test\" --type headless");
    EXPECT_GT(vm.vm_pid(), 0);
    EXPECT_NE(vm.vm_pid(), 999999);
    EXPECT_TRUE(vm.vm_pid_valid());
    EXPECT_TRUE(process_exists(vm.vm_pid()));
    EXPECT_NE(log.find("Starting VM. (kelpa_test, slot#3)"), std::string::npos);
    EXPECT_NE(log.find("Successfully started VM. (PID = '" + std::to_string(vm.vm_pid()) + "')"),
              std::string::npos);
}

TEST_F(LifecycleTest, StartWithAWindowOmitsHeadless) {
    create();
    clear_trace();
    vm.set_headless(false);
    // The refused start keeps a VM with a window from coming up; only its command line matters
    // here.
    set_standin_conf("fault * \"startvm *\" code 0x80004005\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.start(), static_cast<int>(0x80004005u));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("VM failed to start."),
              std::string::npos);
    // Not retried.
    EXPECT_EQ(replay(), std::vector<std::string>({"VBoxManage -q startvm \"kelpa_test\""}));
}

// VirtualBox 7.2 without its kernel driver: the message quotes the VM
// process's exit code (0x1) before the call's result on the Details line.
TEST_F(LifecycleTest, StartWithoutTheKernelDriverFailsWithTheDetailsCode) {
    create();
    clear_trace();
    set_standin_conf("kernel-modules missing\npackaging binary\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.start(), static_cast<int>(0x80004005u));
    std::string log = testing::internal::GetCapturedStderr();
    // -2147467259 is 0x80004005 read as a signed 32-bit number.
    EXPECT_NE(log.find("Error in start VM for VM: -2147467259\n"), std::string::npos) << log;
    // Would match if the quoted exit code 0x1 were taken for the result of the call.
    EXPECT_EQ(log.find("for VM: 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("VM failed to start."), std::string::npos);
    EXPECT_EQ(replay_count("startvm"), 1u);
    EXPECT_FALSE(vm.vm_pid_valid());
    EXPECT_EQ(vm_state("kelpa_test"), "poweroff");
}

TEST_F(LifecycleTest, StartWithoutAProcessIdGivesUpAfter46WaitsAndCleanupStillEndsTheVm) {
    create();
    // The VM comes up, but its process id cannot be learned.
    set_standin_conf("vm \"kelpa_*\" no-pid\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.start(), ERR_TIMEOUT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("VM failed to start."),
              std::string::npos);
    // start() sleeps one second before each look for the id, 46 times in all, and no longer.
    EXPECT_EQ(env.sleeps(), std::vector<double>(46, 1.0));
    EXPECT_FALSE(vm.vm_pid_valid());
    // start() does not set the online flag itself; a later poll does. The flag is thus stale while
    // the VM runs.
    EXPECT_FALSE(vm.is_online());
    // VirtualBox started it all the same.
    EXPECT_EQ(vm_state("kelpa_test"), "running");

    vm.cleanup();
    // The power-off is sent despite the offline flag, because stop_or_poweroff() polls before it
    // decides that there is nothing to do.
    EXPECT_EQ(replay_count("controlvm \"kelpa_test\" poweroff"), 1u);
    EXPECT_EQ(replay_count("unregistervm \"kelpa_test\" --delete "), 1u);
    EXPECT_NE(vminfo("kelpa_test").find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    EXPECT_EQ(shell("VBoxManage -q list runningvms"), "");
    // The VM process has ended with the power-off: nothing is waited for.
    EXPECT_EQ(env.sleeps().size(), 46u + 0u);
}

TEST_F(LifecycleTest, PoweroffAndStopOfARunningVm) {
    create();
    start_outside();
    // Brings the flag up to date after the start from outside.
    vm.poll(false);
    ASSERT_TRUE(vm.is_online());
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poweroff(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Powering off VM."), std::string::npos);
    EXPECT_NE(log.find("Successfully stopped VM."), std::string::npos);
    EXPECT_FALSE(vm.is_online());
    EXPECT_EQ(vm_state("kelpa_test"), "poweroff");

    start_outside();
    vm.poll(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.stop(), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Stopping VM."), std::string::npos);
    EXPECT_EQ(replay_count("VBoxManage -q controlvm \"kelpa_test\" savestate"), 1u);
    // The final state tells the two apart: stop() ends in "saved", poweroff() above in "poweroff".
    EXPECT_EQ(vm_state("kelpa_test"), "saved");
}

TEST_F(LifecycleTest, StopOfAnOfflineVmRunsNoCommand) {
    create();
    clear_trace();
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_EQ(vm.poweroff(), 0);
    // Both calls do query the state, since the flag is offline, but state queries are not traced.
    EXPECT_TRUE(replay().empty());
}

TEST_F(LifecycleTest, VmThatKeepsSavingIsKilledAfter300Seconds) {
    vm.set_identifier_for_test("kelpa_test");
    FakeVmProcess process;
    vbox_test::let_model_find_vm_process(vm, process.pid());
    vm.set_state_for_test(VM_STATE::RUNNING);
    // The save command reports success and does nothing, while each query answers "saving". That
    // state counts as online, so the wait runs to its deadline.
    set_standin_conf(
        "fault * \"controlvm *\" output ok\n"
        "fault * \"showvminfo *\" output \"VMState=\\\"saving\\\"\\n\"\n");
    double started = env.now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.stop(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(env.now() - started, 300.0);
    // The wait polls every 0.5 seconds and allows one more round when the clock stands exactly at
    // 300, so it may end at 300.5. The bound leaves a little room above that.
    EXPECT_LE(env.now() - started, 302.0);
    EXPECT_NE(log.find("VM did not stop when requested."), std::string::npos);
    EXPECT_NE(log.find("VM was successfully terminated."), std::string::npos);
    EXPECT_EQ(process.terminating_signal(), SIGKILL);
}

// A process id that no longer belongs to the VM (the process ended and the
// id went to another program) is not killed.
TEST_F(LifecycleTest, RefusedPoweroffKillsOnlyAProcessOfTheVm) {
    vm.set_identifier_for_test("kelpa_test");
    // Neither an argument equal to kelpa_test nor one ending in /kelpa_test.vbox is on this
    // command line, so runs_vm() must refuse it.
    FakeVmProcess other("kelpa_other");
    vbox_test::let_model_find_vm_process(vm, other.pid());
    vm.set_state_for_test(VM_STATE::RUNNING);
    set_standin_conf("fault * \"controlvm *\" code 0x80bb0002\n");
    std::string log = vbox_test::capture_stderr([&] { EXPECT_EQ(vm.poweroff(), ERR_KILL); });
    EXPECT_NE(log.find("NOTE: Process " + std::to_string(other.pid()) +
                       " is not a VM process of kelpa_test (its command line does not name the "
                       "VM); it is not killed."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VM was NOT successfully terminated."), std::string::npos) << log;
    EXPECT_EQ(other.terminating_signal(), 0);
}

TEST_F(LifecycleTest, RefusedPoweroffKillsAtOnce) {
    vm.set_identifier_for_test("kelpa_test");
    FakeVmProcess process;
    vbox_test::let_model_find_vm_process(vm, process.pid());
    vm.set_state_for_test(VM_STATE::RUNNING);
    set_standin_conf("fault * \"controlvm *\" code 0x80bb0002\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poweroff(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    // A refused command skips the wait for the state and goes straight to the kill.
    EXPECT_TRUE(env.sleeps().empty());
    // The power-off is sent with retries turned off.
    EXPECT_EQ(replay_count("controlvm"), 1u);
    EXPECT_NE(log.find("VM did not power off when requested."), std::string::npos);
    EXPECT_EQ(process.terminating_signal(), SIGKILL);
}

// A VM that stopped between the last poll and the command: VirtualBox
// answers "not currently running" with exit status 1 and no code, and the
// power-off goes on as a success without a kill.
TEST_F(LifecycleTest, PoweroffOfAVmThatHasJustStoppedIsASuccess) {
    create();
    clear_trace();
    // The process carries the VM's name, so a wrong kill would succeed and be seen in the last
    // check.
    FakeVmProcess process;
    vbox_test::let_model_find_vm_process(vm, process.pid());
    // The flag claims a running VM although none was started, which sends the command to a VM that
    // is powered off.
    vm.set_state_for_test(VM_STATE::RUNNING);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poweroff(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(replay_count("controlvm \"kelpa_test\" poweroff"), 1u);
    EXPECT_NE(log.find("Successfully stopped VM."), std::string::npos) << log;
    EXPECT_EQ(log.find("Error in poweroff VM"), std::string::npos) << log;
    EXPECT_EQ(log.find("VM did not power off when requested."), std::string::npos);
    EXPECT_FALSE(vm.is_online());
    EXPECT_EQ(process.terminating_signal(), 0);
}

TEST_F(LifecycleTest, UnknownProcessIdIsNeverSignalled) {
    vm.set_identifier_for_test("kelpa_test");
    vm.set_state_for_test(VM_STATE::RUNNING);
    // The premise: with no known id, kill_vm_process() looks it up once more and must cope with
    // finding none.
    ASSERT_EQ(vm.vm_pid(), 0);
    set_standin_conf("fault * \"controlvm *\" code 0x80bb0002\n");
    // Were process id 0 signalled, this test's own process group would die.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poweroff(), ERR_KILL);
    // The refused power-off did not poll, so the flag still says running and stop() takes the same
    // path to a second failed kill.
    EXPECT_EQ(vm.stop(), ERR_KILL);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "VM was NOT successfully terminated."), 2);
    EXPECT_EQ(vm.vm_pid(), 0);
}

TEST_F(LifecycleTest, CleanupFindsAVmStartedBehindAStaleFlag) {
    create();
    start_outside();
    // The flag must be stale here, or the test would not show that cleanup asks VirtualBox first.
    ASSERT_FALSE(vm.is_online());
    vm.cleanup();
    EXPECT_NE(vminfo("kelpa_test").find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    EXPECT_EQ(shell("VBoxManage -q list runningvms"), "");
    EXPECT_EQ(replay_count("VBoxManage -q controlvm \"kelpa_test\" poweroff"), 1u);
}

TEST_F(LifecycleTest, CleanupPowersOffAVmStoppedByAGuruMeditation) {
    // The image file holds the guest's script, so it is written before the VM is created: the
    // guest runs for a second and then crashes.
    write_file(slot_dir + "/vm_image.vdi", "#!vmguest\nsleep 1\ncrash guru\n");
    create();
    start_outside();
    ASSERT_EQ(wait_for_state("kelpa_test", "gurumeditation"), "gurumeditation");
    vm.poll(false);
    // Offline and crashed together are the awkward case: by the flag alone there would be nothing
    // to power off, while the VM still holds its session.
    ASSERT_FALSE(vm.is_online());
    ASSERT_TRUE(vm.is_crashed());
    vm.cleanup();
    EXPECT_EQ(replay_count("VBoxManage -q controlvm \"kelpa_test\" poweroff"), 1u);
    EXPECT_NE(vminfo("kelpa_test").find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    EXPECT_EQ(shell("VBoxManage -q list runningvms"), "");
}

TEST_F(LifecycleTest, PauseAndResume) {
    create();
    start_outside();
    // No poll is needed for the flags: pause() and resume() change the state themselves once their
    // command has succeeded.
    ASSERT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.is_suspended());
    EXPECT_EQ(vm_state("kelpa_test"), "paused");
    ASSERT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.is_suspended());
    EXPECT_EQ(vm_state("kelpa_test"), "running");

    clear_trace();
    set_standin_conf("fault * \"controlvm * pause\" code 0x80bb0002\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.pause(), static_cast<int>(0x80BB0002u));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error in pause VM for VM:"),
              std::string::npos);
    // The failed command must not mark the VM as suspended.
    EXPECT_FALSE(vm.is_suspended());
    // The first call and five repeats: pause keeps the default retries, unlike the start and the
    // power-off, which turn them off.
    EXPECT_EQ(replay_count("VBoxManage -q controlvm \"kelpa_test\" pause"), 6u);
}

}  // namespace
