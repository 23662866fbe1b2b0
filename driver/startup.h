// The start-up from the hypervisor detection to the first checkpoint file:
// host and client checks, the job file, the slot's directories, the VM's
// names, the restore, the VM's start and its first minutes online.
#ifndef VMPILOT_DRIVER_STARTUP_H
#define VMPILOT_DRIVER_STARTUP_H

struct DRIVER;

// Process status returned by main when the job's duration was already used
// up before this run.
const int kDurationSpentStatus = 197;

// Runs the start-up. Returns 0 when the supervision loop is to begin, or the
// status with which the process must end at once (197). Every other outcome
// ends the process through the runtime.
int run_startup(DRIVER& d, int argc, const char* const* argv);

#endif
