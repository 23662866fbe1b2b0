// The records the task and the runtime exchange: the start-up options and
// the status the task polls.
#ifndef VMPILOT_RUNTIME_KELPA_TYPES_H_
#define VMPILOT_RUNTIME_KELPA_TYPES_H_

#include "runtime/relaxed.h"

// Start-up options: eight ints, each 0 or non-zero.
struct KELPA_OPTIONS {
    int reserved_option;         // copied, never acted on
    int main_program;            // take the slot lock, write the finish marker
    int check_heartbeat;         // end the task when the client is gone
    int handle_process_control;  // read suspend, resume, quit, abort, ...
    int send_status_msgs;        // the timer thread sends CPU time and fraction done
    int act_on_control_msgs;     // the runtime itself suspends and exits
    int run_in_child_process;    // supervisor mode: the task runs in a forked child
    int has_child_processes;     // suspend, resume and end descendants too
};

// The status the task polls. The timer thread writes it; the task reads the
// fields in place and writes reread_init_data_file itself (set to force a
// re-read of the init data, cleared once it has re-read). Each field is
// stored and loaded whole (RELAXED), so no lock is needed.
struct KELPA_STATUS {
    RELAXED<int> no_heartbeat;           // the client is gone
    RELAXED<int> suspended;              // suspended by the client, not yet resumed
    RELAXED<int> quit_request;           // the client asked the task to quit
    RELAXED<int> reread_init_data_file;  // the client announced changed app info
    RELAXED<int> abort_request;          // the client asked the task to abort
    RELAXED<double> working_set_size;    // reported by the client's heartbeat
    RELAXED<double> max_working_set_size;
    RELAXED<int> network_suspended;  // the client has suspended network activity
};

// Exit status of a process that could not take the slot lock at start-up
// (another instance holds it, or kelpa_lockfile is not a regular file): it
// ends at once, having touched nothing and written no exit file.
constexpr int KELPA_EXIT_SLOT_LOCKED = 198;

#endif  // VMPILOT_RUNTIME_KELPA_TYPES_H_
