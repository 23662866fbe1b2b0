// run and cleanup: the start-up and tear-down sequences built from the VM
// operations.
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "runtime/client.h"
#include "vm/vbox_base.h"
#include "vm/vbox_codes.h"

namespace {

// The driver writes its checkpoint file once the VM has come online for the
// first time. A VM registered in a slot without one was left by a creation
// (or first start) that never finished: it may lack its disk or any later
// part of its configuration.
bool slot_has_checkpoint_file(VBOX_BASE& vm) {
    std::string slot_dir;
    vm.get_slot_directory(slot_dir);
    return kelpa_file_exists(slot_dir + "/vbox_checkpoint.xml");
}

}  // namespace

int VBOX_BASE::run(bool do_restore_snapshot) {
    int result = is_registered();
    if (result == ERR_TIMEOUT) return VBOX_CLEANUP_REQUESTED;
    // Another task's VM of the same name: not ours to use, power off or
    // remove, and ours cannot be built beside it.
    if (result == VBOX_FOREIGN_VM) return result;
    if (result == 0 && !slot_has_checkpoint_file(*this)) {
        wrapper_log("Removing VM left by an unfinished creation. (%s)", vm_name.c_str());
        vm_identifier = vm_name;
        poll(false);
        if (online && poweroff()) return ERR_NOT_EXITED;
        deregister_vm(false);
        result = is_registered();
        if (result == ERR_TIMEOUT) return VBOX_CLEANUP_REQUESTED;
    }
    if (result == ERR_NOT_FOUND) {
        if (has_machine_config_file()) {
            result = register_vm();
        } else {
            if (is_disk_registered()) {
                result = deregister_stale_media();
                if (result) return result;
            }
            result = create_vm();
        }
        if (result) return result;
    }
    if (register_only) return ERR_FOPEN;

    vm_identifier = vm_name;
    poll(false);
    if (online && poweroff()) return ERR_NOT_EXITED;

    restore_found_no_snapshot = false;
    if (do_restore_snapshot) {
        result = restore_snapshot();
        if (result == VBOX_NO_SNAPSHOT) {
            restore_found_no_snapshot = true;
        } else if (result) {
            return result;
        }
    }
    KELPA_STATUS& status = runtime_client().status();
    if (status.quit_request || status.no_heartbeat) return VBOX_CLEANUP_REQUESTED;
    return start();
}

void VBOX_BASE::cleanup() {
    poweroff();
    deregister_vm(true);
    env().sleep(5.0);
}
