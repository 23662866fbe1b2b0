// The supervision loop: one pass a second until an exit ends the job.
#ifndef VMPILOT_DRIVER_SUPERVISION_LOOP_H
#define VMPILOT_DRIVER_SUPERVISION_LOOP_H

#include <functional>

#include "driver/outcome.h"
#include "lib/env.h"
#include "runtime/client.h"
#include "runtime/kelpa_types.h"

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

// What the client asks of the task; the loop follows a change of any of it
// in its next pass.
struct CLIENT_REQUESTS {
    bool suspended = false;
    bool network_suspended = false;
    bool quit = false;
    bool abort = false;
    bool no_heartbeat = false;
    bool operator==(const CLIENT_REQUESTS& o) const {
        return suspended == o.suspended && network_suspended == o.network_suspended &&
               quit == o.quit && abort == o.abort && no_heartbeat == o.no_heartbeat;
    }
};
CLIENT_REQUESTS client_requests(const KELPA_STATUS& status);

// How often the rest of a pass looks for what would end it early. The
// runtime takes in the client's messages every 0.1 s, so a request reaches
// the loop within about two tenths of a second instead of at the next pass.
constexpr double kWakeLookSeconds = 0.1;

// Sleeps `seconds` in steps of kWakeLookSeconds, asking `woken` after each:
// true when it woke early.
bool wait_out_pass(Env& env, double seconds, const std::function<bool()>& woken);

#endif
