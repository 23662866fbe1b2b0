// The start-up from the hypervisor detection to the first checkpoint file:
// host and client checks, the job file, the slot's directories, the VM's
// names, the restore, the VM's start and its first minutes online.
#ifndef VMPILOT_DRIVER_STARTUP_H
#define VMPILOT_DRIVER_STARTUP_H

#include "driver/outcome.h"

struct DRIVER;

// Runs the start-up, handing each outcome that ends the job to d.end.
// Returns carry-on when the supervision loop is to begin, else the outcome
// that ended the job (197 in a real run; any in a test's).
OUTCOME run_startup(DRIVER& d, int argc, const char* const* argv);

// Waits up to 300 seconds for the VM to come online and not be restoring,
// then lowers its priority; a VM still offline then is powered off and the
// job exits for now.
OUTCOME wait_until_online(DRIVER& d);

#endif
