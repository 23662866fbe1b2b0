// Starting, stopping, pausing and resuming the VM, and polling its state.
#include <string>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "runtime/kelpa_api.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

namespace {

// The last machine state that poll(true) saw; one per process.
std::string& last_vm_state() {
    static std::string state = "poweroff";
    return state;
}

// The machine state that the newest poll read, whether it logged it or not.
std::string& polled_vm_state() {
    static std::string state;
    return state;
}

constexpr int kStartWaits = 46;
constexpr double kStopDeadlineSeconds = 300;

}  // namespace

void reset_last_vm_state_for_testing() {
    last_vm_state() = "poweroff";
}

int VBOX_VM::poll(bool log_state) {
    if (vm_pid_valid && vm_pid != 0 && !process_exists(vm_pid)) {
        wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");
    }

    bool was_online = online;
    int result = ERR_EXEC;
    std::string command = "showvminfo " + shell_quote(vm_identifier) + " --machinereadable ";
    std::string output;
    int rc = vbm_popen_bounded(command, output, "VM state", false, false, 45, false);
    std::string state;
    if (rc == 0 && parse_vm_state(output, state)) {
        polled_vm_state() = state;
        VM_STATE_FLAGS flags;
        bool known = vm_state_flags(state, flags);
        online = flags.online;
        suspended = flags.suspended;
        saving = flags.saving;
        restoring = flags.restoring;
        crashed = flags.crashed;
        if (!known && log_state) {
            wrapper_log("VM is no longer is a running state. It is in '%s'.", state.c_str());
        }
        if (log_state && state != last_vm_state()) {
            wrapper_log("VM state change detected. (old = '%s', new = '%s')",
                        last_vm_state().c_str(), state.c_str());
            last_vm_state() = state;
        }
        result = 0;
    }

    if (online) read_vm_log(vm_log, true, 8192);
    if (was_online && !online) {
        dump_final_guest_log_entries();
    } else {
        dump_guest_log_entries();
    }
    return result;
}

int VBOX_VM::start() {
    APP_INIT_DATA aid;
    kelpa_get_init_data(aid);
    wrapper_log("Starting VM. (%s, slot#%d)", vm_identifier.c_str(), aid.slot);

    std::string command = "startvm " + shell_quote(vm_identifier);
    if (headless) command += " --type headless";
    std::string output;
    int rc = vbm_popen(command, output, "start VM", true, false, 0, true);
    if (rc) {
        wrapper_log("VM failed to start.");
        return rc;
    }

    // A process id left from an earlier VM process must not end the wait.
    vm_pid = 0;
    vm_pid_valid = false;
    for (int attempt = 0; attempt < kStartWaits; ++attempt) {
        vbox_sleep(1.0);
        get_vm_process_id();
        if (vm_pid != 0) break;
    }
    if (vm_pid == 0) {
        wrapper_log("VM failed to start.");
        return ERR_TIMEOUT;
    }
    wrapper_log("Successfully started VM. (PID = '%d')", vm_pid);
    vm_pid_valid = true;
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
    if (!online) poll(false);
    // A VM stopped by a guru meditation is not running, yet its process
    // lives on and holds the machine's session until it is powered off;
    // without the power-off it could not be unregistered either.
    bool stuck = polled_vm_state() == "gurumeditation";
    if (!online && !stuck) return 0;

    std::string command =
        "controlvm " + shell_quote(vm_identifier) + (save_state ? " savestate" : " poweroff");
    std::string output;
    int rc =
        vbm_popen(command, output, save_state ? "stop VM" : "poweroff VM", true, false, 45, true);
    if (rc == 0) {
        double deadline = vbox_time() + kStopDeadlineSeconds;
        do {
            poll(false);
            if (!online && !saving && polled_vm_state() != "gurumeditation") break;
            vbox_sleep(1.0);
        } while (vbox_time() <= deadline);
    }

    if (!online && polled_vm_state() != "gurumeditation") {
        wrapper_log("Successfully stopped VM.");
        return 0;
    }
    wrapper_log(save_state ? "VM did not stop when requested."
                           : "VM did not power off when requested.");
    return kill_vm_process();
}

int VBOX_VM::kill_vm_process() {
    // Signalling process id 0 would reach this program's own process group.
    if (vm_pid == 0) get_vm_process_id();
    int rc = vm_pid > 0 ? kill_process(vm_pid) : ERR_KILL;
    wrapper_log(rc ? "VM was NOT successfully terminated." : "VM was successfully terminated.");
    return rc;
}

int VBOX_VM::pause() {
    reset_vm_priority();
    std::string command = "controlvm " + shell_quote(vm_identifier) + " pause";
    std::string output;
    int rc = vbm_popen(command, output, "pause VM", true, true, 45, true);
    if (rc == 0) suspended = true;
    return rc;
}

int VBOX_VM::resume() {
    lower_vm_priority();
    std::string command = "controlvm " + shell_quote(vm_identifier) + " resume";
    std::string output;
    int rc = vbm_popen(command, output, "resume VM", true, true, 45, true);
    if (rc == 0) suspended = false;
    return rc;
}

}  // namespace vboxmanage
