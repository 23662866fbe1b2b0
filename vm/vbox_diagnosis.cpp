// Failure diagnosis: VirtualBox log readers, classifiers, log dumps, the
// guest log echo and the direct launch of the VM front end.
#include "lib/error_numbers.h"
#include "vm/vbox_base.h"

// TODO(vm-b)
int VBOX_BASE::read_service_log(std::string&, bool, unsigned) {
    return 0;
}

// TODO(vm-b)
int VBOX_BASE::read_vm_log(std::string&, bool, unsigned) {
    return 0;
}

// TODO(vm-b)
int VBOX_BASE::read_trace_log(std::string&, bool, unsigned) {
    return ERR_NOT_FOUND;
}

// TODO(vm-b)
int VBOX_BASE::read_startup_log(std::string&, bool, unsigned) {
    return 0;
}

// TODO(vm-b)
bool VBOX_BASE::log_shows_vm_extensions_disabled() {
    return false;
}

// TODO(vm-b)
bool VBOX_BASE::log_shows_vm_extensions_in_use() {
    return false;
}

// TODO(vm-b)
bool VBOX_BASE::log_shows_vm_extensions_unsupported() {
    return false;
}

// TODO(vm-b)
bool VBOX_BASE::log_shows_power_up_failure() {
    return false;
}

// TODO(vm-b)
bool VBOX_BASE::log_shows_host_out_of_memory() {
    return false;
}

// TODO(vm-b)
bool VBOX_BASE::log_shows_guest_out_of_memory() {
    return false;
}

// TODO(vm-b)
void VBOX_BASE::dump_hypervisor_logs(bool) {}

// TODO(vm-b)
void VBOX_BASE::dump_guest_log_entries() {}

// TODO(vm-b)
int VBOX_BASE::launch_vm_process() {
    return ERR_NOT_IMPLEMENTED;
}
