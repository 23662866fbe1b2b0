// Supervisor mode (run_in_child_process): the task runs in a forked child
// while the parent relays the client's control messages to it as signals.
#ifndef VMPILOT_RUNTIME_SUPERVISOR_H_
#define VMPILOT_RUNTIME_SUPERVISOR_H_

#include "runtime/kelpa_types.h"

struct RUNTIME_STATE;

// Forks. In the child: the normal start-up of state with the supervisor's
// duties cleared, and its result. The parent (state is its runtime) never
// returns unless its own start-up fails.
int run_supervisor(RUNTIME_STATE& state, const KELPA_OPTIONS& options);

// The exit status the supervisor reports for its child's wait status.
int child_exit_status(int wait_status);

#endif  // VMPILOT_RUNTIME_SUPERVISOR_H_
