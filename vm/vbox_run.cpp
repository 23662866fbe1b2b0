// run and cleanup: the start-up and tear-down sequences built from the VM
// operations.
#include "lib/error_numbers.h"
#include "runtime/kelpa_api.h"
#include "vm/vbox_base.h"

int VBOX_BASE::run(bool do_restore_snapshot) {
    int result = is_registered();
    if (result == ERR_TIMEOUT) return -1000;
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

    if (do_restore_snapshot) {
        result = restore_snapshot();
        if (result) return result;
    }
    if (kelpa_status.quit_request || kelpa_status.no_heartbeat) return -1000;
    return start();
}

void VBOX_BASE::cleanup() {
    poweroff();
    deregister_vm(true);
    vbox_sleep(5.0);
}
