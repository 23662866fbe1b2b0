// What the start-up does when the VM could not be registered or started:
// the code and the VM's log decide between a temporary exit and a finish,
// each with its explanation for the volunteer.
#ifndef VMPILOT_DRIVER_STARTUP_FAILURE_H
#define VMPILOT_DRIVER_STARTUP_FAILURE_H

#include <functional>
#include <string>

#include "driver/host_check.h"
#include "driver/outcome.h"

struct DRIVER;

// The explanation logged before a start-up failure's exit, one per cause the
// volunteer is told about.
enum class EXPLANATION {
    NONE,
    CLEANUP_NEEDED,      // the job must not go on now
    ALREADY_RUNNING,     // a VM left running could not be powered off
    SERVICE_CRASHED,     // VirtualBox's service went away during the restore
    SESSION_LOCKED,      // another application holds the VM's session lock
    VT_DISABLED,         // hardware acceleration disabled in the BIOS
    VT_MISSING,          // the VM requires acceleration the processor lacks
    VT_IN_USE,           // another hypervisor holds the acceleration
    HOST_OUT_OF_MEMORY,  // VirtualBox could not allocate the VM's memory
};

struct STARTUP_FAILURE {
    bool temporary = false;
    const char* reason = nullptr;  // temporary exits
    int status = 0;                // finishes
    EXPLANATION block = EXPLANATION::NONE;
    bool cleanup = true;         // finishes: clean the VM up first
    bool dump_logs = false;      // finishes: write the hypervisor logs
    const char* note = nullptr;  // logged before the exit
    bool has_advice = false;     // what the volunteer can do, logged last
    ADVICE advice = ADVICE::DISK_FULL;
};

// The VM log findings, asked only when no code row matches.
struct STARTUP_LOG_FINDINGS {
    std::function<bool()> vm_extensions_disabled;
    std::function<bool()> vm_extensions_unsupported;
    std::function<bool()> vm_extensions_in_use;
    std::function<bool()> host_out_of_memory;
    // The slot's file system has (almost) no space left.
    std::function<bool()> slot_disk_full;
    // For a failure no row explains: the job's image that is not in the
    // slot (empty when every one is), and whether VirtualBox's driver is
    // missing while the VM left no log (its process could not start).
    std::function<std::string()> missing_image;
    std::function<bool()> kernel_driver_missing;
};

STARTUP_FAILURE classify_startup_failure(int code, const STARTUP_LOG_FINDINGS& log);

// The advice line for a failure no row explains, or empty.
std::string unexplained_failure_advice(const STARTUP_LOG_FINDINGS& log);

// The text of an explanation, every line ending in a newline; "" for NONE.
const char* explanation_block(EXPLANATION e);

// Classifies the failure of a start-up VM step, does what precedes the exit (clean-up,
// checkpoint file, report, explanation) and returns the exit.
OUTCOME handle_startup_failure(DRIVER& d, int code);

#endif
