#include "driver/supervision_loop.h"

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "driver/completion.h"
#include "driver/driver.h"
#include "driver/guest_exchange.h"
#include "driver/guest_files.h"
#include "driver/host_check.h"
#include "driver/preferences.h"
#include "lib/filesys.h"
#include "lib/own_file.h"
#include "lib/wrapper_log.h"
#include "runtime/client.h"
#include "vm/vbox_base.h"
#include "vm/vbox_codes.h"

namespace {

// One day in seconds, the delay before a job that could not go on is tried again.
const int kRetryDelay = 86400;
const int kAbortStatus = 194;
const int kGuestOutOfMemoryStatus = 205;
const double kStatusReportPeriod = 6000;
const unsigned kVmLogTail = 8192;
// Counted in passes, not seconds: with passes of about a second this is roughly ten minutes, and
// longer when passes are slow.
const double kTrafficPollPasses = 600;
const char* const kUnmanageable = "VM job unmanageable, restarting later.";

// Which of the client's requests the pass acts on. A command that may be
// abandoned (vm/vbox_runner.h) is stopped when the client asks for what the
// pass is not yet doing: to quit or abort (or it stopped answering) while
// the pass does something else, to abort while the pass follows a quit.
enum class ACTING { ON_NOTHING, ON_QUIT, ON_ABORT };

// Installs, for one pass, the runner's interruption check that reads the
// client's requests; removed when the pass ends.
class INTERRUPTION_SCOPE {
  public:
    explicit INTERRUPTION_SCOPE(DRIVER& d) : d_(d) {
        d_.vm->runner().set_interruption_check([this] { return asks_to_stop(); });
    }
    ~INTERRUPTION_SCOPE() { d_.vm->runner().set_interruption_check(nullptr); }
    INTERRUPTION_SCOPE(const INTERRUPTION_SCOPE&) = delete;
    INTERRUPTION_SCOPE& operator=(const INTERRUPTION_SCOPE&) = delete;

    void acting(ACTING on) { acting_ = on; }

  private:
    bool asks_to_stop() const {
        const KELPA_STATUS& status = d_.client->status();
        switch (acting_) {
            case ACTING::ON_NOTHING:
                return status.abort_request || status.quit_request || status.no_heartbeat;
            case ACTING::ON_QUIT:
                return status.abort_request != 0;
            case ACTING::ON_ABORT:
                return false;
        }
        return false;
    }

    DRIVER& d_;
    ACTING acting_ = ACTING::ON_NOTHING;
};

// Snapshot, checkpoint file and the client's report, in a critical section
// of its own; the snapshot's failure only skips the checkpoint.
void checkpoint_before_exit(DRIVER& d) {
    CHECKPOINT_SECTION section = CHECKPOINT_SECTION::enter(*d.client);
    if (d.vm->create_snapshot(d.state.elapsed_time) == 0) {
        write_checkpoint(d);
        section.completed();
    }
}

OUTCOME lose_communication(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    wrapper_log(
        "ERROR: Vmpilot lost communication with VirtualBox, rescheduling task for a later time.");
    vm.reset_vm_priority();
    vm.poweroff();
    log_advice(ADVICE::NO_SERVICE);
    return OUTCOME::temporary_exit(kRetryDelay, kUnmanageable, false);
}

// A poll stopped for a request of the client is not a lost VirtualBox: the
// steps that follow act on the request.
OUTCOME check_communication(DRIVER& d) {
    int rc = d.vm->poll(true);
    if (rc == 0 || rc == VBOX_COMMAND_ABANDONED) return OUTCOME::carry_on();
    return lose_communication(d);
}

OUTCOME handle_client_abort(DRIVER& d, INTERRUPTION_SCOPE& scope);

OUTCOME handle_client_quit(DRIVER& d, INTERRUPTION_SCOPE& scope) {
    VBOX_BASE& vm = *d.vm;
    scope.acting(ACTING::ON_QUIT);
    vm.reset_vm_priority();
    if (vm.job().enable_vm_savestate_usage) {
        // Paused from the snapshot to the save, the guest is at the same
        // point in both: the restart, which restores the snapshot, neither
        // repeats nor skips what it did in between. A pause stopped for the
        // client's abort gives way to the abort.
        if (!vm.is_suspended() && vm.pause() == VBOX_COMMAND_ABANDONED) {
            return handle_client_abort(d, scope);
        }
        checkpoint_before_exit(d);
        vm.stop();
    } else {
        vm.poweroff();
    }
    exchange_before_leaving(d);
    return OUTCOME::temporary_exit(kRetryDelay, nullptr, false);
}

OUTCOME handle_client_abort(DRIVER& d, INTERRUPTION_SCOPE& scope) {
    VBOX_BASE& vm = *d.vm;
    scope.acting(ACTING::ON_ABORT);
    vm.reset_vm_priority();
    vm.cleanup();
    vm.dump_hypervisor_logs(true);
    return OUTCOME::finish(kAbortStatus);
}

OUTCOME handle_temporary_exit_trigger(DRIVER& d, const std::string& text) {
    VBOX_BASE& vm = *d.vm;
    wrapper_log("VM Temporary Exit File Detected.");
    // What the guest wrote: the delay (a day unless it says otherwise),
    // whether the volunteer is to see the reason, and the reason.
    int delay = kDefaultTemporaryExitDelay;
    bool is_notice = false;
    std::string message;
    parse_trigger_text(text, false, delay, is_notice, message,
                       guest_path(vm.job().temporary_exit_trigger_file));
    if (!message.empty()) {
        wrapper_log("VM Temporary Exit Message: %s.", guest_message_for_log(message).c_str());
    }
    delete_guest_file(vm.job().temporary_exit_trigger_file);
    vm.reset_vm_priority();
    checkpoint_before_exit(d);
    vm.poweroff();
    exchange_before_leaving(d);
    if (is_notice) {
        return OUTCOME::temporary_exit(delay, guest_message_for_client(message).c_str(), true);
    }
    return OUTCOME::temporary_exit(delay, nullptr, false);
}

OUTCOME handle_vm_offline(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    // poll refreshes the log tail only while the VM is online, so the lines
    // written as it went down would otherwise never be seen.
    vm.read_vm_log_tail(kVmLogTail);
    if (vm.log_shows_host_out_of_memory()) {
        wrapper_log("NOTE: VirtualBox has failed to allocate enough memory to continue.");
        wrapper_log(
            "  This might be a temporary problem and so this job will be rescheduled for another "
            "time.");
        vm.reset_vm_priority();
        vm.poweroff();
        log_advice(ADVICE::HOST_MEMORY);
        return OUTCOME::temporary_exit(
            kRetryDelay, "VM Hypervisor was unable to allocate enough memory.", false);
    }
    // cleanup's power-off polls the VM again, which clears the flag of a VM
    // that crashed; the verdict is about the state the loop found.
    bool crashed = vm.is_crashed();
    vm.cleanup();
    if (crashed || vm.job().job_duration > d.state.elapsed_time) {
        wrapper_log("VM Premature Shutdown Detected.");
        vm.dump_hypervisor_logs(true);
        // The VM process is VirtualBox's child, not this program's, and
        // VirtualBox records no exit code of it: the code is unknown.
        return OUTCOME::finish(kAbortStatus);
    }
    wrapper_log("Virtual machine exited.");
    vm.dump_hypervisor_logs(false);
    return OUTCOME::finish(0);
}

OUTCOME handle_guest_out_of_memory(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    wrapper_log("ERROR: VM reports there is not enough memory to finish the task.");
    vm.reset_vm_priority();
    vm.dump_hypervisor_logs(true);
    // cleanup powers the VM off first and then removes it, so that the
    // finished task does not leave its machine registered.
    vm.cleanup();
    return OUTCOME::finish(kGuestOutOfMemoryStatus);
}

// A pause or resume that passed its deadline leaves the VM's state in doubt.
OUTCOME follow_client_suspension(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    if (vm.is_suspended()) return OUTCOME::carry_on();
    int rc = vm.pause();
    if (rc == VBOX_COMMAND_TIMED_OUT) return lose_communication(d);
    if (rc != VBOX_E_INVALID_OBJECT_STATE) return OUTCOME::carry_on();
    wrapper_log("ERROR: VM task failed to pause, rescheduling task for a later time.");
    vm.poweroff();
    return OUTCOME::temporary_exit(kRetryDelay, kUnmanageable, false);
}

OUTCOME resume_if_paused(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    if (!vm.is_suspended()) return OUTCOME::carry_on();
    int rc = vm.resume();
    if (rc == VBOX_COMMAND_TIMED_OUT) return lose_communication(d);
    if (rc != VBOX_E_INVALID_OBJECT_STATE) return OUTCOME::carry_on();
    wrapper_log("ERROR: VM task failed to resume, rescheduling task for a later time.");
    vm.poweroff();
    return OUTCOME::temporary_exit(kRetryDelay, kUnmanageable, false);
}

void update_fraction_done(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    WRAPPER_STATE& s = d.state;
    if (vm.job().job_duration != 0) {
        s.fraction_done = s.elapsed_time / vm.job().job_duration;
    } else if (!vm.job().fraction_done_filename.empty()) {
        double fraction = 0;
        s.fraction_done =
            read_progress_file(vm.job().fraction_done_filename, fraction) ? fraction : 0.001;
    }
    if (s.fraction_done > 1) s.fraction_done = 1;
}

void log_status_report(DRIVER& d) {
    WRAPPER_STATE& s = d.state;
    if (s.elapsed_time - s.status_report_time < kStatusReportPeriod) return;
    s.status_report_time = s.elapsed_time;
    if (d.vm->job().job_duration) {
        wrapper_log("Status Report: Job Duration: '%f'", d.vm->job().job_duration);
    }
    if (s.elapsed_time) wrapper_log("Status Report: Elapsed Time: '%f'", s.elapsed_time);
    wrapper_log("Status Report: CPU Time: '%f'", s.cpu_time);
    if (d.aid.global_prefs.daily_xfer_limit_mb) {
        wrapper_log("Status Report: Network Bytes Sent (Total): '%f'", s.bytes_sent);
        wrapper_log("Status Report: Network Bytes Received (Total): '%f'", s.bytes_received);
    }
    d.vm->report_vm_state();
}

// The critical section the client opens when a checkpoint is due is left on
// every way out: completed when the checkpoint is taken, else when the
// section's scope ends (interval not yet passed, snapshot failed).
OUTCOME take_checkpoint_when_due(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    WRAPPER_STATE& s = d.state;
    CHECKPOINT_SECTION section = CHECKPOINT_SECTION::when_due(*d.client);
    if (!section) return OUTCOME::carry_on();
    bool interval_passed =
        s.elapsed_time >= s.checkpoint_elapsed_time + s.checkpoint_interval + s.checkpoint_offset;
    if (!interval_passed && !vm.job().disable_automatic_checkpoints) return OUTCOME::carry_on();
    if (s.checkpoint_offset > 0) s.checkpoint_offset = 0;
    int retval = vm.create_snapshot(s.elapsed_time);
    // Stopped before the snapshot for the client's quit or abort, which the
    // next pass acts on; the section is left without a checkpoint.
    if (retval == VBOX_COMMAND_ABANDONED) return OUTCOME::carry_on();
    if (retval) {
        wrapper_log(
            "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
            retval);
        vm.poweroff();
        return OUTCOME::temporary_exit(kRetryDelay, kUnmanageable, false);
    }
    write_checkpoint(d);
    s.checkpoint_elapsed_time = s.elapsed_time;
    s.checkpoint_cpu_time = s.cpu_time;
    section.completed();
    return OUTCOME::carry_on();
}

// The client's preferences decide the VM's caps and the checkpoint interval.
// The loop applies them in its first pass that the client does not suspend
// (the start-up leaves them to it: nothing before needs them) and again on
// every change the client announces.
void apply_client_preferences(DRIVER& d) {
    KELPA_STATUS& status = d.client->status();
    if (d.state.preferences_applied && !status.reread_init_data_file) return;
    status.reread_init_data_file = 0;
    d.state.preferences_applied = true;
    wrapper_log("Preference change detected");
    d.client->reread_init_data(d.aid);
    apply_preferences(*d.vm, d.aid, d.state);
}

OUTCOME finish_when_duration_reached(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    if (vm.job().job_duration == 0 || d.state.elapsed_time <= vm.job().job_duration) {
        return OUTCOME::carry_on();
    }
    vm.cleanup();
    if (vm.job().enable_alto_dataformat) {
        std::unique_ptr<FILE, int (*)(FILE*)> output(fopen_own_file("output", "w"), fclose);
        if (output) fputs("Work Unit completed!\n", output.get());
    }
    exchange_before_leaving(d);
    return OUTCOME::finish(0);
}

// Steps that run only while the client has not suspended the task. Returns
// the outcome that ended the job, or carry-on.
OUTCOME run_unsuspended_steps(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    WRAPPER_STATE& s = d.state;
    OUTCOME o = resume_if_paused(d);
    if (ended(d, o)) return o;
    if (s.iteration % 10 == 0) {
        s.cpu_time = s.restored_cpu_time + vm.get_vm_cpu_time();
        process_trickle_files(d);
        process_intermediate_uploads(d);
    }
    update_fraction_done(d);
    d.client->report_app_status(s.cpu_time, s.checkpoint_cpu_time, s.fraction_done);
    log_status_report(d);
    if (ended(d, o = take_checkpoint_when_due(d))) return o;
    if (d.options.trickle_interval != 0) send_elapsed_time_trickle(d);
    apply_client_preferences(d);
    if (ended(d, o = finish_when_duration_reached(d))) return o;
    return OUTCOME::carry_on();
}

void follow_network_suspension(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    if (!vm.job().enable_network) return;
    bool client_suspended = d.client->status().network_suspended != 0;
    if (client_suspended && !vm.is_network_suspended()) {
        vm.set_network_access(false);
    } else if (!client_suspended && vm.is_network_suspended()) {
        vm.set_network_access(true);
    }
}

void poll_traffic(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    WRAPPER_STATE& s = d.state;
    if (!d.aid.global_prefs.daily_xfer_limit_mb || !vm.job().enable_network || vm.is_suspended())
        return;
    s.traffic_poll_countdown -= 1;
    if (s.traffic_poll_countdown > 0) return;
    s.traffic_poll_countdown = kTrafficPollPasses;
    double bytes = 0;
    if (vm.get_network_bytes_sent(bytes) == 0 && bytes != s.bytes_sent) {
        s.bytes_sent = bytes;
        s.traffic_changed = true;
    }
    if (vm.get_network_bytes_received(bytes) == 0 && bytes != s.bytes_received) {
        s.bytes_received = bytes;
        s.traffic_changed = true;
    }
}

void report_traffic(DRIVER& d) {
    WRAPPER_STATE& s = d.state;
    if (!s.traffic_changed) return;
    int retval = d.client->report_app_status_aux(s.cpu_time, s.checkpoint_cpu_time, s.fraction_done,
                                                 d.vm->vm_pid(), s.bytes_sent, s.bytes_received);
    if (retval == 0) s.traffic_changed = false;
}

// A trigger file seen for the first time gets its second look within the
// same pass, kTriggerRelookSeconds later, rather than a pass later: a file
// the guest has finished is acted on well within a pass and a half. The
// extra look is not counted towards kTriggerSettleLooks, which stay one a pass.
const double kTriggerRelookSeconds = 0.4;

TRIGGER_LOOK look_at_trigger_now(DRIVER& d, TRIGGER_WATCH& watch, const std::string& name,
                                 std::string& text) {
    TRIGGER_LOOK look = look_at_listed_trigger(d.guest_listing, watch, name, text);
    if (look != TRIGGER_LOOK::SETTLING || watch.looks != 1) return look;
    d.env->sleep(kTriggerRelookSeconds);
    look = look_at_trigger(watch, name, text);
    if (look == TRIGGER_LOOK::SETTLING) watch.looks--;
    return look;
}

}  // namespace

// A pass of 0.3 seconds sleeps 0.7 and counts as 1; one of 2.5 seconds has a negative sleep time,
// which means no sleep, and counts as 2.5. Durations below 0 or above 60 are taken as a jump of
// the clock and treated as 0, so they count as a single second.
PASS_PACING pace_pass(double duration) {
    if (duration < 0 || duration > 60) duration = 0;
    PASS_PACING pacing;
    pacing.sleep_time = 1 - duration;
    pacing.elapsed_increment = pacing.sleep_time > 0 ? 1 : duration;
    return pacing;
}

OUTCOME run_pass_steps(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    WRAPPER_STATE& s = d.state;
    KELPA_STATUS& status = d.client->status();
    OUTCOME o;
    INTERRUPTION_SCOPE scope(d);

    s.iteration++;
    if (ended(d, o = check_communication(d))) return o;
    if (vm.job().enable_graphics_support) {
        d.client->write_graphics_status(s.cpu_time, s.elapsed_time, s.fraction_done);
    }
    if ((status.no_heartbeat || status.quit_request) &&
        ended(d, o = handle_client_quit(d, scope))) {
        return o;
    }
    if (status.abort_request && ended(d, o = handle_client_abort(d, scope))) return o;
    scope.acting(ACTING::ON_NOTHING);
    // A trigger file is read once it has stopped changing between two looks.
    // One directory read tells which are there at all.
    d.guest_listing.refresh();
    std::string trigger_text;
    if (look_at_trigger_now(d, d.completion_watch, vm.job().completion_trigger_file,
                            trigger_text) == TRIGGER_LOOK::READY) {
        o = handle_completion_trigger(d, true, trigger_text);
        exchange_before_leaving(d);
        if (ended(d, o)) return o;
    }
    if (look_at_trigger_now(d, d.temporary_exit_watch, vm.job().temporary_exit_trigger_file,
                            trigger_text) == TRIGGER_LOOK::READY &&
        ended(d, o = handle_temporary_exit_trigger(d, trigger_text))) {
        return o;
    }
    if (!vm.is_online()) {
        if (ended(d, o = handle_vm_offline(d))) return o;
    } else if (vm.log_shows_guest_out_of_memory()) {
        if (ended(d, o = handle_guest_out_of_memory(d))) return o;
    }

    if (status.suspended) {
        if (ended(d, o = follow_client_suspension(d))) return o;
    } else {
        // Returns an outcome only when it has already ended the job.
        o = run_unsuspended_steps(d);
        if (!o.carries_on()) return o;
    }
    follow_network_suspension(d);
    poll_traffic(d);
    report_traffic(d);
    return OUTCOME::carry_on();
}

namespace {

// What the client asks of the task: suspended, network suspended, quit,
// abort, heartbeat lost. The loop follows a change of any of it in its next
// pass.
using CLIENT_REQUESTS = std::array<bool, 5>;

CLIENT_REQUESTS client_requests(const KELPA_STATUS& s) {
    return {s.suspended != 0, s.network_suspended != 0, s.quit_request != 0, s.abort_request != 0,
            s.no_heartbeat != 0};
}

// Whether the shared folder may hold a trigger file, by its listing.
bool trigger_may_be_there(DRIVER& d) {
    const VBOX_JOB& job = d.vm->job();
    return (!job.completion_trigger_file.empty() &&
            d.guest_listing.may_hold(job.completion_trigger_file)) ||
           (!job.temporary_exit_trigger_file.empty() &&
            d.guest_listing.may_hold(job.temporary_exit_trigger_file));
}

// Sleeps out the rest of a pass, woken early by what the next pass would act
// on at once: a change of the client's requests, or a trigger file that has
// appeared in the shared folder (one status call on the folder a look).
// The looks come with the runtime's timer, ten a second.
bool wait_out_rest_of_pass(DRIVER& d, double seconds) {
    const CLIENT_REQUESTS followed = client_requests(d.client->status());
    const bool watch_triggers = !trigger_may_be_there(d);
    return d.env->sleep_until_woken(seconds, [&] {
        if (client_requests(d.client->status()) != followed) return true;
        return watch_triggers && d.guest_listing.refresh() && trigger_may_be_there(d);
    });
}

}  // namespace

OUTCOME supervision_pass(DRIVER& d) {
    Env& env = *d.env;
    double pass_start = env.now();
    OUTCOME o = run_pass_steps(d);
    if (!o.carries_on()) return o;
    PASS_PACING pacing = pace_pass(env.now() - pass_start);
    if (pacing.sleep_time > 0 && wait_out_rest_of_pass(d, pacing.sleep_time)) {
        // Cut short: the pass counts for the time it took.
        double took = env.now() - pass_start;
        pacing.elapsed_increment = took > 0 && took < 1 ? took : pacing.elapsed_increment;
    }
    if (!d.client->status().suspended && !d.vm->is_suspended()) {
        d.state.elapsed_time += pacing.elapsed_increment;
    }
    return OUTCOME::carry_on();
}

OUTCOME run_supervision_loop(DRIVER& d) {
    for (;;) {
        OUTCOME o = supervision_pass(d);
        if (!o.carries_on()) return o;
    }
}
