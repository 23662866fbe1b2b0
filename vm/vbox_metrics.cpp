// Throttles, network access and counters, the VM process id, exit code, CPU
// time and scheduling priority.
#include "lib/error_numbers.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

// TODO(vm-b)
int VBOX_VM::set_cpu_usage(int) {
    return ERR_NOT_IMPLEMENTED;
}

// TODO(vm-b)
int VBOX_VM::set_network_usage(int) {
    return ERR_NOT_IMPLEMENTED;
}

// TODO(vm-b)
int VBOX_VM::set_network_access(bool enabled) {
    network_suspended = !enabled;
    return ERR_NOT_IMPLEMENTED;
}

// TODO(vm-b)
int VBOX_VM::get_network_bytes_sent(double&) {
    return ERR_NOT_IMPLEMENTED;
}

// TODO(vm-b)
int VBOX_VM::get_network_bytes_received(double&) {
    return ERR_NOT_IMPLEMENTED;
}

// TODO(vm-b)
int VBOX_VM::get_vm_process_id() {
    return ERR_NOT_FOUND;
}

// TODO(vm-b)
int VBOX_VM::get_vm_exit_code(unsigned long& code) {
    code = 0;
    return 0;
}

// TODO(vm-b)
double VBOX_VM::get_vm_cpu_time() {
    return current_cpu_time;
}

// TODO(vm-b)
int VBOX_VM::lower_vm_priority() {
    return 0;
}

// TODO(vm-b)
int VBOX_VM::reset_vm_priority() {
    return 0;
}

}  // namespace vboxmanage
