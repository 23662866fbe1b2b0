// The supervision loop: one pass a second until an exit ends the process.
#ifndef VMPILOT_DRIVER_SUPERVISION_LOOP_H
#define VMPILOT_DRIVER_SUPERVISION_LOOP_H

struct DRIVER;

// Runs passes until the job ends; never returns.
[[noreturn]] void run_supervision_loop(DRIVER& d);

// One pass of the loop. Returns only when the job goes on (or a temporary
// exit could not be written).
void supervision_pass(DRIVER& d);

// Ends the job with the guest's completion file: its status and message,
// after removing the VM when it is still registered. Never returns.
[[noreturn]] void handle_completion_trigger(DRIVER& d, bool vm_registered = true);

// The steps of a pass without its pacing and time accounting.
void run_pass_steps(DRIVER& d);

// Pacing of a pass: how long to sleep after a pass that took `duration`
// seconds, and how much elapsed time the pass counts for.
struct PASS_PACING {
    double sleep_time;
    double elapsed_increment;
};
PASS_PACING pace_pass(double duration);

#endif
