// What the start-up does when the VM could not be registered or started:
// the code and the VM's log decide between a temporary exit and a finish,
// each with its explanation for the volunteer.
#ifndef VMPILOT_DRIVER_STARTUP_FAILURE_H
#define VMPILOT_DRIVER_STARTUP_FAILURE_H

#include <functional>

#include "driver/outcome.h"

struct DRIVER;

struct STARTUP_FAILURE {
    bool temporary = false;
    const char* reason = nullptr;  // temporary exits
    int status = 0;                // finishes
    int block = 0;                 // explanation block, 0 = none
    bool cleanup = true;           // finishes: clean the VM up first
    bool dump_logs = false;        // finishes: write the hypervisor logs
};

// The VM log findings, asked only when no code row matches.
struct STARTUP_LOG_FINDINGS {
    std::function<bool()> vm_extensions_disabled;
    std::function<bool()> vm_extensions_unsupported;
    std::function<bool()> vm_extensions_in_use;
    std::function<bool()> host_out_of_memory;
};

STARTUP_FAILURE classify_startup_failure(int code, const STARTUP_LOG_FINDINGS& log);

// The text of explanation block n (1..8), every line ending in a newline.
const char* explanation_block(int n);

// Classifies the failure of run(), does what precedes the exit (clean-up,
// checkpoint file, report, explanation) and returns the exit.
OUTCOME handle_startup_failure(DRIVER& d, int code);

#endif
