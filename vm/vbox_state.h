// The VM's state as the model knows it: one value, changed only through
// vm_state_after, which holds every transition the model makes.
#ifndef VMPILOT_VM_VBOX_STATE_H
#define VMPILOT_VM_VBOX_STATE_H

namespace vboxmanage {
struct VM_STATE_FLAGS;
}

enum class VM_STATE {
    OFF,        // not running: never started, powered off, saved, or unknown
    RUNNING,    // running, starting, stopping, or taking a live snapshot
    PAUSED,     // running and paused
    SAVING,     // saving its state
    RESTORING,  // restoring a saved state
    CRASHED,    // aborted or stopped by a guru meditation
};

// What changes the state: the state watch read a machine state from
// VirtualBox (the observed state is the new state), or a pause or resume
// command of the model was carried out.
enum class VM_EVENT {
    OBSERVED,
    PAUSE_DONE,
    RESUME_DONE,
};

// The state after `event` in state `from`. An observed state always holds
// (VirtualBox knows best). A pause VirtualBox carried out (not its answer
// that the VM is not running) leaves the VM paused unless the model knows
// it is saving, restoring or crashed (the next query tells); a carried-out
// resume moves only a paused VM to running. Other changes are ignored: the
// state stays as it was.
VM_STATE vm_state_after(VM_STATE from, VM_EVENT event, VM_STATE observed = VM_STATE::OFF);

// The model's state of a VirtualBox machine state read by vm_state_flags:
// OFF for a state outside its table.
VM_STATE vm_state_of(const vboxmanage::VM_STATE_FLAGS& flags);

// What each state means for the driver.
inline bool vm_state_online(VM_STATE s) {
    return s == VM_STATE::RUNNING || s == VM_STATE::PAUSED || s == VM_STATE::SAVING ||
           s == VM_STATE::RESTORING;
}

#endif
