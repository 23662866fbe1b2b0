// Starting, stopping, pausing and resuming the VM, and polling its state.
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "lib/util.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_codes.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

namespace {

constexpr int kStartWaits = 46;
constexpr double kStopDeadlineSeconds = 300;
// Between two state queries while a power-off or save state completes.
constexpr double kStopPollSeconds = 0.5;

// The states in which nothing happens to the VM unless VirtualBox logs it,
// its process ends, or a command changes it; in every other state (starting,
// saving, restoring, gone, ...) each poll asks VirtualBox.
bool steady_state(const std::string& state) {
    return state == "running" || state == "paused";
}

// Whether process pid runs this VM: VirtualBox starts the VM process with
// the machine's name as an argument ("--comment <name>"); a process started
// with the machine's settings file names it by that file. A process id read
// earlier may since have gone to another process.
bool runs_vm(int pid, const std::string& vm_name) {
    std::vector<std::string> args;
    if (vm_name.empty() || !process_command_line(pid, args)) return false;
    const std::string settings = "/" + vm_name + ".vbox";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == vm_name) return true;
        if (a.size() > settings.size() &&
            a.compare(a.size() - settings.size(), settings.size(), settings) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int VBOX_VM::poll(bool log_state) {
    bool process_gone = vm_pid_valid_ && vm_pid_ != 0 && !state_watch_.process_alive(vm_pid_);
    if (process_gone) {
        wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");
    }

    // The slot's log copy is brought up to date once a poll; its new lines
    // tell the watch of state changes. A log that did not change costs two
    // status calls, and nothing is read again from the copy.
    LOG_GROWTH growth = refresh_vm_log_copy();
    if (growth.rewritten) {
        state_watch_.log_rewritten();
    } else {
        state_watch_.add_log_text(growth.appended);
    }

    int result = 0;
    bool was_online = is_online();
    // A state that a query without logging read has not been logged yet.
    bool may_skip = log_state && !query_state_every_poll && steady_state(polled_vm_state) &&
                    polled_vm_state == last_vm_state;
    if (!may_skip || state_watch_.query_due(env().now(), process_gone)) {
        result = query_state(log_state);
    }

    // vm_log_ follows the copy's tail while the VM is online; the guest's
    // new lines can only be in a copy that changed.
    if (growth.changed()) vm_log_stale_ = true;
    if (is_online() && vm_log_stale_) {
        read_vm_log_copy(vm_log_, true, 8192);
        vm_log_stale_ = false;
    }
    if (was_online && !is_online()) {
        dump_final_guest_log_entries();
    } else if (growth.changed()) {
        echo_guest_log_copy();
    }
    return result;
}

int VBOX_VM::query_state(bool log_state) {
    int result = ERR_EXEC;
    std::string command = "showvminfo " + shell_quote(vm_identifier_) + " --machinereadable ";
    std::string output;
    int rc = runner().popen(
        command, output, VBM_OPTIONS("VM state").query().report(false).retry(false).trace(false));
    std::string state;
    if (rc == 0 && parse_vm_state(output, state)) {
        polled_vm_state = state;
        VM_STATE_FLAGS flags;
        bool known = vm_state_flags(state, flags);
        change_state(VM_EVENT::OBSERVED, vm_state_of(flags));
        if (!known && log_state) {
            wrapper_log("VM is no longer is a running state. It is in '%s'.", state.c_str());
        }
        if (log_state && state != last_vm_state) {
            wrapper_log("VM state change detected. (old = '%s', new = '%s')", last_vm_state.c_str(),
                        state.c_str());
            last_vm_state = state;
        }
        result = 0;
    } else if (rc == VBOX_COMMAND_ABANDONED) {
        // Stopped for the client: not a VirtualBox that stopped answering.
        result = rc;
    }
    state_watch_.query_done(env().now(), result == 0);
    return result;
}

int VBOX_VM::start() {
    const APP_INIT_DATA& aid = init_data();
    wrapper_log("Starting VM. (%s, slot#%d)", vm_identifier_.c_str(), aid.slot);

    state_watch_.expect_change();
    state_watch_.set_phase(vbox_watch::quiet_phase(vm_name_));
    std::string command = "startvm " + shell_quote(vm_identifier_);
    if (headless_) command += " --type headless";
    std::string output;
    int rc = runner().popen(command, output, VBM_OPTIONS("start VM").power().retry(false));
    if (rc) {
        wrapper_log("VM failed to start.");
        return rc;
    }

    // A process id left from an earlier VM process must not end the wait.
    vm_pid_ = 0;
    vm_pid_valid_ = false;
    for (int attempt = 0; attempt < kStartWaits; ++attempt) {
        env().sleep(1.0);
        get_vm_process_id();
        if (vm_pid_ != 0) break;
    }
    if (vm_pid_ == 0) {
        wrapper_log("VM failed to start.");
        return ERR_TIMEOUT;
    }
    wrapper_log("Successfully started VM. (PID = '%d')", vm_pid_);
    vm_pid_valid_ = true;
    return 0;
}

int VBOX_VM::stop() {
    return stop_or_poweroff(true);
}

int VBOX_VM::poweroff() {
    return stop_or_poweroff(false);
}

int VBOX_VM::stop_or_poweroff(bool save_state) {
    wrapper_log(save_state ? "Stopping VM." : "Powering off VM.");

    // The flag may be stale (a start that gave up waiting for the process
    // id, a VM found running): ask VirtualBox before deciding that there is
    // nothing to do.
    if (!is_online()) poll(false);
    // A VM stopped by a guru meditation is not running, yet its process
    // lives on and holds the machine's session until it is powered off;
    // without the power-off it could not be unregistered either.
    bool stuck = polled_vm_state == "gurumeditation";
    if (!is_online() && !stuck) return 0;

    state_watch_.expect_change();
    std::string command =
        "controlvm " + shell_quote(vm_identifier_) + (save_state ? " savestate" : " poweroff");
    std::string output;
    int rc = runner().popen(command, output,
                            VBM_OPTIONS(save_state ? "stop VM" : "poweroff VM")
                                .kind_of(save_state ? VBM_KIND::SNAPSHOT : VBM_KIND::POWER)
                                .retry(false));
    if (rc == 0) {
        double deadline = env().now() + kStopDeadlineSeconds;
        do {
            poll(false);
            if (!is_online() && !is_saving() && polled_vm_state != "gurumeditation") break;
            env().sleep(kStopPollSeconds);
        } while (env().now() <= deadline);
    }

    if (!is_online() && polled_vm_state != "gurumeditation") {
        wrapper_log("Successfully stopped VM.");
        return 0;
    }
    wrapper_log(save_state ? "VM did not stop when requested."
                           : "VM did not power off when requested.");
    return kill_vm_process();
}

int VBOX_VM::kill_vm_process() {
    // Signalling process id 0 would reach this program's own process group.
    if (vm_pid_ == 0) get_vm_process_id();
    int rc = ERR_KILL;
    if (vm_pid_ > 0 && runs_vm(vm_pid_, vm_name_)) {
        rc = kill_process(vm_pid_);
    } else if (vm_pid_ > 0) {
        wrapper_log(
            "NOTE: Process %d is not a VM process of %s (its command line does not name "
            "the VM); it is not killed.",
            vm_pid_, vm_name_.c_str());
    }
    wrapper_log(rc ? "VM was NOT successfully terminated." : "VM was successfully terminated.");
    return rc;
}

int VBOX_VM::pause() {
    reset_vm_priority();
    state_watch_.expect_change();
    std::string command = "controlvm " + shell_quote(vm_identifier_) + " pause";
    std::string output;
    int rc = runner().popen(command, output, VBM_OPTIONS("pause VM").control());
    if (rc == 0 && !reports_not_running(output)) change_state(VM_EVENT::PAUSE_DONE);
    return rc;
}

int VBOX_VM::resume() {
    lower_vm_priority();
    state_watch_.expect_change();
    std::string command = "controlvm " + shell_quote(vm_identifier_) + " resume";
    std::string output;
    int rc = runner().popen(command, output, VBM_OPTIONS("resume VM").control());
    if (rc == 0) change_state(VM_EVENT::RESUME_DONE);
    return rc;
}

}  // namespace vboxmanage
