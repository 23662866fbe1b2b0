// The guest's completion file: the job's result, whether found by the loop
// or at start-up, left by a run that ended before it could report it.
#ifndef VMPILOT_DRIVER_COMPLETION_H
#define VMPILOT_DRIVER_COMPLETION_H

#include "driver/outcome.h"

struct DRIVER;

// Reads the completion file, logs it, removes the VM when it is still
// registered, and returns the finish with the guest's status and message.
OUTCOME handle_completion_trigger(DRIVER& d, bool vm_registered);

#endif
