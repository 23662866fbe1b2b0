// The supervision loop: one pass a second until an exit ends the job.
#ifndef VMPILOT_DRIVER_SUPERVISION_LOOP_H
#define VMPILOT_DRIVER_SUPERVISION_LOOP_H

#include "driver/outcome.h"

struct DRIVER;

// Runs passes until one ends the job (through d.end); returns that outcome.
// With the runtime's end_job it never returns.
OUTCOME run_supervision_loop(DRIVER& d);

// One pass of the loop with its pacing and time accounting. Returns the
// outcome that ended the job, or carry-on.
OUTCOME supervision_pass(DRIVER& d);

// The steps of a pass without its pacing and time accounting.
OUTCOME run_pass_steps(DRIVER& d);

// Pacing of a pass: how long to sleep after a pass that took `duration`
// seconds, and how much elapsed time the pass counts for.
struct PASS_PACING {
    double sleep_time;
    double elapsed_increment;
};
PASS_PACING pace_pass(double duration);

#endif
