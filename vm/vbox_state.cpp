// The VM state's transitions.
#include "vm/vbox_state.h"

#include "vm/vbox_output.h"

VM_STATE vm_state_after(VM_STATE from, VM_EVENT event, VM_STATE observed) {
    switch (event) {
        case VM_EVENT::OBSERVED:
            return observed;
        case VM_EVENT::PAUSE_DONE:
            // VirtualBox paused the VM, so it runs paused, even where the
            // model had not yet seen it come up.
            if (from == VM_STATE::OFF || from == VM_STATE::RUNNING) return VM_STATE::PAUSED;
            return from;
        case VM_EVENT::RESUME_DONE:
            return from == VM_STATE::PAUSED ? VM_STATE::RUNNING : from;
    }
    return from;
}

VM_STATE vm_state_of(const vboxmanage::VM_STATE_FLAGS& flags) {
    if (flags.crashed) return VM_STATE::CRASHED;
    if (!flags.online) return VM_STATE::OFF;
    if (flags.suspended) return VM_STATE::PAUSED;
    if (flags.saving) return VM_STATE::SAVING;
    if (flags.restoring) return VM_STATE::RESTORING;
    return VM_STATE::RUNNING;
}
