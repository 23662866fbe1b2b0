/*
 * Runs real shell commands through default_env().run and judges the result by exit status,
 * captured output, the flags for timeout, cut and interruption, and elapsed time. The tests that
 * leave a background child behind pass its pid through a file in a temporary directory, then poll
 * process_runs until the child is gone. Elapsed-time limits are loose, set well below the length
 * of the command's own sleep, so a slow machine passes while a call that waited for the sleeper
 * fails. The TestEnvTest cases cover TEST_ENV instead, whose clock moves by sleep and whose
 * commands are answered from rules.
 */
#include "lib/env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/interval_timer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_for.h"

namespace {

using test_support::TEMP_DIR;
using test_support::TEST_ENV;

// False once pid is gone or a zombie nobody has reaped yet.
bool process_runs(int pid) {
    // Signal 0 delivers nothing and only tests whether the pid can be signalled.
    if (kill(pid, 0) != 0) return false;
    std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the parenthesised program name, which may itself contain a ')', so
    // the search is for the last one: in "42 (a) b) Z 1" it finds the one before " Z".
    size_t close = stat.rfind(')');
    // Text without a readable state counts as running, so a poller keeps asking until kill reports
    // the pid gone.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

TEST(PosixEnvTest, CapturesBothStreamsInWrittenOrderAndTheExitStatus) {
    COMMAND_RESULT r = default_env().run("echo out; echo err 1>&2; echo again; exit 3", 0);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 3);
    // "err" standing between the two stdout lines shows that order is kept across the streams, not
    // just within each one.
    EXPECT_EQ(r.output, "out\nerr\nagain\n");
}

TEST(PosixEnvTest, ShellErrorsBeforeTheCommandReachTheOutput) {
    // The shell's own complaint about a missing program is on its standard
    // error before any redirection of the command line applies.
    COMMAND_RESULT r = default_env().run("vmpilot-no-such-program-here", 0);
    EXPECT_TRUE(r.started);
    // 127 is the shell's own status for a command it cannot find, so the run itself still counts
    // as started.
    EXPECT_EQ(r.exit_status, 127);
    EXPECT_NE(r.output.find("vmpilot-no-such-program-here"), std::string::npos) << r.output;
}

TEST(PosixEnvTest, LongOutputIsReadWhole) {
    COMMAND_RESULT r =
        default_env().run("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done", 10);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find("line0\nline1\n"), std::string::npos);
    EXPECT_NE(r.output.find("line1999\n"), std::string::npos);
    // The two searches above would miss a gap in the middle; counting newlines over all 16890
    // bytes catches it.
    size_t lines = 0;
    for (char c : r.output) lines += c == '\n';
    EXPECT_EQ(lines, 2000u);
}

TEST(PosixEnvTest, ABoundedCommandRunsInAGroupOfItsOwnAndOthersInOurs) {
    std::string ours = std::to_string(getpgrp());
    COMMAND_RESULT bounded = default_env().run("ps -o pgid= -p $$", 10);
    COMMAND_RESULT unbounded = default_env().run("ps -o pgid= -p $$", 0);
    // These stop the test before std::stoi, which throws when the output holds no number.
    ASSERT_EQ(bounded.exit_status, 0) << bounded.output;
    ASSERT_EQ(unbounded.exit_status, 0) << unbounded.output;
    // ps may pad the number with blanks and ends it with a newline; comparing as integers ignores
    // both.
    EXPECT_NE(std::stoi(bounded.output), std::stoi(ours));
    EXPECT_EQ(std::stoi(unbounded.output), std::stoi(ours));
}

TEST(PosixEnvTest, TheChildStartsWithNoSignalBlocked) {
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // A blocked signal mask survives both fork and exec, so the shell would inherit this one
    // unless run clears it for the child.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
    // A shell that inherited the blocked SIGTERM would go on to "exit 0".
    COMMAND_RESULT r = default_env().run("kill -TERM $$; exit 0", 10);
    // Restored before any expectation, so that later tests do not run with SIGTERM blocked.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_TRUE(r.started);
    // -1 stands for a shell that a signal ended, which has no exit status of its own.
    EXPECT_EQ(r.exit_status, -1) << "the shell was not killed by SIGTERM";
}

TEST(PosixEnvTest, AtTheDeadlineTheWholeGroupIsKilledAndEarlierOutputKept) {
    TEMP_DIR dir("vmpilot_env_");
    ASSERT_TRUE(dir.ok());
    std::string pid_file = dir.path("child.pid");
    double start = test_support::monotonic_now();
    // The second sleep keeps the shell itself busy past the one-second deadline, while the first
    // is a separate process that only a kill of the group reaches.
    COMMAND_RESULT r =
        default_env().run("echo early; sleep 60 & echo $! > " + pid_file + "; sleep 60", 1);
    double took = test_support::monotonic_now() - start;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.output, "early\n");
    EXPECT_LT(took, 10.0);
    // The background sleeper belonged to the group and is gone too.
    int pid = std::atoi(test_support::read_file(pid_file).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test_support::wait_until(5.0, [pid] { return !process_runs(pid); }))
        << "background child " << pid << " of the timed-out command still runs";
}

// A command whose background child inherits the output pipe and lives on:
// the call returns once the shell has ended (plus the grace), with what the
// shell printed and its status; a bounded command's leftover is killed.
TEST(PosixEnvTest, AChildHoldingThePipeDoesNotHoldTheCaller) {
    TEMP_DIR dir("vmpilot_env_");
    ASSERT_TRUE(dir.ok());
    // 10 is the bounded case and 0 the unbounded one; the value also goes into the pid file's name
    // (holder10, holder0), so the second pass cannot read the first one's pid.
    for (double timeout : {10.0, 0.0}) {
        std::string pid_file = dir.path("holder" + std::to_string(static_cast<int>(timeout)));
        double start = test_support::monotonic_now();
        COMMAND_RESULT r =
            default_env().run("sleep 120 & echo $! > " + pid_file + "; echo done; exit 4", timeout);
        double took = test_support::monotonic_now() - start;
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 4) << timeout;
        EXPECT_EQ(r.output, "done\n");
        // The holder keeps the pipe open for 120 seconds, so a call that waited for end of file
        // would take twice this limit.
        EXPECT_LT(took, 60.0);
        int pid = std::atoi(test_support::read_file(pid_file).c_str());
        // Must stop the test here: an empty file gives 0, and kill(0, SIGKILL) below would hit the
        // test's own process group.
        ASSERT_GT(pid, 0);
        if (timeout > 0) {
            EXPECT_TRUE(test_support::wait_until(10.0, [pid] { return !process_runs(pid); }))
                << "the holder " << pid << " of a bounded command still runs";
        } else {
            // It shares our group; the test started it and ends it.
            kill(pid, SIGKILL);
        }
    }
}

TEST(PosixEnvTest, OutputStopsAtTheBoundAndTheCommandIsKilled) {
    RUN_LIMITS limits;
    limits.timeout = 60;
    limits.max_output = 100000;
    double start = test_support::monotonic_now();
    COMMAND_RESULT r = default_env().run("yes 0123456789", limits);
    // Below the 60-second timeout, so it was the output bound that ended the endless command.
    EXPECT_LT(test_support::monotonic_now() - start, 50.0);
    EXPECT_TRUE(r.output_cut);
    EXPECT_FALSE(r.timed_out);
    // Each line is 11 bytes and 9090 of them make 99990, so the cut falls inside the next line:
    // the bound is exact in bytes and not rounded to a line.
    ASSERT_EQ(r.output.size(), 100000u);
    EXPECT_EQ(r.output.substr(0, 21), "0123456789\n0123456789");

    // Output that ends below the bound is whole and not marked.
    limits.max_output = 11;
    // Nine digits and a newline make 10 bytes, one below the bound.
    COMMAND_RESULT small = default_env().run("echo 012345678", limits);
    EXPECT_FALSE(small.output_cut);
    EXPECT_EQ(small.output, "012345678\n");
}

TEST(PosixEnvTest, TheInterruptionCheckIsAskedWhileTheCommandRunsAndEndsIt) {
    TEMP_DIR dir("vmpilot_env_");
    ASSERT_TRUE(dir.ok());
    std::string pid_file = dir.path("child.pid");
    int asked = 0;
    RUN_LIMITS limits;
    limits.timeout = 120;
    // Says yes from the third question on; the count of exactly 3 below shows that the check is
    // not asked again after its first yes.
    limits.interrupted = [&asked] { return ++asked >= 3; };
    COMMAND_RESULT r =
        default_env().run("sleep 120 & echo $! > " + pid_file + "; echo started; wait", limits);
    EXPECT_TRUE(r.interrupted);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(asked, 3);
    int pid = std::atoi(test_support::read_file(pid_file).c_str());
    // The interruption may come before the shell has written the pid, and then there is no child
    // to look for.
    if (pid > 0) {
        EXPECT_TRUE(test_support::wait_until(10.0, [pid] { return !process_runs(pid); }));
    }

    // A check that never asks changes nothing.
    limits.interrupted = [] { return false; };
    COMMAND_RESULT quick = default_env().run("sleep 0.5; echo ok", limits);
    EXPECT_FALSE(quick.interrupted);
    EXPECT_EQ(quick.output, "ok\n");
    EXPECT_EQ(quick.exit_status, 0);
}

// A shell that closes its output and goes on is still bounded by the deadline.
TEST(PosixEnvTest, AShellThatClosesItsOutputIsStillBounded) {
    double start = test_support::monotonic_now();
    // The exec drops the shell's last hold on the pipe, so the reader sees end of file at once
    // while the shell lives on; end of output must not be taken for end of command.
    COMMAND_RESULT r = default_env().run("echo bye; exec >/dev/null 2>&1; sleep 120", 1);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.output, "bye\n");
    EXPECT_LT(test_support::monotonic_now() - start, 60.0);
}

TEST(PosixEnvTest, WaitsOnTheMonotonicClockAndStampsWithTheWallClock) {
    // Read before start, so that the span measured by now() encloses the one in slept and cannot
    // be shorter.
    double before = default_env().now();
    double start = test_support::monotonic_now();
    default_env().sleep(0.05);
    double slept = test_support::monotonic_now() - start;
    EXPECT_GE(slept, 0.05);
    // now() is the monotonic clock: the same one the test measures with.
    EXPECT_GE(default_env().now() - before, slept);
    EXPECT_NEAR(default_env().now(), test_support::monotonic_now(), 1.0);
    // time() drops the fraction of a second, so up to one second of difference is normal.
    EXPECT_NEAR(default_env().wall(), static_cast<double>(time(nullptr)), 2.0);
}

// The real sleep asks at the timer's signals, and without signals every
// kWakeLongestSeconds, until it is woken or has slept its whole length.
TEST(PosixEnvTest, AWokenSleepAsksAtSignalsAndEndsWhenWoken) {
    Env& env = default_env();
    int asks = 0;
    double start = env.now();
    EXPECT_FALSE(env.sleep_until_woken(0.6, [&] {
        ++asks;
        return false;
    }));
    EXPECT_GE(env.now() - start, 0.6);
    EXPECT_EQ(asks, 3);  // at 0.25 s, 0.5 s and the end

    test_support::IntervalTimer timer;
    asks = 0;
    start = env.now();
    // True at the third question only: a further one would make asks 4 and fail the next check.
    EXPECT_TRUE(env.sleep_until_woken(30, [&] { return ++asks == 3; }));
    EXPECT_EQ(asks, 3);
    EXPECT_LT(env.now() - start, 30);
}

TEST(TestEnvTest, SteppingTheWallClockLeavesTheMonotonicOne) {
    TEST_ENV env;
    EXPECT_EQ(env.wall(), env.now());
    env.step_wall(-3600);
    env.sleep(2);
    EXPECT_EQ(env.now(), TEST_ENV::kEpoch + 2);
    // The step is an offset that stays while time advances: two seconds on, the wall clock is
    // still 3600 behind.
    EXPECT_EQ(env.wall(), TEST_ENV::kEpoch + 2 - 3600);
}

TEST(TestEnvTest, RulesAnswerInOrderUntilSpentAndEverythingIsRecorded) {
    TEST_ENV env;
    // The last argument lets this rule answer once; the next call falls through to the rule below,
    // whose 1 is an exit status.
    env.add_output("showvminfo", "first\n", 0, 1);
    env.add_output("showvminfo", "later\n", 1);
    env.add_timeout("list hdds");
    EXPECT_EQ(env.run("VBoxManage -q showvminfo x", 45).output, "first\n");
    env.sleep(2);
    COMMAND_RESULT later = env.run("VBoxManage -q showvminfo x", 45);
    EXPECT_EQ(later.output, "later\n");
    EXPECT_EQ(later.exit_status, 1);
    EXPECT_TRUE(env.run("VBoxManage -q list hdds", 45).timed_out);
    COMMAND_RESULT other = env.run("VBoxManage -q startvm x", 0);
    // A command that no rule matches succeeds with empty output, and is recorded like the others.
    EXPECT_TRUE(other.started);
    EXPECT_EQ(other.exit_status, 0);
    EXPECT_EQ(other.output, "");

    // Must hold before the entries are indexed below.
    ASSERT_EQ(env.runs().size(), 4u);
    EXPECT_EQ(env.runs()[0].at, TEST_ENV::kEpoch);
    EXPECT_EQ(env.runs()[1].at, TEST_ENV::kEpoch + 2);
    EXPECT_EQ(env.runs()[1].timeout, 45);
    EXPECT_EQ(env.count("showvminfo"), 2u);
    // Only the sleep moved the clock; even the timed-out command took no time on it.
    EXPECT_EQ(env.now(), TEST_ENV::kEpoch + 2);
}

TEST(TestEnvTest, SleepCallbackSeesTheNewTimeAndPassThroughRunsTheRest) {
    // With an environment passed in, commands that no rule matches are run by it instead of
    // getting the empty success.
    TEST_ENV env(default_env());
    env.add_output("scripted", "from the script\n");
    std::vector<double> seen;
    env.on_sleep([&seen](double now) { seen.push_back(now); });
    env.sleep(1);
    env.sleep(0.5);
    EXPECT_EQ(seen, (std::vector<double>{TEST_ENV::kEpoch + 1, TEST_ENV::kEpoch + 1.5}));
    EXPECT_EQ(env.sleeps(), (std::vector<double>{1, 0.5}));
    EXPECT_EQ(env.slept(), 1.5);
    // A real shell would print "scripted", so this text proves that the rule is tried before the
    // command is passed on.
    EXPECT_EQ(env.run("echo scripted", 0).output, "from the script\n");
    EXPECT_EQ(env.run("echo real", 0).output, "real\n");
}

}  // namespace
