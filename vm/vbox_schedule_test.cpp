// The VM layer's waits and retries on a virtual clock, with every VBoxManage
// answer scripted: the runner's retry and back-off schedule, the waits of
// start, stop and power-off, and clean-up's pause. What was run, when, and
// each sleep are read back from the test environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/files.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/test_env.h"
#include "tests/support/vbox_test_support.h"
#include "vm/vbox_codes.h"
#include "vm/vboxmanage.h"

namespace {

using test_support::capture_stderr;
using test_support::Contains;
using test_support::count_of;
using test_support::TEST_ENV;

// Every fresh TEST_ENV clock starts here, and tests that run several rows or phases go back to it
// with set_now, so expected times can be written as seconds since the start.
constexpr double kEpoch = TEST_ENV::kEpoch;

// Answer of a command that ran to its own end. The flags for a timeout and for cut output keep
// their defaults; tests that need those build a COMMAND_RESULT by hand.
COMMAND_RESULT printed(const std::string& output, int status) {
    COMMAND_RESULT result;
    result.started = true;
    result.exit_status = status;
    result.output = output;
    return result;
}

// Scripted answer to showvminfo. The name line stands before VMState, so the state has to be found
// by its key and not by its position.
std::string state_line(const std::string& state) {
    return "name=\"kelpa_test\"\nVMState=\"" + state + "\"\n";
}

// Gives each test a VM object wired to a scripted environment and a virtual clock. Waits therefore
// cost no real time, and a test reads what happened from env.runs(), env.sleeps() and env.now().
class ScheduleTest : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the set-up would go on in a slot directory that was not prepared.
        if (HasFatalFailure()) return;
        // Set after vm was built, yet the log lines expected below say slot#3, so the VM object
        // has to read aid when it logs and not keep an early copy.
        aid.slot = 3;
        vm.set_name_for_test(&VM_NAMES::vm_name, "kelpa_test");
        vm.set_identifier_for_test("kelpa_test");
    }

    // Virtual times at which the commands containing piece were run,
    // relative to the start.
    std::vector<double> run_times(const std::string& piece) const {
        std::vector<double> times;
        for (const TEST_ENV::RUN& run : env.runs()) {
            // Whole and half seconds have exact double values, so callers compare these times with
            // ==. Tenths do not, which is why the clean-up test uses EXPECT_NEAR.
            if (run.command_line.find(piece) != std::string::npos) times.push_back(run.at - kEpoch);
        }
        return times;
    }

    // The order of these three members matters: vm is built from references to env and aid, so
    // both must be constructed before it and destroyed after it.
    TEST_ENV env;
    APP_INIT_DATA aid{};
    vboxmanage::VBOX_VM vm{env, aid};
};

// Each row repeats one answer for ever, so the runner uses up its whole schedule. Lock and service
// errors wait 1+2+4+8+16 = 31 seconds whatever the retry option says; other retried failures wait
// five times one second; a refusal without a code ends after a single run.
TEST_F(ScheduleTest, RetryAndBackOffScheduleOfTheRunner) {
    struct Case {
        const char* name;
        COMMAND_RESULT answer;
        bool query;
        bool retry;
        int expected;
        std::vector<double> sleeps;
    } cases[] = {
        {"lock error backs off without retries",
         printed("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n", 1),
         false,
         false,
         VBOX_E_INVALID_OBJECT_STATE,
         {1, 2, 4, 8, 16}},
        {"service error backs off with retries",
         printed("VBoxManage: error: Details: code CO_E_SERVER_EXEC_FAILURE (0x80080005)\n", 1),
         false,
         true,
         CO_E_SERVER_EXEC_FAILURE,
         {1, 2, 4, 8, 16}},
        {"lock error of a query backs off too",
         printed("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n", 1),
         true,
         false,
         VBOX_E_INVALID_OBJECT_STATE,
         {1, 2, 4, 8, 16}},
        {"ordinary error with retries: one second apart",
         printed("VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n", 1),
         false,
         true,
         VBOX_E_FILE_ERROR,
         {1, 1, 1, 1, 1}},
        {"ordinary error without retries: once",
         printed("(0x80bb0004)\n", 1),
         false,
         false,
         VBOX_E_FILE_ERROR,
         {}},
        {"refusal without a code: once even with retries",
         printed("VBoxManage: error: Unknown option: --sataportcount\n", 2),
         false,
         true,
         VBOX_REFUSED_WITHOUT_CODE,
         {}},
        {"missing VBoxManage with retries",
         printed("sh: 1: VBoxManage: not found\n", 127),
         false,
         true,
         ERR_EXEC,
         {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rules and records outlive a row. An old modifyvm rule could answer in place of the new
        // one, and old sleeps would be counted in this row.
        env.clear_rules();
        env.clear_records();
        env.set_now(kEpoch);
        env.add_rule("modifyvm", c.answer);
        std::string command = "modifyvm \"kelpa_test\" --usb off ";
        std::string output;
        VBM_OPTIONS options("modifyusb");
        options.retry(c.retry).report(false);
        if (c.query) options.query();
        EXPECT_EQ(vm.runner().popen(command, output, options), c.expected);
        EXPECT_EQ(env.sleeps(), c.sleeps);
        // The first attempt has no wait before it, so there is one run more than there are sleeps:
        // five sleeps mean six runs, and an empty list means one.
        EXPECT_EQ(env.runs().size(), c.sleeps.size() + 1);
        // Each attempt starts when the wait before it ends.
        std::vector<double> expected_times = {0};
        // Running sum of the waits: {1, 2, 4, 8, 16} gives starts at 0, 1, 3, 7, 15 and 31
        // seconds.
        for (double s : c.sleeps) expected_times.push_back(expected_times.back() + s);
        EXPECT_EQ(run_times("modifyvm"), expected_times);
        for (const std::string& line : env.commands()) {
            // Holds for the retries as well: an attempt that put the "VBoxManage -q " prefix on a
            // command that already had it would show here.
            EXPECT_EQ(line, "VBoxManage -q modifyvm \"kelpa_test\" --usb off ");
        }
    }
}

TEST_F(ScheduleTest, LockClearedDuringBackOffEndsTheWaitsAndReportsNothing) {
    // The last argument limits the rule to two uses. The runs at 0 and 1 second meet the lock
    // error, and the third, at 3 seconds, falls through to the default answer and succeeds.
    env.add_output("modifyvm", "VBoxManage: error: Details: code (0x80bb0007)\n", 1, 2);
    std::string command = "modifyvm \"kelpa_test\" --usb off ";
    std::string output;
    std::string log;
    log = capture_stderr([&] {
        EXPECT_EQ(vm.runner().popen(command, output, VBM_OPTIONS("modifyusb").retry(false)), 0);
    });
    // Reporting was not switched off, so an empty log means that failures followed by a successful
    // attempt are kept quiet.
    EXPECT_EQ(log, "");
    EXPECT_EQ(env.sleeps(), (std::vector<double>{1, 2}));
    EXPECT_EQ(run_times("modifyvm"), (std::vector<double>{0, 1, 3}));
}

TEST_F(ScheduleTest, TimedOutQueryIsNotRetriedAndKeepsWhatItPrinted) {
    COMMAND_RESULT hung;
    hung.started = true;
    hung.timed_out = true;
    hung.output = "partial\n";
    env.add_rule("showvminfo", hung);
    std::string command = "showvminfo \"kelpa_test\" --machinereadable ";
    std::string output;
    std::string log = capture_stderr([&] {
        EXPECT_EQ(vm.runner().popen(command, output, VBM_OPTIONS("VM state").query()), ERR_TIMEOUT);
    });
    EXPECT_TRUE(env.sleeps().empty());
    ASSERT_EQ(env.runs().size(), 1u);
    EXPECT_EQ(env.runs()[0].timeout, 45);
    // The partial output must reach the caller as well as the log, where it follows the command
    // line.
    EXPECT_EQ(output, "partial\n");
    EXPECT_TRUE(Contains(log,
                         "Error in VM state for VM: -182\nCommand:\nVBoxManage -q showvminfo "
                         "\"kelpa_test\" --machinereadable \nOutput:\npartial\n"));
}

// Runs one operation per row and looks up its main command in the records. Queries get 45 seconds,
// quick state changes 120, start and power-off 600, commands that save or restore state 4 * 3600 =
// 14400, and removal and raw commands 900.
TEST_F(ScheduleTest, EveryCommandIsBoundedByItsKindAndOnlyQuickOnesAreAbandoned) {
    // This check never asks for a stop, but it has to be installed: the last part of the test
    // shows that without one even a query is run as not interruptible.
    vm.runner().set_interruption_check([] { return false; });
    // The VM reports "running" throughout, so stop and power-off go through their full polling on
    // the virtual clock. Only the commands they issue matter here, not their results.
    env.add_output("showvminfo", state_line("running"));
    vm.set_state_for_test(VM_STATE::RUNNING);
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* piece;
        double timeout;
        bool interruptible;
    } cases[] = {
        {"state query", [&] { vm.poll(false); }, "showvminfo", 45, true},
        {"pause", [&] { vm.pause(); }, " pause", 120, true},
        {"resume", [&] { vm.resume(); }, " resume", 120, true},
        {"CPU cap", [&] { vm.set_cpu_usage(50); }, "cpuexecutioncap", 120, true},
        {"cable", [&] { vm.set_network_access(false); }, "setlinkstate1", 120, true},
        {"start", [&] { vm.start(); }, "startvm", 600, false},
        {"power-off", [&] { vm.poweroff(); }, "controlvm \"kelpa_test\" poweroff", 600, false},
        {"save state", [&] { vm.stop(); }, "savestate", 4 * 3600, false},
        {"snapshot", [&] { vm.create_snapshot(10); }, "snapshot \"kelpa_test\" take", 4 * 3600,
         false},
        {"restore", [&] { vm.restore_snapshot(); }, "restorecurrent", 4 * 3600, false},
        {"removal", [&] { vm.deregister_vm(true); }, "unregistervm", 900, false},
        {"a query of no kind (raw)",
         [&] {
             std::string out;
             vm.runner().popen_raw("VBoxManage -q list hdds", out);
         },
         "list hdds", 900, false},
    };
    for (const Case& c : cases) {
        env.clear_records();
        // Earlier rows change the remembered state. After the pause row, for example, the VM could
        // count as suspended, and create_snapshot skips its own pause in that case.
        vm.set_state_for_test(VM_STATE::RUNNING);
        capture_stderr(c.call);
        bool found = false;
        for (const TEST_ENV::RUN& run : env.runs()) {
            // Checked for every command of the operation, helpers included: the snapshot row also
            // runs a pause, which has a different deadline but must have one too.
            EXPECT_GT(run.timeout, 0) << c.what << ": " << run.command_line;
            EXPECT_EQ(run.max_output, kMaxVboxOutput) << run.command_line;
            // The exact deadline is compared only for the command the row names; the operation's
            // other commands are of other kinds.
            if (run.command_line.find(c.piece) == std::string::npos) continue;
            found = true;
            EXPECT_EQ(run.timeout, c.timeout) << c.what;
            EXPECT_EQ(run.interruptible, c.interruptible) << c.what;
        }
        // Without this, a row whose command was never run would pass with nothing compared.
        EXPECT_TRUE(found) << c.what << " ran no command with " << c.piece;
    }
    // Without a check nothing is abandoned; timeout_after overrides the kind's.
    vm.runner().set_interruption_check(nullptr);
    env.clear_records();
    std::string command = "list hdds ", output;
    vm.runner().popen(command, output, VBM_OPTIONS("media registry").query().timeout_after(10));
    ASSERT_EQ(env.runs().size(), 1u);
    EXPECT_EQ(env.runs()[0].timeout, 10);
    EXPECT_FALSE(env.runs()[0].interruptible);
}

TEST_F(ScheduleTest, StateChangePastItsDeadlineFailsWithItsOwnCodeOnceAndSaysSo) {
    // The scripted command never returns by itself, so the virtual clock runs on to the deadline
    // of the call.
    env.add_hang(" pause");
    int rc = 0;
    std::string log = capture_stderr([&] { rc = vm.pause(); });
    EXPECT_EQ(rc, VBOX_COMMAND_TIMED_OUT);
    // A pause that failed must not be remembered as done, or later steps would take the VM for
    // suspended.
    EXPECT_FALSE(vm.is_suspended());
    EXPECT_EQ(env.count(" pause"), 1u);
    EXPECT_TRUE(env.sleeps().empty());
    // Exactly one deadline of 120 seconds has passed. A second attempt would have brought the
    // clock to 240 or more.
    EXPECT_EQ(env.now(), kEpoch + 120);
    EXPECT_TRUE(Contains(log,
                         "ERROR: VBoxManage did not end within 120 seconds and was stopped: "
                         "VBoxManage -q controlvm \"kelpa_test\" pause"))
        << log;
    EXPECT_TRUE(Contains(log, "Error in pause VM for VM: -1002")) << log;
}

// The client's abort arrives one second into a pause that never returns: the
// pause is stopped at the next look at the request; a snapshot in progress
// is awaited to its deadline whatever the client asks.
TEST_F(ScheduleTest, AQuickCommandIsAbandonedOnRequestAndASnapshotIsNot) {
    bool abort_requested = false;
    // Counts how often the runner looks at the request. The snapshot half of the test needs it to
    // be zero.
    int checks = 0;
    vm.runner().set_interruption_check([&] {
        ++checks;
        return abort_requested;
    });
    // Called with the virtual time while a command is in progress, so the request arrives in the
    // middle of the run and not before it.
    env.during_run([&](double now) {
        if (now >= kEpoch + 1.0) abort_requested = true;
    });
    env.add_hang(" pause");
    int rc = 0;
    std::string log = capture_stderr([&] { rc = vm.pause(); });
    EXPECT_EQ(rc, VBOX_COMMAND_ABANDONED);
    EXPECT_GE(env.now(), kEpoch + 1.0);
    // At worst the request comes just after a look and waits one full poll interval for the next.
    // The extra 1e-6 allows for rounding in the summed steps.
    EXPECT_LE(env.now(), kEpoch + 1.0 + kInterruptionPollSeconds + 1e-6);
    EXPECT_EQ(env.count(" pause"), 1u);
    EXPECT_TRUE(Contains(log,
                         "NOTE: VBoxManage stopped for the client's request: "
                         "VBoxManage -q controlvm \"kelpa_test\" pause"))
        << log;

    // Drops the hanging pause but leaves the during_run hook in place, so the abort is requested
    // again one second into the snapshot.
    env.clear_rules();
    env.set_now(kEpoch);
    abort_requested = false;
    checks = 0;
    vm.set_state_for_test(VM_STATE::PAUSED);  // no pause before the snapshot
    env.add_hang("snapshot \"kelpa_test\" take");
    log = capture_stderr([&] { rc = vm.create_snapshot(10); });
    EXPECT_EQ(rc, VBOX_COMMAND_TIMED_OUT);
    // The full 14400 seconds have passed although the request was there from the first second.
    EXPECT_EQ(env.now(), kEpoch + 4 * 3600);
    // Proves that the request was really made during the snapshot; otherwise a count of zero looks
    // would say nothing.
    EXPECT_TRUE(abort_requested);
    EXPECT_EQ(checks, 0);
}

TEST_F(ScheduleTest, ASnapshotWhosePauseIsAbandonedIsNotTaken) {
    // The request is there from the start, so the first look during the hanging pause abandons it,
    // and create_snapshot returns that code before it builds the take command.
    vm.runner().set_interruption_check([] { return true; });
    env.add_hang(" pause");
    int rc = 0;
    capture_stderr([&] { rc = vm.create_snapshot(10); });
    EXPECT_EQ(rc, VBOX_COMMAND_ABANDONED);
    // Matches any snapshot subcommand, so listing and deleting older snapshots are ruled out along
    // with the take.
    EXPECT_EQ(env.count("snapshot"), 0u);
}

TEST_F(ScheduleTest, OutputPastTheBoundFailsTheCallOnceWithALogLine) {
    COMMAND_RESULT cut;
    cut.started = true;
    cut.output_cut = true;
    // Exactly as long as the bound, as output is when the run was stopped there. The output_cut
    // flag, not the length, marks it as incomplete.
    cut.output = std::string(kMaxVboxOutput, 'x');
    env.add_rule("list hdds", cut);
    std::string command = "list hdds ", output;
    int rc = 0;
    std::string log = capture_stderr(
        [&] { rc = vm.runner().popen(command, output, VBM_OPTIONS("media registry").query()); });
    EXPECT_EQ(rc, VBOX_OUTPUT_TOO_LONG);
    EXPECT_EQ(env.count("list hdds"), 1u);
    // The caller gets everything that was read; only the log is shortened.
    EXPECT_EQ(output.size(), kMaxVboxOutput);
    EXPECT_TRUE(Contains(log,
                         "ERROR: VBoxManage printed more than 1048576 bytes and was stopped; "
                         "its output is cut there: VBoxManage -q list hdds"))
        << log.substr(0, 300);
    // The error report shows the head only.
    EXPECT_TRUE(Contains(log, "Error in media registry for VM: -1004")) << log.substr(0, 300);
    // 1048576 bytes less the 983040 left out means that the report shows the first 65536.
    EXPECT_TRUE(Contains(log, "\n[983040 more bytes not shown]\n"));
    // 70 * 1024 = 71680 bytes leave about 6 KiB for messages around the 65536 bytes of output, so
    // printing the output a second time would fail here.
    EXPECT_LT(log.size(), 70u * 1024);
}

TEST_F(ScheduleTest, CommandThatCouldNotBeStartedIsRetriedAndReported) {
    COMMAND_RESULT none;
    // The started flag stays false, so the errno value is the only thing the runner has to report.
    none.error = EMFILE;
    env.set_default(none);
    std::string command = "list hostinfo ";
    std::string output;
    std::string log = capture_stderr([&] {
        EXPECT_EQ(vm.runner().popen(command, output, VBM_OPTIONS("host info")), ERR_FOPEN);
    });
    EXPECT_EQ(env.sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
    // Each of the six attempts, one first run and five retries, logs its own failure, while the
    // closing error report comes once, after the last.
    EXPECT_EQ(count_of(log, "vbm_popen popen failed! (" + std::to_string(EMFILE) + ")."), 6u);
    EXPECT_EQ(count_of(log, "Error in host info for VM: -108\n"), 1u);
}

TEST_F(ScheduleTest, StartWaitsOneSecondAtATimeForTheProcessIdUpTo46Times) {
    // The process id appears in VBox.log after `appears` seconds; never
    // when 0.
    struct Case {
        int appears;
        int expected;
        size_t sleeps;
    } cases[] = {{1, 0, 1}, {5, 0, 5}, {46, 0, 46}, {0, ERR_TIMEOUT, 46}};
    for (const Case& c : cases) {
        SCOPED_TRACE("process id after " + std::to_string(c.appears) + " s");
        env.clear_records();
        env.set_now(kEpoch);
        // A VM process left from an earlier start must not end the wait.
        vbox_test::let_model_find_vm_process(vm, 77);
        // A log left by the previous row already holds a process id and would end the wait at
        // once, so both places are emptied and the VM object's memory of its copies is reset.
        unlink("kelpa_test/Logs/VBox.log");
        unlink("VBox.log");
        vm.forget_log_copies_for_test();
        // The hook sees the time at the end of each sleep. With appears = 5 the fifth sleep brings
        // the clock to 5, the log is written, and the next look finds the id: five sleeps.
        env.on_sleep([&c](double now) {
            if (c.appears > 0 && now - kEpoch >= c.appears) {
                // In later rows the directories already exist; mkdir then fails without harm, so
                // its result is not checked.
                mkdir("kelpa_test", 0755);
                mkdir("kelpa_test/Logs", 0755);
                test_support::write_file("kelpa_test/Logs/VBox.log",
                                         "00:00:00.000100 Process ID: 4242\n");
            }
        });
        std::string log = capture_stderr([&] { EXPECT_EQ(vm.start(), c.expected); });
        EXPECT_EQ(env.sleeps(), std::vector<double>(c.sleeps, 1.0));
        // The start command is sent once, and the wait itself runs no VBoxManage command: it
        // depends on the log file alone.
        EXPECT_EQ(
            env.commands(),
            (std::vector<std::string>{"VBoxManage -q startvm \"kelpa_test\" --type headless"}));
        EXPECT_TRUE(Contains(log, "Starting VM. (kelpa_test, slot#3)"));
        if (c.expected == 0) {
            EXPECT_TRUE(Contains(log, "Successfully started VM. (PID = '4242')"));
            EXPECT_TRUE(vm.vm_pid_valid());
        } else {
            EXPECT_TRUE(Contains(log, "VM failed to start."));
            // The stale id 77 must be gone after a failed start, or later steps could take a
            // foreign process for the VM.
            EXPECT_EQ(vm.vm_pid(), 0);
            EXPECT_FALSE(vm.vm_pid_valid());
        }
    }
}

TEST_F(ScheduleTest, StopAndPoweroffPollTwiceASecondUntilTheVmIsDown) {
    struct Case {
        bool save_state;
        const char* busy_state;  // shown until three seconds have passed
        const char* final_state;
        const char* command;
    } cases[] = {
        {true, "saving", "saved", "controlvm \"kelpa_test\" savestate"},
        {false, "running", "poweroff", "controlvm \"kelpa_test\" poweroff"},
        {false, "gurumeditation", "poweroff", "controlvm \"kelpa_test\" poweroff"},
    };
    // Each row sends one request and then polls. The state changes at 3 seconds, so there are six
    // sleeps of 0.5 and seven polls, the last of which sees the final state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + std::string(" from ") + c.busy_state);
        env.clear_rules();
        env.clear_records();
        env.set_now(kEpoch);
        vm.set_state_for_test(VM_STATE::RUNNING);
        env.add_output("showvminfo", state_line(c.busy_state));
        env.on_sleep([&](double now) {
            if (now - kEpoch >= 3) {
                // The busy answer has to be removed first, so that the final state is the only
                // answer left for showvminfo.
                env.clear_rules();
                env.add_output("showvminfo", state_line(c.final_state));
            }
        });
        std::string log =
            capture_stderr([&] { EXPECT_EQ(c.save_state ? vm.stop() : vm.poweroff(), 0); });
        EXPECT_EQ(env.sleeps(), std::vector<double>(6, 0.5));
        EXPECT_EQ(run_times("showvminfo"), (std::vector<double>{0, 0.5, 1, 1.5, 2, 2.5, 3}));
        // The request is not repeated while the VM is still busy.
        EXPECT_EQ(env.count(c.command), 1u);
        EXPECT_TRUE(Contains(log, "Successfully stopped VM."));
        EXPECT_FALSE(vm.is_online());
    }
}

TEST_F(ScheduleTest, VmThatNeverGoesDownIsPolledFor300SecondsThenKilled) {
    struct Case {
        bool save_state;
        const char* state;
        const char* message;
    } cases[] = {
        {true, "saving", "VM did not stop when requested."},
        {false, "running", "VM did not power off when requested."},
        {false, "gurumeditation", "VM did not power off when requested."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        env.clear_rules();
        env.clear_records();
        env.set_now(kEpoch);
        vm.set_state_for_test(VM_STATE::RUNNING);
        // A process id of 0 passed to kill() means the caller's whole process group, which here
        // would include the test itself.
        ASSERT_EQ(vm.vm_pid(), 0);  // unknown: nothing may be signalled
        env.add_output("showvminfo", state_line(c.state));
        std::string log =
            capture_stderr([&] { EXPECT_EQ(c.save_state ? vm.stop() : vm.poweroff(), ERR_KILL); });
        // Polls at 0, 0.5, ..., 300 s after the request, half a second's wait after each.
        EXPECT_EQ(env.sleeps(), std::vector<double>(601, 0.5));
        EXPECT_EQ(env.count("showvminfo"), 601u);
        EXPECT_EQ(run_times("showvminfo").back(), 300);
        EXPECT_TRUE(Contains(log, c.message));
        EXPECT_TRUE(Contains(log, "VM was NOT successfully terminated."));
    }
}

TEST_F(ScheduleTest, CleanupWaitsOnlyWhileTheVmProcessLivesAndAtMostFiveSeconds) {
    env.add_output("showvminfo", state_line("poweroff"));
    // No VM process known, or one that has ended: no wait at all.
    ASSERT_EQ(vm.vm_pid(), 0);
    std::string log = capture_stderr([&] { vm.cleanup(); });
    EXPECT_EQ(env.sleeps(), std::vector<double>{});
    // The VM already reports "poweroff", so clean-up sends it no control command and goes on to
    // the removal.
    EXPECT_EQ(env.count("controlvm"), 0u);
    ASSERT_EQ(env.count("unregistervm \"kelpa_test\" --delete "), 1u);
    EXPECT_TRUE(Contains(log, "Powering off VM."));
    EXPECT_TRUE(Contains(log, "Deregistering VM. (kelpa_test, slot#3)"));

    // A VM process that ends a second after the commands: waited for in
    // tenths of a second, after every command of the clean-up.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        // Leaves without the exit handlers and buffered output the child inherited from the test
        // program.
        _exit(0);
    }
    env.clear_records();
    env.set_now(kEpoch);
    vbox_test::let_model_find_vm_process(vm, child);
    env.on_sleep([&](double now) {
        // Ten steps of 0.1 may add up to slightly less than 1. The threshold of 0.95 lies between
        // the ninth step and the tenth, so the child ends at exactly the tenth sleep.
        if (now - kEpoch >= 0.95 && child > 0) {
            kill(child, SIGKILL);
            // A killed child stays as a zombie, and its id still exists, until it is reaped;
            // without this the wait would not see it end.
            waitpid(child, nullptr, 0);
            // Keeps the hook from signalling the id again on a later sleep, when it may belong to
            // another process.
            child = 0;
        }
    });
    capture_stderr([&] { vm.cleanup(); });
    // The last command ran before any time had passed, so the whole wait comes after the removal.
    EXPECT_EQ(env.runs().back().at, kEpoch);
    EXPECT_EQ(env.sleeps().size(), 10u);
    EXPECT_NEAR(env.now(), kEpoch + 1, 1e-5);

    // One that never ends: five seconds, then the clean-up is over.
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    env.clear_records();
    // Replaces the earlier hook, which refers to the same child variable and would kill this
    // second process after a second.
    env.on_sleep([](double) {});
    env.set_now(kEpoch);
    vbox_test::let_model_find_vm_process(vm, child);
    capture_stderr([&] { vm.cleanup(); });
    // The tolerance is one polling step of 0.1 second plus a little for rounding.
    EXPECT_NEAR(env.now(), kEpoch + 5, 0.11);
    // The child waits for a signal for ever, so the test has to end and reap it itself.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(ScheduleTest, PollLogsAStateChangeOncePerVmObject) {
    env.add_output("showvminfo", state_line("running"));
    std::string first = capture_stderr([&] { vm.poll(true); });
    std::string again = capture_stderr([&] { vm.poll(true); });
    // The second object gets its own environment, so its command records and scripted answers stay
    // apart from those of the first.
    TEST_ENV other_env;
    other_env.add_output("showvminfo", state_line("running"));
    vboxmanage::VBOX_VM other(other_env, aid);
    other.set_identifier_for_test("kelpa_test");
    std::string other_first = capture_stderr([&] { other.poll(true); });
    const char* change = "VM state change detected. (old = 'poweroff', new = 'running')";
    // A new VM object remembers "poweroff", so the first "running" it sees is a change; the second
    // poll finds the same state again and logs nothing.
    EXPECT_TRUE(Contains(first, change));
    EXPECT_EQ(again.find("VM state change"), std::string::npos) << again;
    // Another VM object starts from its own memory, not this one's.
    EXPECT_TRUE(Contains(other_first, change));
    EXPECT_EQ(env.runs()[0].command_line,
              "VBoxManage -q showvminfo \"kelpa_test\" --machinereadable ");
}

}  // namespace
