// The start-up's VM steps: find the job's VM, remove what an unfinished
// creation left, register or create it, stop there for "--register_only",
// then restore the snapshot and start it. Each step carries on or returns
// the exit that handle_startup_failure chose for the code that stopped it.
#ifndef VMPILOT_DRIVER_STARTUP_VM_H
#define VMPILOT_DRIVER_STARTUP_VM_H

#include "driver/outcome.h"

struct DRIVER;

// is_registered's answer for the job's VM: 0 (registered, in this slot) or
// ERR_NOT_FOUND carry on with `registered` set; a timed-out query or another
// task's VM of the same name end the start-up.
OUTCOME find_registered_vm(DRIVER& d, int& registered);

// A VM registered in a slot without the driver's checkpoint file was left by
// a creation (or first start) that never finished: powered off if running,
// removed, and `registered` asked again.
OUTCOME remove_unfinished_creation(DRIVER& d, int& registered);

// A VM not registered is registered from its folder in the slot, or, without
// one, created (after removing stale media of the job's disk).
OUTCOME register_or_create_vm(DRIVER& d, int registered);

// "--register_only": the VM is not started; the job finishes with 0. A VM
// this run built (created or registered) is deregistered again, keeping
// the job's media and files; one that was registered before is left alone.
OUTCOME stop_when_register_only(DRIVER& d, bool built_here);

// Powers off a VM found running, restores the current snapshot when asked
// (none found: the VM starts from the beginning) and starts the VM unless
// the client asked to quit or stopped answering.
OUTCOME restore_and_start_vm(DRIVER& d, bool restore);

// The steps in order; the first that does not carry on is returned, not yet
// handed to d.end.
OUTCOME run_vm_startup(DRIVER& d, bool restore);

#endif
