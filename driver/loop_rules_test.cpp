// The supervision loop's rules pass by pass on a virtual clock: every exit,
// suspension, checkpoint pacing, preferences, network suspension, the
// traffic poll and the pacing of a pass. The VM is the recording test model
// and the exits are recorded as values instead of ending the test process;
// the end-to-end tests prove the same exits across processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/supervision_loop.h"
#include "runtime/app_init_data.h"
#include "runtime/client.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fake_vm.h"
#include "tests/support/files.h"
#include "tests/support/job_edit.h"
#include "tests/support/recording_client.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/test_env.h"
#include "vm/vbox_codes.h"

using test_support::edit_job;

namespace {

using test_support::Contains;

// The reason text shared by four exits below: lost communication, a refused pause, a refused
// resume and a failed checkpoint. The table compares it with the outcome's text in full.
const char* const kUnmanageable = "VM job unmanageable, restarting later.";

// The test's client, as the cases' arrangements see it.
test_support::RECORDING_CLIENT& recorder(DRIVER& d) {
    return static_cast<test_support::RECORDING_CLIENT&>(*d.client);
}

class LoopRules : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(mkdir("shared", 0700), 0);
        vm_.stay_online = true;
        vm_.set_state_for_test(VM_STATE::RUNNING);
        edit_job(vm_)->completion_trigger_file = "completion";
        edit_job(vm_)->temporary_exit_trigger_file = "temporary";
        d_.vm = &vm_;
        d_.env = &env_;
        d_.client = &client_;
        d_.end = [this](const OUTCOME& o) {
            outcomes_.push_back(o);
            return !(temporary_exit_fails_ && o.kind == OUTCOME::TEMPORARY_EXIT);
        };
        // The first pass's application of the preferences has its own test.
        d_.state.preferences_applied = true;
    }
    void TearDown() override {
        // Every path through the loop leaves the checkpoint's critical
        // section as it found it.
        EXPECT_EQ(client_.critical_depth, 0);
        EXPECT_EQ(client_.unbalanced_ends, 0);
        SlotDirTest::TearDown();
    }

    // Runs passes until one ends the job or `passes` have run; what the
    // runtime's log got is kept in log_.
    OUTCOME run(int passes) {
        // Starts as a carry-on outcome and is overwritten by each pass, so the caller gets the
        // outcome of the last pass that ran, and a carry-on for zero passes.
        OUTCOME o;
        log_ += test_support::capture_stderr([&] {
            for (int i = 0; i < passes; i++) {
                o = supervision_pass(d_);
                // Leaves the lambda, not run() itself, so the captured text is still appended to
                // log_. That log grows over successive calls in a test.
                if (!o.carries_on()) return;
            }
        });
        return o;
    }

    test_support::TEST_ENV env_;
    // Reports, trickles, uploads and the init data go to the real runtime
    // (standalone here), so that their files are written.
    test_support::RECORDING_CLIENT client_{runtime_client()};
    DRIVER d_;
    FAKE_VM vm_{env_, d_.aid};
    std::vector<OUTCOME> outcomes_;
    bool temporary_exit_fails_ = false;
    std::string log_;
};

struct EXIT_CASE {
    const char* name;
    std::function<void(LoopRules&, FAKE_VM&, DRIVER&)> arrange;
    OUTCOME expected;
    std::vector<std::string> ops_after_poll;  // the VM operations of the pass after its poll
    const char* log_line;                     // a line the pass logs, or ""
    const char* advice = "";                  // the pass's last line, what to do
};

// Shorthand for the table. A null reason gives has_text false and an empty text, and both are
// compared.
OUTCOME temporary(int delay, const char* reason, bool notice) {
    return OUTCOME::temporary_exit(delay, reason, notice);
}

// Returns void because ASSERT_TRUE needs that. A failed write is recorded as a fatal failure but
// returns from this helper alone, so the calling test runs on.
void write_guest_file(const std::string& name, const std::string& text) {
    ASSERT_TRUE(test_support::write_file("shared/" + name, text));
}

TEST_F(LoopRules, EveryExitOfTheLoop) {
    const EXIT_CASE cases[] = {
        {"lost communication",
         [](LoopRules&, FAKE_VM& vm, DRIVER&) { vm.poll_result = -1; },
         temporary(86400, kUnmanageable, false),
         {"reset_vm_priority", "poweroff"},
         "ERROR: Vmpilot lost communication with VirtualBox, rescheduling task for a later time.",
         "NOTE: What to do: make sure VirtualBox's home is a directory the KELPA client's user "
         "can write"},
        {"client quit, saved state",
         [](LoopRules&, FAKE_VM& vm, DRIVER& d) {
             d.client->status().quit_request = 1;
             edit_job(vm)->enable_vm_savestate_usage = true;
         },
         temporary(86400, nullptr, false),
         {"reset_vm_priority", "pause", "create_snapshot", "stop"},
         ""},
        {"lost heartbeat, no saved state",
         [](LoopRules&, FAKE_VM&, DRIVER& d) { d.client->status().no_heartbeat = 1; },
         temporary(86400, nullptr, false),
         {"reset_vm_priority", "poweroff"},
         ""},
        {"client abort",
         [](LoopRules&, FAKE_VM&, DRIVER& d) { d.client->status().abort_request = 1; },
         OUTCOME::finish(194),
         {"reset_vm_priority", "cleanup", "dump_hypervisor_logs(true)"},
         ""},
        {"completion file",
         [](LoopRules&, FAKE_VM&, DRIVER&) { write_guest_file("completion", "1\n"); },
         OUTCOME::finish(1),
         {"reset_vm_priority", "cleanup"},
         "VM Completion File Detected."},
        {"completion file with a notice",
         [](LoopRules&, FAKE_VM&, DRIVER&) { write_guest_file("completion", "0\n1\nAll done"); },
         OUTCOME::finish_with_message(0, "All done", true),
         {"reset_vm_priority", "cleanup"},
         "VM Completion Message: All done."},
        {"temporary exit file",
         [](LoopRules&, FAKE_VM&, DRIVER&) { write_guest_file("temporary", "600\n"); },
         temporary(600, nullptr, false),
         {"reset_vm_priority", "create_snapshot", "poweroff"},
         "VM Temporary Exit File Detected."},
        {"temporary exit file with a notice",
         [](LoopRules&, FAKE_VM&, DRIVER&) { write_guest_file("temporary", "60\n1\nLater"); },
         temporary(60, "Later", true),
         {"reset_vm_priority", "create_snapshot", "poweroff"},
         "VM Temporary Exit Message: Later."},
        {"temporary exit file with a delay that does not fit",
         [](LoopRules&, FAKE_VM&, DRIVER&) { write_guest_file("temporary", "99999999999\n"); },
         temporary(86400, nullptr, false),
         {"reset_vm_priority", "create_snapshot", "poweroff"},
         "WARNING: The delay '99999999999' in 'shared/temporary' is not a number of seconds from "
         "0 to 2147483647; using 86400."},
        {"host out of memory",
         [](LoopRules&, FAKE_VM& vm, DRIVER&) {
             vm.stay_online = false;
             vm.host_out_of_memory = true;
         },
         temporary(86400, "VM Hypervisor was unable to allocate enough memory.", false),
         {"reset_vm_priority", "poweroff"},
         "NOTE: VirtualBox has failed to allocate enough memory to continue.",
         "NOTE: What to do: close other programs or let the KELPA client use less memory"},
        {"crash without an exit code",
         [](LoopRules&, FAKE_VM& vm, DRIVER&) {
             vm.stay_online = false;
             vm.set_state_for_test(VM_STATE::CRASHED);
         },
         OUTCOME::finish(194),
         {"cleanup", "dump_hypervisor_logs(true)"},
         "VM Premature Shutdown Detected."},
        {"VM exited",
         [](LoopRules&, FAKE_VM& vm, DRIVER&) { vm.stay_online = false; },
         OUTCOME::finish(0),
         {"cleanup", "dump_hypervisor_logs(false)"},
         "Virtual machine exited."},
        {"guest out of memory",
         [](LoopRules&, FAKE_VM& vm, DRIVER&) { vm.guest_out_of_memory = true; },
         OUTCOME::finish(205),
         {"reset_vm_priority", "dump_hypervisor_logs(true)", "cleanup"},
         "ERROR: VM reports there is not enough memory to finish the task."},
        {"pause refused",
         [](LoopRules&, FAKE_VM& vm, DRIVER& d) {
             d.client->status().suspended = 1;
             vm.pause_result = VBOX_E_INVALID_OBJECT_STATE;
         },
         temporary(86400, kUnmanageable, false),
         {"pause", "poweroff"},
         "ERROR: VM task failed to pause, rescheduling task for a later time."},
        {"pause past its deadline: the VM's state is in doubt",
         [](LoopRules&, FAKE_VM& vm, DRIVER& d) {
             d.client->status().suspended = 1;
             vm.pause_result = VBOX_COMMAND_TIMED_OUT;
         },
         temporary(86400, kUnmanageable, false),
         {"pause", "reset_vm_priority", "poweroff"},
         "ERROR: Vmpilot lost communication with VirtualBox, rescheduling task for a later time.",
         "NOTE: What to do: make sure VirtualBox's home is a directory the KELPA client's user "
         "can write"},
        {"resume past its deadline",
         [](LoopRules&, FAKE_VM& vm, DRIVER&) {
             vm.set_state_for_test(VM_STATE::PAUSED);
             vm.resume_result = VBOX_COMMAND_TIMED_OUT;
         },
         temporary(86400, kUnmanageable, false),
         {"resume", "reset_vm_priority", "poweroff"},
         "ERROR: Vmpilot lost communication with VirtualBox, rescheduling task for a later time."},
        {"resume refused",
         [](LoopRules&, FAKE_VM& vm, DRIVER&) {
             vm.set_state_for_test(VM_STATE::PAUSED);
             vm.resume_result = VBOX_E_INVALID_OBJECT_STATE;
         },
         temporary(86400, kUnmanageable, false),
         {"resume", "poweroff"},
         "ERROR: VM task failed to resume, rescheduling task for a later time."},
        {"checkpoint failed",
         [](LoopRules&, FAKE_VM& vm, DRIVER& d) {
             recorder(d).due = true;
             vm.snapshot_result = -1;
         },
         temporary(86400, kUnmanageable, false),
         {"create_snapshot", "poweroff"},
         "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-1)"},
        {"job duration reached",
         [](LoopRules&, FAKE_VM& vm, DRIVER& d) {
             edit_job(vm)->job_duration = 3600;
             d.state.elapsed_time = 3601;
             edit_job(vm)->enable_alto_dataformat = true;
         },
         OUTCOME::finish(0),
         {"cleanup"},
         ""},
    };
    for (const EXIT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRules& self = *this;
        DRIVER d;
        FAKE_VM vm(env_, d.aid);
        vm.stay_online = true;
        vm.set_state_for_test(VM_STATE::RUNNING);
        edit_job(vm)->completion_trigger_file = "completion";
        edit_job(vm)->temporary_exit_trigger_file = "temporary";
        d.vm = &vm;
        d.env = &env_;
        d.client = &client_;
        d.end = d_.end;
        d.state.preferences_applied = true;
        outcomes_.clear();
        client_.clear();
        c.arrange(self, vm, d);
        OUTCOME o;
        // A trigger file is read in the pass after the one that first saw
        // it; every other exit comes in the first pass.
        std::string log = test_support::capture_stderr([&] {
            for (int pass = 0; pass < 2 && outcomes_.empty(); pass++) o = supervision_pass(d);
        });
        ASSERT_EQ(outcomes_.size(), 1u) << vm.ops.size();
        EXPECT_EQ(o.kind, c.expected.kind);
        EXPECT_EQ(o.status, c.expected.status);
        EXPECT_EQ(o.delay, c.expected.delay);
        EXPECT_EQ(o.has_text, c.expected.has_text);
        EXPECT_EQ(o.text, c.expected.text);
        EXPECT_EQ(o.notice, c.expected.notice);
        ASSERT_FALSE(vm.ops.empty());
        EXPECT_EQ(vm.ops.front(), "poll");
        std::vector<std::string> after(vm.ops.begin() + 1, vm.ops.end());
        // The pass's steps before the exit may ask routine questions; the
        // exit's own operations are the tail.
        ASSERT_GE(after.size(), c.ops_after_poll.size());
        EXPECT_EQ(std::vector<std::string>(after.end() - c.ops_after_poll.size(), after.end()),
                  c.ops_after_poll);
        if (*c.log_line) {
            EXPECT_TRUE(Contains(log, c.log_line));
        }
        if (*c.advice) {
            size_t last_line = log.rfind('\n', log.size() - 2);
            EXPECT_TRUE(Contains(log.substr(last_line + 1), c.advice)) << log;
        }
        EXPECT_EQ(client_.critical_depth, 0);
        EXPECT_EQ(client_.unbalanced_ends, 0);
        ::unlink("shared/completion");
        ::unlink("shared/temporary");
    }
    // Both trigger files are consumed as the job ends; the temporary one is
    // deleted by the loop itself, the output marker written for alto jobs.
    EXPECT_EQ(test_support::read_file("output"), "Work Unit completed!\n");
}

// A pause that never returns while the client suspends the task; the
// client's abort comes a second into it. The pause is stopped, and the abort
// is acted on within two seconds of its arrival.
TEST_F(LoopRules, AnAbortDuringAHungPauseIsActedOnWithinTwoSeconds) {
    vm_.pause_runs_command = true;
    env_.add_hang("controlvm fake pause");
    client_.status().suspended = 1;
    const double abort_at = env_.now() + 1.0;
    env_.during_run([&](double now) {
        if (now >= abort_at) client_.status().abort_request = 1;
    });
    double ended_at = 0;
    d_.end = [&](const OUTCOME& o) {
        ended_at = env_.now();
        outcomes_.push_back(o);
        return true;
    };
    OUTCOME o = run(5);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(o.kind, OUTCOME::FINISH);
    EXPECT_EQ(o.status, 194);
    EXPECT_LE(ended_at - abort_at, 2.0);
    EXPECT_EQ(vm_.count("pause"), 1u);
    EXPECT_EQ(vm_.count("cleanup"), 1u);
    EXPECT_EQ(vm_.count("poweroff"), 0u);
}

// The quit with a saved state arrives while the client's pause hangs: the
// quit's own pause (no longer hung) precedes its snapshot and save. An abort
// that comes while the quit's pause hangs gives the abort's end instead.
TEST_F(LoopRules, AQuitDuringAHungPauseTakesItsNormalPathAndGivesWayToAnAbort) {
    for (bool abort_too : {false, true}) {
        SCOPED_TRACE(abort_too ? "abort during the quit's pause" : "quit");
        vm_.ops.clear();
        vm_.stay_online = true;
        vm_.set_state_for_test(VM_STATE::RUNNING);
        vm_.pause_runs_command = true;
        edit_job(vm_)->enable_vm_savestate_usage = true;
        outcomes_.clear();
        env_.clear_rules();
        client_.status() = KELPA_STATUS();
        client_.status().suspended = 1;
        // The client's pause hangs; so does the quit's when the abort follows.
        env_.add_hang("controlvm fake pause", abort_too ? 2 : 1);
        const double quit_at = env_.now() + 1.0;
        env_.during_run([&](double now) {
            if (now >= quit_at) client_.status().quit_request = 1;
            if (abort_too && now >= quit_at + 2.0) client_.status().abort_request = 1;
        });
        OUTCOME o = run(5);
        ASSERT_EQ(outcomes_.size(), 1u);
        if (abort_too) {
            EXPECT_EQ(o.kind, OUTCOME::FINISH);
            EXPECT_EQ(o.status, 194);
            EXPECT_EQ(vm_.count("create_snapshot"), 0u);
            EXPECT_EQ(vm_.count("cleanup"), 1u);
        } else {
            EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
            EXPECT_EQ(o.delay, 86400);
            EXPECT_EQ(vm_.count("pause"), 2u);
            EXPECT_EQ(vm_.count("create_snapshot"), 1u);
            EXPECT_EQ(vm_.count("stop"), 1u);
        }
    }
}

// A checkpoint whose pause was stopped for the client's quit is neither
// taken nor a failure: the next pass acts on the quit.
TEST_F(LoopRules, ACheckpointStoppedForTheClientIsNotAFailure) {
    recorder(d_).due = true;
    d_.state.elapsed_time = 1e6;
    vm_.snapshot_result = VBOX_COMMAND_ABANDONED;
    OUTCOME o = run(1);
    EXPECT_TRUE(o.carries_on());
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_EQ(vm_.count("poweroff"), 0u);
    EXPECT_FALSE(Contains(log_, "Checkpoint maintenance failed")) << log_;
}

// The guest creates its completion file empty and fills it three seconds
// later: the job ends with what it filled in, not with an empty result.
TEST_F(LoopRules, ACompletionFileIsReadOnlyOnceItHasSettled) {
    write_guest_file("completion", "");
    run(3);
    EXPECT_TRUE(outcomes_.empty());
    std::ofstream("shared/completion", std::ios::app) << "1\n1\nout of input\n";
    OUTCOME o = run(3);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(o.kind, OUTCOME::FINISH);
    EXPECT_EQ(o.status, 1);
    // The message as the client's finish file carries it: one line.
    EXPECT_EQ(o.text, "out of input");
    EXPECT_TRUE(o.notice);
    EXPECT_EQ(test_support::count_of(log_, "VM Completion File Detected."), 1);
}

TEST_F(LoopRules, SnapshotBeforeAnExitWritesTheCheckpointOnlyWhenItWasTaken) {
    client_.status().quit_request = 1;
    edit_job(vm_)->enable_vm_savestate_usage = true;
    d_.state.elapsed_time = 77;
    vm_.snapshot_result = -1;
    run(1);
    EXPECT_FALSE(test_support::file_exists("vbox_checkpoint.xml"));
    vm_.snapshot_result = 0;
    vm_.stay_online = true;
    run(1);
    EXPECT_TRUE(Contains(test_support::read_file("vbox_checkpoint.xml"), "<elapsed_time>77"));
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(outcomes_[1].kind, OUTCOME::TEMPORARY_EXIT);
}

// A temporary exit the runtime could not write leaves the job running: the
// pass goes on with its next step, here finding the VM gone after the quit's
// power-off, which ends the job through a finish.
TEST_F(LoopRules, ATemporaryExitThatCouldNotBeWrittenGoesOnWithTheNextStep) {
    temporary_exit_fails_ = true;
    client_.status().quit_request = 1;
    OUTCOME o = run(1);
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(outcomes_[0].kind, OUTCOME::TEMPORARY_EXIT);
    EXPECT_EQ(o.kind, OUTCOME::FINISH);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(Contains(log_, "Virtual machine exited."));
}

TEST_F(LoopRules, SuspensionStopsTheClockAndResumptionStartsIt) {
    edit_job(vm_)->enable_network = true;
    run(3);
    EXPECT_EQ(d_.state.elapsed_time, 3);
    client_.status().suspended = 1;
    client_.status().network_suspended = 1;
    size_t cpu_queries = vm_.count("get_vm_cpu_time");
    run(20);  // passes 4..23, one of them a tenth pass
    EXPECT_EQ(d_.state.elapsed_time, 3);
    EXPECT_EQ(vm_.count("pause"), 1u);  // paused once, then found paused
    EXPECT_EQ(vm_.count("get_vm_cpu_time"), cpu_queries);
    EXPECT_EQ(vm_.count("poll"), 23u);
    EXPECT_EQ(vm_.count("set_network_access(false)"), 1u);  // still followed
    client_.status().suspended = 0;
    run(1);
    EXPECT_EQ(vm_.count("resume"), 1u);
    EXPECT_EQ(d_.state.elapsed_time, 4);
    EXPECT_TRUE(outcomes_.empty());
    // The virtual clock ran on all the while: one second a pass.
    EXPECT_DOUBLE_EQ(env_.now() - test_support::TEST_ENV::kEpoch, 24);
}

// The VM pausing itself (VirtualBox paused it) stops the clock as well.
TEST_F(LoopRules, APausedVmStopsTheClockWithoutTheClient) {
    run(2);
    vm_.set_state_for_test(VM_STATE::PAUSED);
    vm_.resume_result = -1;  // the resume does not take
    run(5);
    EXPECT_EQ(d_.state.elapsed_time, 2);
    EXPECT_EQ(vm_.count("resume"), 5u);  // asked again every pass
}

TEST_F(LoopRules, FirstCheckpointWaitsForIntervalAndOffsetTheNextForTheIntervalOnly) {
    d_.state.checkpoint_interval = 600;
    d_.state.checkpoint_offset = 250;
    // The runtime reports a checkpoint due in every pass.
    client_.due = true;
    env_.on_sleep([this](double) { client_.due = true; });
    run(2100);  // elapsed times 0..2099
    ASSERT_EQ(vm_.snapshots.size(), 3u);
    EXPECT_EQ(vm_.snapshots[0], 850);
    EXPECT_EQ(vm_.snapshots[1], 1450);
    EXPECT_EQ(vm_.snapshots[2], 2050);
    EXPECT_EQ(d_.state.checkpoint_offset, 0);
    EXPECT_TRUE(outcomes_.empty());
}

TEST_F(LoopRules, ACheckpointIsTakenOnlyWhenTheRuntimeSaysOneIsDue) {
    d_.state.checkpoint_interval = 60;
    run(300);
    EXPECT_TRUE(vm_.snapshots.empty());
    client_.due = true;  // cleared by the checkpoint's report
    run(5);
    ASSERT_EQ(vm_.snapshots.size(), 1u);
    EXPECT_EQ(vm_.snapshots[0], 300);
    EXPECT_EQ(d_.state.checkpoint_elapsed_time, 300);
    EXPECT_FALSE(client_.due);
}

// The client opens a critical section when it says a checkpoint is due; the
// loop leaves it on every path, so that the section never outlives the pass
// (it used to grow by one in every pass that skipped a due checkpoint).
TEST_F(LoopRules, TheCheckpointsCriticalSectionIsLeftOnEveryPath) {
    struct Case {
        const char* name;
        double elapsed;  // at the first pass; the interval is 60
        int snapshot_result;
        bool quit_during;  // the client asks to quit while the section is open
        int passes;
        size_t snapshots;
        OUTCOME::KIND ends;  // CARRY_ON: still running
        int completions;     // checkpoint_completed calls
    } cases[] = {
        {"taken", 100, 0, false, 1, 1, OUTCOME::CARRY_ON, 1},
        {"failed", 100, -1, false, 1, 1, OUTCOME::TEMPORARY_EXIT, 0},
        {"skipped, interval not passed", 0, 0, false, 30, 0, OUTCOME::CARRY_ON, 0},
        // Taken, then the quit's own checkpoint before the exit.
        {"quit during it", 100, 0, true, 2, 2, OUTCOME::TEMPORARY_EXIT, 2},
        {"quit during a failed one", 100, -1, true, 1, 1, OUTCOME::TEMPORARY_EXIT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_.clear();
        outcomes_.clear();
        vm_.snapshots.clear();
        vm_.stay_online = true;
        vm_.set_state_for_test(VM_STATE::RUNNING);
        edit_job(vm_)->enable_vm_savestate_usage = true;
        vm_.snapshot_result = c.snapshot_result;
        d_.state.elapsed_time = c.elapsed;
        d_.state.checkpoint_elapsed_time = 0;
        d_.state.checkpoint_interval = 60;
        d_.state.checkpoint_offset = 0;
        client_.due = true;
        if (c.quit_during) {
            client_.on_checkpoint_due = [this] { client_.status().quit_request = 1; };
        }
        OUTCOME o = run(c.passes);
        EXPECT_EQ(o.kind, c.ends);
        EXPECT_EQ(vm_.snapshots.size(), c.snapshots);
        EXPECT_EQ(client_.count("checkpoint_completed"), c.completions);
        EXPECT_EQ(client_.critical_depth, 0);
        EXPECT_EQ(client_.most_critical_depth, 1);
        EXPECT_EQ(client_.unbalanced_ends, 0);
        ::unlink("vbox_checkpoint.xml");
    }
}

TEST_F(LoopRules, AutomaticCheckpointsDisabledFollowTheRuntimeAlone) {
    d_.state.checkpoint_interval = 600;
    d_.state.checkpoint_offset = 250;
    edit_job(vm_)->disable_automatic_checkpoints = true;
    run(10);
    client_.due = true;
    run(1);
    ASSERT_EQ(vm_.snapshots.size(), 1u);
    EXPECT_EQ(vm_.snapshots[0], 10);
    EXPECT_TRUE(Contains(test_support::read_file("vbox_checkpoint.xml"), "<elapsed_time>10"));
}

TEST_F(LoopRules, PreferencesAreAppliedInTheFirstUnsuspendedPassAndOnEveryChange) {
    APP_INIT_DATA aid;
    aid.checkpoint_period = 900;
    aid.global_prefs.cpu_usage_limit = 50;
    {
        FILE* f = fopen("init_data.xml", "w");
        ASSERT_NE(f, nullptr);
        write_init_data_file(f, aid);
        fclose(f);
    }
    edit_job(vm_)->minimum_checkpoint_interval = 300;
    d_.state.preferences_applied = false;
    // A restart after 7000 seconds: the first pass logs a status block, and
    // the preferences follow it in the same pass, as they always did.
    d_.state.elapsed_time = 7000;
    client_.status().suspended = 1;
    run(2);
    EXPECT_EQ(vm_.count("set_cpu_usage(50)"), 0u);  // not while suspended
    client_.status().suspended = 0;
    run(1);
    EXPECT_EQ(vm_.count("set_cpu_usage(50)"), 1u);
    EXPECT_EQ(d_.state.checkpoint_interval, 900);
    size_t report = log_.find("Status Report: Elapsed Time: '7000.000000'");
    size_t change = log_.find("Preference change detected");
    size_t interval = log_.find(
        "Setting checkpoint interval to 900 seconds. (Higher value of (Preference: 900 seconds) or "
        "(Vbox_job.xml: 300 seconds))");
    ASSERT_NE(report, std::string::npos);
    ASSERT_NE(change, std::string::npos);
    ASSERT_NE(interval, std::string::npos);
    EXPECT_LT(report, change);
    EXPECT_LT(change, interval);

    run(10);  // no change announced: nothing applied again
    EXPECT_EQ(vm_.count("set_cpu_usage(50)"), 1u);

    aid.checkpoint_period = 100;
    aid.global_prefs.cpu_usage_limit = 25;
    {
        FILE* f = fopen("init_data.xml", "w");
        ASSERT_NE(f, nullptr);
        write_init_data_file(f, aid);
        fclose(f);
    }
    client_.status().reread_init_data_file = 1;
    run(1);
    EXPECT_EQ(client_.status().reread_init_data_file, 0);
    EXPECT_EQ(vm_.count("set_cpu_usage(25)"), 1u);
    EXPECT_EQ(d_.state.checkpoint_interval, 300);  // raised to the job's minimum
}

TEST_F(LoopRules, NetworkSuspensionFollowsTheClientOnlyForNetworkedJobs) {
    client_.status().network_suspended = 1;
    run(3);
    EXPECT_EQ(vm_.count("set_network_access(false)"), 0u);
    edit_job(vm_)->enable_network = true;
    run(3);
    EXPECT_EQ(vm_.count("set_network_access(false)"), 1u);
    EXPECT_TRUE(vm_.is_network_suspended());
    client_.status().network_suspended = 0;
    run(3);
    EXPECT_EQ(vm_.count("set_network_access(true)"), 1u);
    EXPECT_FALSE(vm_.is_network_suspended());
}

TEST_F(LoopRules, TrafficIsPolledEvery600PassesWithADailyLimit) {
    edit_job(vm_)->enable_network = true;
    d_.aid.global_prefs.daily_xfer_limit_mb = 100;
    vm_.bytes_sent_total = 1000;
    vm_.bytes_received_total = 2000;
    run(599);
    EXPECT_EQ(vm_.count("get_network_bytes_sent"), 0u);
    run(1);
    EXPECT_EQ(vm_.count("get_network_bytes_sent"), 1u);
    EXPECT_EQ(vm_.count("get_network_bytes_received"), 1u);
    EXPECT_EQ(d_.state.bytes_sent, 1000);
    EXPECT_EQ(d_.state.bytes_received, 2000);
    EXPECT_FALSE(d_.state.traffic_changed);  // reported
    // A paused VM holds the countdown.
    vm_.set_state_for_test(VM_STATE::PAUSED);
    vm_.resume_result = -1;
    run(700);
    EXPECT_EQ(vm_.count("get_network_bytes_sent"), 1u);
    vm_.set_state_for_test(VM_STATE::RUNNING);
    run(600);
    EXPECT_EQ(vm_.count("get_network_bytes_sent"), 2u);
    // Without a daily limit the totals are never asked.
    d_.aid.global_prefs.daily_xfer_limit_mb = 0;
    run(1300);
    EXPECT_EQ(vm_.count("get_network_bytes_sent"), 2u);
}

TEST_F(LoopRules, APassIsPacedToOneSecond) {
    struct Case {
        double cost, wall_step, sleep, elapsed;
    } cases[] = {
        {0.3, 0, 0.7, 1},
        {2.5, 0, 0, 2.5},
        {90, 0, 1, 1},  // the host slept: the pass counts as an ordinary one
        // A step of the wall clock during the pass changes neither the
        // pacing nor the elapsed time.
        {0.3, -3600, 0.7, 1},
        {0.3, 86400, 0.7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cost);
        SCOPED_TRACE(c.wall_step);
        vm_.on_poll = [this, c] {
            env_.advance(c.cost);
            env_.step_wall(c.wall_step);
        };
        env_.clear_records();
        d_.state.elapsed_time = 0;
        run(1);
        if (c.sleep > 0) {
            // Slept out in short steps, each a look at the client's requests.
            EXPECT_NEAR(env_.slept(), c.sleep, 1e-6);  // the epoch costs precision
            for (double step : env_.sleeps()) EXPECT_LE(step, kWakeStepSeconds + 1e-9);
        } else {
            EXPECT_TRUE(env_.sleeps().empty());
        }
        EXPECT_NEAR(d_.state.elapsed_time, c.elapsed, 1e-6);
    }
}

// A request that comes while the pass sleeps out its second ends the sleep
// at the next tenth, and the next pass follows it; the cut pass counts for
// the time it took.
struct REQUEST_CASE {
    const char* name;
    bool suspended_before;
    void (*request)(KELPA_STATUS&);
    const char* op;  // what the next pass does of it
};

void PrintTo(const REQUEST_CASE& c, std::ostream* os) {
    *os << c.name;
}

class RequestDuringSleep : public LoopRules, public ::testing::WithParamInterface<REQUEST_CASE> {};

TEST_P(RequestDuringSleep, IsFollowedWithinATenth) {
    const REQUEST_CASE& c = GetParam();
    edit_job(vm_)->enable_network = true;
    client_.status().suspended = c.suspended_before;
    ASSERT_TRUE(run(1).carries_on()) << log_;  // follows what the client asked so far
    vm_.ops.clear();
    env_.clear_records();
    d_.state.elapsed_time = 0;
    const double start = env_.now();
    bool asked = false;
    env_.on_sleep([&](double now) {
        if (!asked && now - start >= 0.35) {
            asked = true;
            c.request(client_.status());
        }
    });
    ASSERT_TRUE(run(1).carries_on()) << log_;
    env_.on_sleep(nullptr);
    ASSERT_TRUE(asked);
    EXPECT_LE(env_.now() - start, 0.35 + kWakeStepSeconds + 1e-6);
    if (!c.suspended_before) {
        EXPECT_LT(d_.state.elapsed_time, 0.5);
    }
    EXPECT_EQ(vm_.count(c.op), 0u);
    run(1);
    EXPECT_EQ(vm_.count(c.op), 1u) << ::testing::PrintToString(vm_.ops);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestDuringSleep,
    ::testing::Values(
        REQUEST_CASE{"suspend", false, [](KELPA_STATUS& s) { s.suspended = 1; }, "pause"},
        REQUEST_CASE{"resume", true, [](KELPA_STATUS& s) { s.suspended = 0; }, "resume"},
        REQUEST_CASE{"quit", false, [](KELPA_STATUS& s) { s.quit_request = 1; }, "poweroff"},
        REQUEST_CASE{"abort", false, [](KELPA_STATUS& s) { s.abort_request = 1; }, "cleanup"},
        REQUEST_CASE{"network_off", false, [](KELPA_STATUS& s) { s.network_suspended = 1; },
                     "set_network_access(false)"}),
    [](const ::testing::TestParamInfo<REQUEST_CASE>& info) {
        return std::string(info.param.name);
    });

// A trigger file that appears while the pass sleeps ends the sleep too; one
// already there (settling, or in a folder of its own) does not wake it again.
TEST_F(LoopRules, ATriggerFileAppearingDuringThePassesSleepEndsIt) {
    ASSERT_TRUE(run(1).carries_on()) << log_;
    const double start = env_.now();
    bool written = false;
    env_.on_sleep([&](double now) {
        if (!written && now - start >= 0.35) {
            written = true;
            write_guest_file("completion", "0\n");
        }
    });
    ASSERT_TRUE(run(1).carries_on()) << log_;
    ASSERT_TRUE(written);
    EXPECT_LE(env_.now() - start, 0.35 + kWakeStepSeconds + 1e-6);
    // The next pass sees it, looks again moments later and acts on it.
    OUTCOME o = run(1);
    env_.on_sleep(nullptr);
    EXPECT_FALSE(o.carries_on());
    EXPECT_LE(env_.now() - start, 1.0) << log_;
}

// Other files coming and going in the shared folder let a pass sleep out its
// second, as does a trigger name whose folder was already there.
TEST_F(LoopRules, OtherChangesInTheSharedFolderDoNotEndThePassesSleep) {
    edit_job(vm_)->temporary_exit_trigger_file = "sub/temporary";
    ASSERT_EQ(mkdir("shared/sub", 0700), 0);
    ASSERT_TRUE(run(1).carries_on()) << log_;
    const double start = env_.now();
    env_.on_sleep([&](double now) {
        if (now - start >= 0.35) {
            write_guest_file("other", "x");
            write_guest_file("sub/temporary", "");
        }
    });
    ASSERT_TRUE(run(1).carries_on()) << log_;
    env_.on_sleep(nullptr);
    EXPECT_NEAR(env_.now() - start, 1.0, 1e-6);
}

TEST_F(LoopRules, CpuTimeIsRefreshedEveryTenthPass) {
    d_.state.restored_cpu_time = 100;
    vm_.vm_cpu_time = 5;
    run(9);
    EXPECT_EQ(vm_.count("get_vm_cpu_time"), 0u);
    // Still 0 and not the restored 100: the restored time is added when the VM is asked, giving
    // 100 + 5 = 105 in the tenth pass.
    EXPECT_EQ(d_.state.cpu_time, 0);
    run(1);
    EXPECT_EQ(vm_.count("get_vm_cpu_time"), 1u);
    EXPECT_EQ(d_.state.cpu_time, 105);
}

// Before the job leaves, trickles the guest wrote since the last tenth pass
// are sent, and the client gets a bounded time to take them.
TEST_F(LoopRules, LeavingWaitsBoundedForTheClientToTakeTheLastTrickles) {
    struct Case {
        double client_takes_every;  // seconds; 0 = never
        double waited;
        bool left;
    } cases[] = {{3, 6, false}, {0, 10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client_takes_every);
        DRIVER d;
        FAKE_VM vm(env_, d.aid);
        vm.stay_online = true;
        vm.set_state_for_test(VM_STATE::RUNNING);
        edit_job(vm)->completion_trigger_file = "completion";
        edit_job(vm)->trickle_trigger_files = {"trickle_a"};
        d.vm = &vm;
        d.env = &env_;
        d.client = &client_;
        d.end = d_.end;
        d.state.preferences_applied = true;
        // The client still holds an earlier trickle.
        ASSERT_TRUE(test_support::write_file("trickle_up.xml", "<variety>x</variety>\n"));
        write_guest_file("trickle_a", "<a/>");
        outcomes_.clear();
        test_support::capture_stderr([&] { supervision_pass(d); });
        ASSERT_TRUE(outcomes_.empty());
        // The pass that first sees the completion file looks at it again
        // kTriggerRelookSeconds later, finds it settled and ends the job.
        write_guest_file("completion", "0\n");
        double start = env_.now() + 0.4;
        double taken = start;
        env_.on_sleep([&](double now) {
            if (c.client_takes_every > 0 && now - taken >= c.client_takes_every) {
                ::unlink("trickle_up.xml");
                taken = now;
            }
        });
        std::string log = test_support::capture_stderr([&] { supervision_pass(d); });
        env_.on_sleep(nullptr);
        EXPECT_NEAR(env_.now() - start, c.waited, 1e-6);
        EXPECT_EQ(test_support::file_exists("shared/trickle_a"), c.left);
        bool logged = log.find(
                          "WARNING: Trickle trickle_a was not sent; it was left in the shared "
                          "folder.") != std::string::npos;
        EXPECT_EQ(logged, c.left) << log;
        ASSERT_FALSE(outcomes_.empty());
        EXPECT_EQ(outcomes_.back().kind, OUTCOME::FINISH);
        ::unlink("trickle_up.xml");
        ::unlink("shared/trickle_a");
        ::unlink("shared/completion");
    }
}

}  // namespace
