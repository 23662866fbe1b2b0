#include "driver/startup_vm.h"

#include <string>

#include "driver/driver.h"
#include "driver/startup_failure.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"
#include "vm/vbox_codes.h"

namespace {

// The driver writes its checkpoint file once the VM has come online for the
// first time.
bool slot_has_checkpoint_file(VBOX_BASE& vm) {
    std::string slot_dir;
    vm.get_slot_directory(slot_dir);
    return kelpa_file_exists(slot_dir + "/vbox_checkpoint.xml");
}

OUTCOME failed(DRIVER& d, int code) {
    return d.startup_failed ? d.startup_failed(code) : handle_startup_failure(d, code);
}

// Powers the VM off when a poll finds it running.
OUTCOME power_off_if_running(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    vm.address_by_name();
    vm.poll(false);
    if (vm.is_online() && vm.poweroff()) return failed(d, ERR_NOT_EXITED);
    return OUTCOME::carry_on();
}

}  // namespace

OUTCOME find_registered_vm(DRIVER& d, int& registered) {
    registered = d.vm->is_registered();
    if (registered == ERR_TIMEOUT) return failed(d, VBOX_CLEANUP_REQUESTED);
    // Another task's VM of the same name: not ours to use, power off or
    // remove, and ours cannot be built beside it.
    if (registered == VBOX_FOREIGN_VM) return failed(d, VBOX_FOREIGN_VM);
    return OUTCOME::carry_on();
}

OUTCOME remove_unfinished_creation(DRIVER& d, int& registered) {
    VBOX_BASE& vm = *d.vm;
    if (registered != 0 || slot_has_checkpoint_file(vm)) return OUTCOME::carry_on();
    wrapper_log("Removing VM left by an unfinished creation. (%s)", vm.vm_name().c_str());
    OUTCOME o = power_off_if_running(d);
    if (!o.carries_on()) return o;
    vm.deregister_vm(false);
    registered = vm.is_registered();
    if (registered == ERR_TIMEOUT) return failed(d, VBOX_CLEANUP_REQUESTED);
    return OUTCOME::carry_on();
}

OUTCOME register_or_create_vm(DRIVER& d, int registered) {
    VBOX_BASE& vm = *d.vm;
    if (registered != ERR_NOT_FOUND) return OUTCOME::carry_on();
    int result;
    if (vm.has_machine_config_file()) {
        result = vm.register_vm();
    } else {
        if (vm.is_disk_registered()) {
            result = vm.deregister_stale_media();
            if (result) return failed(d, result);
        }
        result = vm.create_vm();
    }
    if (result) return failed(d, result);
    return OUTCOME::carry_on();
}

OUTCOME stop_when_register_only(DRIVER& d, bool built_here) {
    if (!d.options.register_only) return OUTCOME::carry_on();
    VBOX_BASE& vm = *d.vm;
    // The check that the VM can be built has passed: nothing is left behind
    // and nothing of the job's is lost, so the same slot can run the job.
    if (!built_here) {
        wrapper_log(
            "The VM was registered already and is not started (--register_only); it is "
            "left as it is.");
        return OUTCOME::finish(0);
    }
    wrapper_log(
        "The VM was built and is not started (--register_only): it is removed from "
        "VirtualBox again, and the job's files stay in the slot.");
    vm.address_by_name();
    vm.deregister_vm(false);
    return OUTCOME::finish(0);
}

OUTCOME restore_and_start_vm(DRIVER& d, bool restore) {
    VBOX_BASE& vm = *d.vm;
    OUTCOME o = power_off_if_running(d);
    if (!o.carries_on()) return o;

    d.state.restore_found_no_snapshot = false;
    if (restore) {
        int result = vm.restore_snapshot();
        if (result == VBOX_NO_SNAPSHOT) {
            d.state.restore_found_no_snapshot = true;
        } else if (result) {
            return failed(d, result);
        }
    }
    const KELPA_STATUS& status = d.client->status();
    if (status.quit_request || status.no_heartbeat) return failed(d, VBOX_CLEANUP_REQUESTED);
    int result = vm.start();
    if (result) return failed(d, result);
    return OUTCOME::carry_on();
}

OUTCOME run_vm_startup(DRIVER& d, bool restore) {
    int registered = 0;
    OUTCOME o = find_registered_vm(d, registered);
    if (o.carries_on()) o = remove_unfinished_creation(d, registered);
    if (o.carries_on()) o = register_or_create_vm(d, registered);
    if (o.carries_on()) o = stop_when_register_only(d, registered == ERR_NOT_FOUND);
    if (o.carries_on()) o = restore_and_start_vm(d, restore);
    return o;
}
