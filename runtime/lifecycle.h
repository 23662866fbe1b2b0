// The life cycle of one runtime: start-up (slot lock, init data, shared
// segment or standalone mode, timer thread, interval timer), the task's
// status reports and checkpoints, and the way out (exit files, slot lock,
// descendants). Every function works on the state it is handed.
#ifndef VMPILOT_RUNTIME_LIFECYCLE_H_
#define VMPILOT_RUNTIME_LIFECYCLE_H_

#include "runtime/kelpa_types.h"
#include "runtime/runtime_state.h"

// Start-up of the state without the timer thread or the interval timer.
int init_runtime_state(RUNTIME_STATE& state, const KELPA_OPTIONS& options);
// The whole start-up of a task that runs in this process: the state, its
// timer thread, the SIGALRM interval timer. 0 = ok.
int start_runtime(RUNTIME_STATE& state, const KELPA_OPTIONS& options);
// Installs the SIGALRM handler for state (the one state of the process that
// the handler serves) and starts the 0.1-second interval timer: 0, or -1
// after a perror line.
int start_interval_timer(RUNTIME_STATE& state);

// (Re)reads "init_data.xml" into the state: 0, -108 when there is no
// readable file, or the parser's error.
int parse_init_data_file(RUNTIME_STATE& state);

// One status message from the task: 0 when placed (or standalone), -103
// when the client has not yet taken the previous one.
int report_app_status_aux(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time,
                          double fraction_done, int other_pid, double bytes_sent,
                          double bytes_received);

// True when a checkpoint is due (and then enters a critical section).
bool time_to_checkpoint(RUNTIME_STATE& state);
// Restarts the checkpoint period and leaves the critical section.
void checkpoint_completed(RUNTIME_STATE& state);
// Lower bound for the checkpoint interval in seconds.
void set_min_checkpoint_period(RUNTIME_STATE& state, int seconds);
// Leaves a critical section; leaving the outermost one carries out a quit,
// an abort, a missing heartbeat or a suspension that waited for it.
void end_critical_section(RUNTIME_STATE& state) EXCLUDES(state.control_mutex);

// Progress and network, as the task tells and asks them.
void set_fraction_done(RUNTIME_STATE& state, double fraction);
double fraction_done(const RUNTIME_STATE& state);
// Seconds of running (not suspended) time since start-up.
double elapsed_time(const RUNTIME_STATE& state);
// Task CPU time (earlier runs included) at the last computation.
double wu_cpu_time(const RUNTIME_STATE& state);
void network_usage(RUNTIME_STATE& state, double bytes_sent, double bytes_received);
void need_network(RUNTIME_STATE& state);
void network_done(RUNTIME_STATE& state);
// True once the client said the network is available.
bool network_available(const RUNTIME_STATE& state);

// A file of the slot to free when an exit file cannot be written.
void add_reclaimable_file(RUNTIME_STATE& state, const char* name);
// The ends of the task (see kelpa_api.h for the files they write).
[[noreturn]] void finish_message(RUNTIME_STATE& state, int status, const char* msg, bool is_notice);
int temporary_exit(RUNTIME_STATE& state, int delay, const char* reason, bool is_notice);
[[noreturn]] void runtime_exit(RUNTIME_STATE& state, int status);

#endif  // VMPILOT_RUNTIME_LIFECYCLE_H_
