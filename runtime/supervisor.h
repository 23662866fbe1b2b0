// Supervisor mode (run_in_child_process): the task runs in a forked child
// while the parent relays the client's control messages to it as signals.
#ifndef VMPILOT_RUNTIME_SUPERVISOR_H_
#define VMPILOT_RUNTIME_SUPERVISOR_H_

#include "runtime/kelpa_api.h"

// Start-up of the shared runtime state without the timer thread.
int init_runtime_state(const KELPA_OPTIONS& options);

// In the child: the normal start-up with the supervisor's duties cleared,
// and its result. The parent never returns unless its own start-up fails.
int run_supervisor(const KELPA_OPTIONS& options);

// The exit status the supervisor reports for its child's wait status.
int child_exit_status(int wait_status);

#endif  // VMPILOT_RUNTIME_SUPERVISOR_H_
