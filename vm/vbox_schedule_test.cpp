// The VM layer's waits and retries on a virtual clock, with every VBoxManage
// answer scripted: the runner's retry and back-off schedule, the waits of
// start, stop and power-off, and clean-up's pause. What was run, when, and
// each sleep are read back from the test environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/files.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/test_env.h"
#include "vm/vbox_codes.h"
#include "vm/vboxmanage.h"

namespace {

using test_support::capture_stderr;
using test_support::Contains;
using test_support::count_of;
using test_support::TEST_ENV;

constexpr double kEpoch = TEST_ENV::kEpoch;

COMMAND_RESULT printed(const std::string& output, int status) {
    COMMAND_RESULT result;
    result.started = true;
    result.exit_status = status;
    result.output = output;
    return result;
}

std::string state_line(const std::string& state) {
    return "name=\"kelpa_test\"\nVMState=\"" + state + "\"\n";
}

class ScheduleTest : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        if (HasFatalFailure()) return;
        aid.slot = 3;
        vm.vm_name = "kelpa_test";
        vm.vm_identifier = "kelpa_test";
    }

    // Virtual times at which the commands containing piece were run,
    // relative to the start.
    std::vector<double> run_times(const std::string& piece) const {
        std::vector<double> times;
        for (const TEST_ENV::RUN& run : env.runs()) {
            if (run.command_line.find(piece) != std::string::npos) times.push_back(run.at - kEpoch);
        }
        return times;
    }

    TEST_ENV env;
    APP_INIT_DATA aid{};
    vboxmanage::VBOX_VM vm{env, aid};
};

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
        EXPECT_EQ(env.runs().size(), c.sleeps.size() + 1);
        // Each attempt starts when the wait before it ends.
        std::vector<double> expected_times = {0};
        for (double s : c.sleeps) expected_times.push_back(expected_times.back() + s);
        EXPECT_EQ(run_times("modifyvm"), expected_times);
        for (const std::string& line : env.commands()) {
            EXPECT_EQ(line, "VBoxManage -q modifyvm \"kelpa_test\" --usb off ");
        }
    }
}

TEST_F(ScheduleTest, LockClearedDuringBackOffEndsTheWaitsAndReportsNothing) {
    env.add_output("modifyvm", "VBoxManage: error: Details: code (0x80bb0007)\n", 1, 2);
    std::string command = "modifyvm \"kelpa_test\" --usb off ";
    std::string output;
    std::string log;
    log = capture_stderr([&] {
        EXPECT_EQ(vm.runner().popen(command, output, VBM_OPTIONS("modifyusb").retry(false)), 0);
    });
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
    EXPECT_EQ(output, "partial\n");
    EXPECT_TRUE(Contains(log,
                         "Error in VM state for VM: -182\nCommand:\nVBoxManage -q showvminfo "
                         "\"kelpa_test\" --machinereadable \nOutput:\npartial\n"));
}

TEST_F(ScheduleTest, OnlyQueriesAreBoundedAndTheDefaultLimitIs45Seconds) {
    std::string command, output;
    command = "list hdds ";
    vm.runner().popen(command, output, VBM_OPTIONS("media registry").query());
    command = "list hdds ";
    vm.runner().popen(command, output, VBM_OPTIONS("media registry").query().timeout_after(10));
    command = "startvm \"kelpa_test\" ";
    vm.runner().popen(command, output, VBM_OPTIONS("start VM").timeout_after(10));
    ASSERT_EQ(env.runs().size(), 3u);
    EXPECT_EQ(env.runs()[0].timeout, 45);
    EXPECT_EQ(env.runs()[1].timeout, 10);
    EXPECT_EQ(env.runs()[2].timeout, 0);
}

TEST_F(ScheduleTest, CommandThatCouldNotBeStartedIsRetriedAndReported) {
    COMMAND_RESULT none;
    none.error = EMFILE;
    env.set_default(none);
    std::string command = "list hostinfo ";
    std::string output;
    std::string log = capture_stderr([&] {
        EXPECT_EQ(vm.runner().popen(command, output, VBM_OPTIONS("host info")), ERR_FOPEN);
    });
    EXPECT_EQ(env.sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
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
        unlink("kelpa_test/Logs/VBox.log");
        unlink("VBox.log");
        vm.log_copies.forget();
        vm.vm_pid = 77;  // left from an earlier VM process: must not end the wait
        env.on_sleep([&c](double now) {
            if (c.appears > 0 && now - kEpoch >= c.appears) {
                mkdir("kelpa_test", 0755);
                mkdir("kelpa_test/Logs", 0755);
                test_support::write_file("kelpa_test/Logs/VBox.log",
                                         "00:00:00.000100 Process ID: 4242\n");
            }
        });
        std::string log = capture_stderr([&] { EXPECT_EQ(vm.start(), c.expected); });
        EXPECT_EQ(env.sleeps(), std::vector<double>(c.sleeps, 1.0));
        EXPECT_EQ(
            env.commands(),
            (std::vector<std::string>{"VBoxManage -q startvm \"kelpa_test\" --type headless"}));
        EXPECT_TRUE(Contains(log, "Starting VM. (kelpa_test, slot#3)"));
        if (c.expected == 0) {
            EXPECT_TRUE(Contains(log, "Successfully started VM. (PID = '4242')"));
            EXPECT_TRUE(vm.vm_pid_valid);
        } else {
            EXPECT_TRUE(Contains(log, "VM failed to start."));
            EXPECT_EQ(vm.vm_pid, 0);
            EXPECT_FALSE(vm.vm_pid_valid);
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + std::string(" from ") + c.busy_state);
        env.clear_rules();
        env.clear_records();
        env.set_now(kEpoch);
        vm.online = true;
        env.add_output("showvminfo", state_line(c.busy_state));
        env.on_sleep([&](double now) {
            if (now - kEpoch >= 3) {
                env.clear_rules();
                env.add_output("showvminfo", state_line(c.final_state));
            }
        });
        std::string log =
            capture_stderr([&] { EXPECT_EQ(c.save_state ? vm.stop() : vm.poweroff(), 0); });
        EXPECT_EQ(env.sleeps(), std::vector<double>(6, 0.5));
        EXPECT_EQ(run_times("showvminfo"), (std::vector<double>{0, 0.5, 1, 1.5, 2, 2.5, 3}));
        EXPECT_EQ(env.count(c.command), 1u);
        EXPECT_TRUE(Contains(log, "Successfully stopped VM."));
        EXPECT_FALSE(vm.online);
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
        vm.online = true;
        vm.vm_pid = 0;  // unknown: nothing may be signalled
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
    vm.vm_pid = 0;
    std::string log = capture_stderr([&] { vm.cleanup(); });
    EXPECT_EQ(env.sleeps(), std::vector<double>{});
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
        _exit(0);
    }
    env.clear_records();
    env.set_now(kEpoch);
    vm.vm_pid = child;
    env.on_sleep([&](double now) {
        if (now - kEpoch >= 0.95 && child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            child = 0;
        }
    });
    capture_stderr([&] { vm.cleanup(); });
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
    env.on_sleep([](double) {});
    env.set_now(kEpoch);
    vm.vm_pid = child;
    capture_stderr([&] { vm.cleanup(); });
    EXPECT_NEAR(env.now(), kEpoch + 5, 0.11);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    vm.vm_pid = 0;
}

TEST_F(ScheduleTest, PollLogsAStateChangeOncePerVmObject) {
    env.add_output("showvminfo", state_line("running"));
    std::string first = capture_stderr([&] { vm.poll(true); });
    std::string again = capture_stderr([&] { vm.poll(true); });
    TEST_ENV other_env;
    other_env.add_output("showvminfo", state_line("running"));
    vboxmanage::VBOX_VM other(other_env, aid);
    other.vm_identifier = "kelpa_test";
    std::string other_first = capture_stderr([&] { other.poll(true); });
    const char* change = "VM state change detected. (old = 'poweroff', new = 'running')";
    EXPECT_TRUE(Contains(first, change));
    EXPECT_EQ(again.find("VM state change"), std::string::npos) << again;
    // Another VM object starts from its own memory, not this one's.
    EXPECT_TRUE(Contains(other_first, change));
    EXPECT_EQ(env.runs()[0].command_line,
              "VBoxManage -q showvminfo \"kelpa_test\" --machinereadable ");
}

}  // namespace
