// The state watch: which VBox.log lines tell a state change, the VM process
// check, and when poll(true) asks VirtualBox. The VM-level cases run the
// model against the VBoxManage stand-in on a virtual clock, one poll per
// virtual second as the supervision loop does.
#include "vm/vbox_state_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "lib/error_numbers.h"
#include "tests/support/vbox_test_support.h"
#include "tests/support/wait_for.h"

namespace {

using vbox_watch::classify_log_line;
using vbox_watch::LOG_LINE_KIND;
using vbox_watch::VBOX_STATE_WATCH;

// The table ties a state line to the start of the message, after an optional timestamp. A guest
// can print the same words, but they then follow "VMMDev: Guest Log: " and must come out as
// kOther. The trailing '\r' and the final period are tolerated, while other text after the closing
// quote is not.
TEST(StateWatchLines, BothKindsInBothVersionsAndNothingElse) {
    struct Case {
        const char* line;
        LOG_LINE_KIND kind;
        const char* state;
    } cases[] = {
        // VirtualBox 7.0: no final period; 7.2: a period.
        {"00:00:05.123456 Changing the VM state from 'RUNNING' to 'SUSPENDING'",
         LOG_LINE_KIND::kVmStateChange, "SUSPENDING"},
        {"00:00:05.123456 Changing the VM state from 'RUNNING' to 'SUSPENDING'.",
         LOG_LINE_KIND::kVmStateChange, "SUSPENDING"},
        {"00:00:05.2 Changing the VM state from 'RUNNING_LS' to 'GURU_MEDITATION'\r",
         LOG_LINE_KIND::kVmStateChange, "GURU_MEDITATION"},
        {"00:00:09.0 Changing the VM state from 'DESTROYING' to 'TERMINATED'.",
         LOG_LINE_KIND::kVmStateChange, "TERMINATED"},
        {"00:00:05.123460 Console: Machine state changed to 'Paused'",
         LOG_LINE_KIND::kConsoleStateChange, "Paused"},
        {"00:00:05.123460 Console: Machine state changed to 'GuruMeditation'.",
         LOG_LINE_KIND::kConsoleStateChange, "GuruMeditation"},
        {"Console: Machine state changed to 'OnlineSnapshotting'",
         LOG_LINE_KIND::kConsoleStateChange, "OnlineSnapshotting"},
        // Not state changes: other lines, the guest's own text, cut or
        // malformed lines, text after the name.
        {"00:00:01.440870 Process ID: 8384", LOG_LINE_KIND::kOther, ""},
        {"00:00:07.8 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'",
         LOG_LINE_KIND::kOther, ""},
        {"00:00:07.8 VMMDev: Guest Log: Console: Machine state changed to 'Paused'",
         LOG_LINE_KIND::kOther, ""},
        {"00:00:05.1 Changing the VM state from 'RUNNING' to 'SUSPEN", LOG_LINE_KIND::kOther, ""},
        {"00:00:05.1 Changing the VM state from 'RUNNING' to ''", LOG_LINE_KIND::kOther, ""},
        {"00:00:05.1 Changing the VM state from 'RUNNING' into 'OFF'", LOG_LINE_KIND::kOther, ""},
        {"00:00:05.1 Changing the VM state from 'running' to 'off'", LOG_LINE_KIND::kOther, ""},
        {"00:00:05.1 Console: Machine state changed to 'Paused' by the user", LOG_LINE_KIND::kOther,
         ""},
        {"00:00:05.1 Console: Machine state changed to 'Pau sed'", LOG_LINE_KIND::kOther, ""},
        {"", LOG_LINE_KIND::kOther, ""},
    };
    for (const Case& c : cases) {
        // A new string for each case, so the comparison below also shows that a kOther line leaves
        // the output empty.
        std::string state;
        EXPECT_EQ(classify_log_line(c.line, &state), c.kind) << c.line;
        EXPECT_EQ(state, c.state) << c.line;
    }
}

// Log text arrives in arbitrary pieces, so the watch has to hold an unfinished line until its
// newline comes. The second piece here both ends one line and begins the next.
TEST(StateWatchLines, LinesCutBetweenReadsAreJoined) {
    VBOX_STATE_WATCH watch;
    // A new watch is due at once; this settles it so that only the log text can make the next
    // query due.
    watch.query_done(100, true);
    watch.add_log_text("00:00:05.1 Changing the VM state from 'RUN");
    EXPECT_FALSE(watch.query_due(101, false)) << "half a line is not a change yet";
    watch.add_log_text("NING' to 'SUSPENDING'\n00:00:05.2 Console: Machine state ");
    EXPECT_TRUE(watch.query_due(101, false));
    EXPECT_EQ(watch.last_vm_state(), "SUSPENDING");
    // Marking the query done clears the pending change but must keep the buffered "00:00:05.2
    // Console: Machine state ", or the rest of that line would arrive without its beginning and be
    // missed.
    watch.query_done(101, true);
    watch.add_log_text("changed to 'Paused'\n");
    EXPECT_TRUE(watch.query_due(102, false));
    EXPECT_EQ(watch.last_console_state(), "Paused");
}

// query_due only answers and remembers nothing: the true results for times 400 and 99 and for the
// vanished process leave no trace in the later checks at 101. A change stays pending until
// query_done reports a successful query.
TEST(StateWatchQueries, WhenTheFullQueryIsDue) {
    VBOX_STATE_WATCH watch;
    EXPECT_TRUE(watch.query_due(100, false)) << "never asked yet";
    watch.query_done(100, true);
    EXPECT_FALSE(watch.query_due(100, false));
    // The last query was at 100, so 399.9 is 299.9 s later and still quiet; at exactly 300 s the
    // query is due.
    EXPECT_FALSE(watch.query_due(399.9, false));
    EXPECT_TRUE(watch.query_due(400, false)) << "the 300 s safety net";
    EXPECT_TRUE(watch.query_due(99, false)) << "a clock set back";
    EXPECT_TRUE(watch.query_due(101, true)) << "the VM process is gone";

    watch.add_log_text("00:00:01.0 Guest Log: nothing of interest\n");
    EXPECT_FALSE(watch.query_due(101, false));

    watch.expect_change();
    EXPECT_TRUE(watch.query_due(101, false)) << "a command of the model's own";
    watch.query_done(101, true);
    EXPECT_FALSE(watch.query_due(102, false));

    watch.log_rewritten();
    EXPECT_TRUE(watch.query_due(102, false)) << "a new log may hold anything";
    watch.query_done(102, false);
    EXPECT_TRUE(watch.query_due(103, false)) << "a failed query is asked again";
}

// Follows one child through its three stages, running, killed but unreaped, and reaped, and then
// checks an id whose start time does not match the remembered one.
TEST(StateWatchProcess, LivingEndedAndReusedProcessIds) {
    VBOX_STATE_WATCH watch;
    EXPECT_TRUE(watch.process_alive(0)) << "an unknown process id is not checked";
    EXPECT_TRUE(watch.process_alive(getpid()));
    EXPECT_GT(vbox_watch::process_start_time(getpid()), 0u);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must not fall through into the test body, or the remaining tests would run twice;
    // _exit also skips the exit handlers inherited from the parent.
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_TRUE(watch.process_alive(child));
    kill(child, SIGKILL);
    // Not yet reaped: a zombie has ended all the same.
    for (int i = 0; i < 200 && vbox_watch::process_start_time(child) != 0; ++i) usleep(10000);
    // This check has to come before waitpid, which removes the zombie. The loop above waits up to
    // 2 s (200 times 10 ms) because the kill takes effect asynchronously, and a start time of 0
    // marks the end.
    EXPECT_FALSE(watch.process_alive(child)) << "a killed process waiting to be reaped";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(watch.process_alive(child));

    // The same id with another start time is another process.
    watch.remember_process(getpid(), vbox_watch::process_start_time(getpid()) + 1);
    // The test process is certainly running, so only the start time, remembered as one too high,
    // can make the answer false.
    EXPECT_FALSE(watch.process_alive(getpid()));
}

// A line that begins like a state change but cannot be read in full is kOther to
// classify_log_line, yet the watch must not drop it: it asks VirtualBox instead, since the state
// may have changed.
TEST(StateWatchLines, StateLineNotUnderstoodBringsTheQueryForward) {
    const char* lines[] = {
        "00:00:05.1 Changing the VM state from 'RUNNING' into 'OFF'\n",
        "00:00:05.1 Console: Machine state changed to 'Paused' by the user\n",
        "00:00:05.1 Changing the VM state from 'RUNNING' to 'some new state'\n",
    };
    for (const char* line : lines) {
        // A new watch for each line, because a change left pending by one line would hide that the
        // next one is ignored.
        VBOX_STATE_WATCH watch;
        watch.query_done(100, true);
        watch.add_log_text(
            "00:00:05.0 VMMDev: Guest Log: Changing the VM state from 'X' to 'Y?'\n");
        EXPECT_FALSE(watch.query_due(101, false)) << "the guest's text never counts";
        watch.add_log_text(line);
        EXPECT_TRUE(watch.query_due(101, false)) << line;
        EXPECT_TRUE(watch.saw_unreadable_state_line()) << line;
    }
}

// The phase spreads the safety net queries of several tasks over time. It is derived from the name
// alone, so the same name gives the same phase again, in the range from 0 up to but not including
// kMaxQuietSeconds.
TEST(StateWatchQueries, PhaseShortensQuietPeriodsUntilOneRunsOut) {
    double a = vbox_watch::quiet_phase("kelpa_slot_1_wu_a");
    double b = vbox_watch::quiet_phase("kelpa_slot_2_wu_b");
    EXPECT_GE(a, 0);
    EXPECT_LT(a, vbox_watch::kMaxQuietSeconds);
    EXPECT_NE(a, b) << "tasks of different names ask at different times";
    EXPECT_DOUBLE_EQ(a, vbox_watch::quiet_phase("kelpa_slot_1_wu_a"));

    VBOX_STATE_WATCH watch;
    // With a phase of 100 the quiet period after the query at 50 lasts 300 - 100 = 200 s and ends
    // at 250. That query was due to the period running out, so the next one takes the full 300 s
    // and ends at 550.
    watch.set_phase(100);
    watch.query_done(0, true);  // the start-up's query
    watch.expect_change();
    EXPECT_TRUE(watch.query_due(50, false));
    watch.query_done(50, true);  // a command's: the phase stays
    EXPECT_FALSE(watch.query_due(249, false));
    EXPECT_TRUE(watch.query_due(250, false)) << "300 s less the phase";
    watch.query_done(250, true);  // the quiet period ran out: phase used up
    EXPECT_FALSE(watch.query_due(549, false));
    EXPECT_TRUE(watch.query_due(550, false));
}

// VirtualBox's service ends under a running VM (it writes nothing into the
// VM's log, the VM process lives on): the end of the VM process's parent, a
// process named VBoxSVC, counts as a change.
TEST(StateWatchProcess, EndOfTheServiceCountsAsAChange) {
    // The VM process is a grandchild of the test, and only the process that forked it learns its
    // id, so the id comes back through this pipe.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t service = fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        // The name must be set for the parent of the VM process, as the watch recognises the
        // service by it.
        prctl(PR_SET_NAME, "VBoxSVC");
        pid_t vm = fork();
        if (vm == 0) {
            // No signal may reach this process when its parent dies: the test needs a VM that
            // outlives the service.
            prctl(PR_SET_PDEATHSIG, 0);
            for (;;) pause();
        }
        if (write(pipe_fds[1], &vm, sizeof vm) != sizeof vm) _exit(1);
        for (;;) pause();
    }
    pid_t vm = 0;
    // Blocks until the service has forked the VM process and written its id, so both exist before
    // the watch looks at them.
    ASSERT_EQ(read(pipe_fds[0], &vm, sizeof vm), static_cast<ssize_t>(sizeof vm));
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    VBOX_STATE_WATCH watch;
    EXPECT_TRUE(watch.process_alive(vm));
    watch.query_done(100, true);
    // Checked again after query_done: while the service lives, looking at the process must not
    // make a query due.
    EXPECT_TRUE(watch.process_alive(vm));
    EXPECT_FALSE(watch.query_due(101, false));
    kill(service, SIGKILL);
    // Waiting for the service makes sure that it has ended before the next look at the VM process.
    waitpid(service, nullptr, 0);
    EXPECT_TRUE(watch.process_alive(vm)) << "the VM process lives on";
    // Asked at the same time, 101, as the check before the kill, so elapsed time cannot explain a
    // true answer. The result is kept rather than asserted here, so that the VM process is killed
    // and the kernel probed first.
    bool due = watch.query_due(101, false);
    kill(vm, SIGKILL);
    // The VM process is not a child of the test, so waitpid cannot collect it; its end is polled
    // for instead.
    bool ended = test_support::wait_until(10.0, [&] { return !watch.process_alive(vm); });
    long probe = syscall(SYS_pidfd_open, getpid(), 0);
    if (probe >= 0) close(static_cast<int>(probe));
    // Skips only when the change went unnoticed and the kernel cannot open process descriptors.
    // Where they work, a missed change is a failure.
    if (!due && probe < 0) GTEST_SKIP() << "no process descriptors on this kernel";
    EXPECT_TRUE(due);
    EXPECT_TRUE(ended);
}

// The model polled as the supervision loop does: poll(true) once a virtual
// second after a start through the model.
class StateWatchVm : public vbox_test::VboxTest {
  protected:
    // Returns void because the ASSERT macros require it; a failing one leaves only this helper,
    // not the calling test. The closing poll runs before a test takes its first query count.
    void start_vm() {
        vm.address_by_name();
        ASSERT_EQ(vm.create_vm(), 0);
        ASSERT_EQ(vm.start(), 0);
        ASSERT_EQ(vm.poll(true), 0);
        ASSERT_TRUE(vm.is_online());
    }
    // One supervision pass: a poll, then the rest of the second.
    int pass() {
        // The result is taken before the virtual clock moves on, so the poll belongs to the
        // beginning of its second.
        int rc = vm.poll(true);
        env.sleep(1.0);
        return rc;
    }
    size_t queries() const { return env.count("showvminfo"); }
};

// With a phase of 100, for example, the queries would fall about 200 s and 500 s after the one
// that ended the start, and the next only at 800 s, beyond the 600 passes.
TEST_F(StateWatchVm, UndisturbedTenMinutesAskAtMostThreeTimes) {
    start_vm();
    size_t before = queries();
    for (int i = 0; i < 600; ++i) ASSERT_EQ(pass(), 0);
    // The first quiet period is shortened by the VM's phase, the others not.
    EXPECT_LE(queries() - before, 3u);
    EXPECT_GE(queries() - before, 2u) << "the safety net asks every 300 s";
    EXPECT_TRUE(vm.is_online());

    // The old behaviour for comparison: one query a pass.
    vm.query_state_every_poll = true;
    before = queries();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(pass(), 0);
    EXPECT_EQ(queries() - before, 10u);
}

// The steps build on each other: resume needs the VM that pause left suspended, and poweroff ends
// the run. A paused VM still counts as online.
TEST_F(StateWatchVm, ChangeInTheLogIsActedOnInTheSamePass) {
    start_vm();
    for (int i = 0; i < 3; ++i) pass();
    struct Step {
        const char* command;
        bool online, suspended;
    } steps[] = {{"pause", true, true}, {"resume", true, false}, {"poweroff", false, false}};
    for (const Step& s : steps) {
        // Behind the model's back; VirtualBox logs it.
        vbox_test::shell("VBoxManage -q controlvm kelpa_test " + std::string(s.command));
        // Counted after the command and just before the poll, so the difference is the work of
        // this one poll. Exactly one more query means that the change was noticed without waiting
        // for a later pass.
        size_t before = queries();
        EXPECT_EQ(vm.poll(true), 0);
        EXPECT_EQ(queries(), before + 1) << s.command;
        EXPECT_EQ(vm.is_online(), s.online) << s.command;
        EXPECT_EQ(vm.is_suspended(), s.suspended) << s.command;
        env.sleep(1.0);
    }
}

TEST_F(StateWatchVm, OwnCommandsAreFollowedByAQuery) {
    start_vm();
    pass();
    size_t before = queries();
    ASSERT_EQ(vm.pause(), 0);
    // The log is hidden from the watch: only the command tells it.
    EXPECT_EQ(unlink((vm.vm_name() + "/Logs/VBox.log").c_str()), 0);
    EXPECT_EQ(vm.poll(true), 0);
    EXPECT_EQ(queries(), before + 1);
    EXPECT_TRUE(vm.is_suspended());
    // The missing log must not keep the watch asking: one query answers the command, and the next
    // poll is quiet again.
    EXPECT_EQ(vm.poll(true), 0);
    EXPECT_EQ(queries(), before + 1) << "nothing new since";
}

TEST_F(StateWatchVm, VanishedVmProcessIsPolledAtOnce) {
    start_vm();
    for (int i = 0; i < 2; ++i) pass();
    // Guards the kill below: process id 0 would send SIGKILL to the test's own process group, and
    // a negative id to another group or to every process it may signal.
    ASSERT_GT(vm.vm_pid(), 0);
    ASSERT_EQ(kill(vm.vm_pid(), SIGKILL), 0);
    // Killed: it writes nothing more into its log.
    for (int i = 0; i < 200 && vbox_watch::process_start_time(vm.vm_pid()) != 0; ++i) {
        usleep(10000);
    }
    size_t before = queries();
    // The poll itself succeeds although the VM is gone; the loss shows in the report on stderr and
    // in the flags checked below.
    std::string log = vbox_test::capture_stderr([&] { EXPECT_EQ(vm.poll(true), 0); });
    EXPECT_EQ(queries(), before + 1);
    EXPECT_NE(log.find("Status Report: virtualbox/vboxheadless is no longer running."),
              std::string::npos)
        << log;
    EXPECT_FALSE(vm.is_online());
    EXPECT_TRUE(vm.is_crashed()) << "the stand-in reads a vanished VM process as aborted";
}

TEST_F(StateWatchVm, ChangeTheLogDoesNotShowIsFoundByTheSafetyNet) {
    start_vm();
    pass();
    // VirtualBox answers "paused" from now on without a line in the log.
    env.add_output("showvminfo", "name=\"kelpa_test\"\nVMState=\"paused\"\n");
    double changed = env.now();
    double found = 0;
    // 320 passes of one virtual second reach past the 300 s limit, so a late discovery is still
    // recorded and fails the bound below rather than counting as never found.
    for (int i = 0; i < 320 && found == 0; ++i) {
        ASSERT_EQ(vm.poll(true), 0);
        if (vm.is_suspended()) found = env.now();
        env.sleep(1.0);
    }
    ASSERT_GT(found, 0) << "never found";
    EXPECT_LE(found - changed, vbox_watch::kMaxQuietSeconds);
}

TEST_F(StateWatchVm, FailingQueryIsReportedByTheSafetyNet) {
    start_vm();
    pass();
    // VirtualBox no longer knows the machine: every query fails from now on.
    env.add_output("showvminfo",
                   "VBoxManage: error: Could not find a registered machine named 'kelpa_test'\n"
                   "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
                   1);
    double failed = env.now();
    double asked = 0;
    int rc = 0;
    // The extra 20 s let a late query fail the time check, while a query that never comes still
    // ends the loop, with rc at 0.
    while (rc == 0 && env.now() - failed <= vbox_watch::kMaxQuietSeconds + 20) {
        // Taken before the poll, so virtual time that the failing query itself may use is not
        // counted as delay.
        asked = env.now();
        rc = vm.poll(true);
        if (rc == 0) env.sleep(1.0);
    }
    EXPECT_EQ(rc, ERR_EXEC);
    EXPECT_LE(asked - failed, vbox_watch::kMaxQuietSeconds);
    EXPECT_TRUE(vm.is_online()) << "a failed query leaves the flags as they were";
}

}  // namespace

// Every state change the stand-in makes, its own and injected ones, is told
// in VBox.log with lines the watch reads and with VirtualBox's state names.
class StandinStateLines : public vbox_test::VboxTest {
  protected:
    std::string log_path() const { return slot_dir + "/kelpa_test/Logs/VBox.log"; }
    // The log text written since the last call (a start begins a new log).
    std::string new_log_text() {
        std::string log = vbox_test::read_file(log_path());
        // A log that is shorter than what was read, or that begins differently, is a new one and
        // is read from its start. With 500 characters seen, a log of 300 is caught by its size,
        // and one of 700 by its first 64 characters. The size test also keeps the substr below
        // within range.
        if (log.size() < seen_ || log.compare(0, prefix_.size(), prefix_) != 0) seen_ = 0;
        std::string fresh = log.substr(seen_);
        seen_ = log.size();
        prefix_ = log.substr(0, 64);
        return fresh;
    }
    // The state change lines of `text`; names outside VirtualBox's are
    // reported as failures.
    int state_lines(const std::string& text, const std::string& what) {
        static const std::set<std::string> vm_states = {
            "CREATING",        "CREATED",       "LOADING",   "POWERING_ON",  "RESUMING",
            "RUNNING",         "RUNNING_LS",    "RESETTING", "SUSPENDED",    "SUSPENDING",
            "SUSPENDED_LS",    "SUSPENDING_LS", "SAVING",    "POWERING_OFF", "FATAL_ERROR",
            "GURU_MEDITATION", "LOAD_FAILURE",  "OFF",       "DESTROYING",   "TERMINATED"};
        static const std::set<std::string> console_states = {"PoweredOff",
                                                             "Saved",
                                                             "Aborted",
                                                             "Running",
                                                             "Paused",
                                                             "Stuck",
                                                             "Starting",
                                                             "Stopping",
                                                             "Saving",
                                                             "Restoring",
                                                             "LiveSnapshotting",
                                                             "OnlineSnapshotting",
                                                             "DeletingSnapshotOnline",
                                                             "DeletingSnapshotPaused",
                                                             "GuruMeditation"};
        int lines = 0;
        for (const std::string& line : vbox_test::split_lines(text)) {
            std::string state;
            // Uses the watch's own classifier, so a line counts here only if the watch can read
            // it. An unknown name is a failure but is still counted.
            LOG_LINE_KIND kind = classify_log_line(line, &state);
            if (kind == LOG_LINE_KIND::kOther) continue;
            ++lines;
            const auto& names = kind == LOG_LINE_KIND::kVmStateChange ? vm_states : console_states;
            EXPECT_TRUE(names.count(state)) << what << ": " << line;
        }
        return lines;
    }
    // Waits for the state first, then for its log lines, and uses up the log text it reads, so the
    // next call sees only what later steps write.
    void expect_told(const std::string& what, const std::string& state) {
        EXPECT_EQ(wait_for_state("kelpa_test", state), state) << what;
        std::string fresh;
        // A guest's own ending is written by its process a moment later.
        for (int i = 0; i < 100 && state_lines(fresh, what + " (waiting)") == 0; ++i) {
            usleep(20000);
            // Appended rather than replaced, so a line cut between two reads becomes whole. The
            // loop starts with empty text and so reads at least once, for up to 2 s (100 times 20
            // ms).
            fresh += new_log_text();
        }
        EXPECT_GT(state_lines(fresh, what), 0) << what << " left no state line:\n" << fresh;
    }
    void make(const std::string& program) {
        vbox_test::write_file(slot_dir + "/vm_image.vdi", "#!vmguest\n" + program);
        vm.address_by_name();
        ASSERT_EQ(vm.create_vm(), 0);
    }
    void run(const std::string& args) { vbox_test::shell("VBoxManage -q " + args); }

    size_t seen_ = 0;
    std::string prefix_;
};

// Each command starts from the state the one before it left, so the order matters. The second
// startvm resumes from the saved state and begins a new log, which new_log_text has to notice.
TEST_F(StandinStateLines, CommandsOfEveryKind) {
    make("halt\n");
    run("startvm kelpa_test --type headless");
    expect_told("startvm", "running");
    run("controlvm kelpa_test pause");
    expect_told("pause", "paused");
    run("snapshot kelpa_test take kelpa_1");
    expect_told("snapshot of a paused VM", "paused");
    run("controlvm kelpa_test resume");
    expect_told("resume", "running");
    run("snapshot kelpa_test take kelpa_2 --live");
    expect_told("live snapshot", "running");
    run("controlvm kelpa_test savestate");
    expect_told("savestate", "saved");
    run("startvm kelpa_test --type headless");
    expect_told("start from the saved state", "running");
    run("controlvm kelpa_test poweroff");
    expect_told("poweroff", "poweroff");
}

// Here the state is reached without a further command: the guest's program ends the VM, or a
// configured condition makes the start hang or fail.
TEST_F(StandinStateLines, GuestEndingsAndInjectedConditions) {
    struct Case {
        const char* program;
        const char* conf;
        const char* state;
    } cases[] = {
        {"crash guru\n", "", "gurumeditation"},
        {"crash aborted\n", "", "aborted"},
        {"poweroff\n", "", "poweroff"},
        {"hostoom\n", "", "aborted"},
        {"halt\n", "vm \"kelpa_test\" stuck starting\n", "starting"},
        {"halt\n", "vm \"kelpa_test\" stuck restoring\n", "restoring"},
        {"halt\n", "vm \"kelpa_test\" start-fail VERR_VMX_NO_VMX\n", "poweroff"},
    };
    for (const Case& c : cases) {
        restart();
        // Each case has a new VM with its own log, so the read position and the remembered
        // beginning of the previous log must not carry over.
        seen_ = 0;
        prefix_.clear();
        make(c.program);
        // Set before startvm, because the configured conditions act on the start; the empty text
        // of the other cases configures none.
        set_standin_conf(c.conf);
        run("startvm kelpa_test --type headless");
        expect_told(std::string(c.program) + c.conf, c.state);
    }
}
