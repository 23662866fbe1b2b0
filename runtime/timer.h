// The timer thread (one tick every 0.1 s) and its handling of the client's
// heartbeat and control messages. Every function works on the runtime state
// it is handed; the thread ticks for the state it was started with.
#ifndef VMPILOT_RUNTIME_TIMER_H_
#define VMPILOT_RUNTIME_TIMER_H_

#include "runtime/kelpa_types.h"
#include "runtime/runtime_state.h"

// Stack size of the timer thread in bytes.
constexpr int TIMER_THREAD_STACK_SIZE = 32768;
// Ticks without a heartbeat after which the client counts as gone.
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;

// Records the calling (main) thread and starts the timer thread for state,
// which must outlive the process's every tick (the thread is never joined):
// 0, or the thread library's error.
int start_timer_thread(RUNTIME_STATE& state);

// One tick of the timer thread, which holds the tick mutex for all of it.
void timer_handler(RUNTIME_STATE& state) REQUIRES(state.tick_mutex);

// Takes one message from the heartbeat channel and applies it.
void handle_heartbeat_msg(RUNTIME_STATE& state);
void apply_heartbeat_msg(RUNTIME_STATE& state, const char* msg);
// Takes one message from the process-control channel and applies it.
void handle_process_control_msg(RUNTIME_STATE& state) EXCLUDES(state.control_mutex);
void apply_process_control_msg(RUNTIME_STATE& state, const char* msg) EXCLUDES(state.control_mutex);

// The client is gone (its process vanished, or no heartbeat for 30 s).
bool client_dead(RUNTIME_STATE& state);

// Builds and sends the timer's own status message; false when the channel
// still held the previous one. Standalone: nothing is sent, true.
bool send_app_status_msg(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time)
    EXCLUDES(state.app_status_mutex);

// The timer thread asks the main thread to exit with this status (its
// SIGALRM handler acts on it) and stops ticking.
void request_exit_from_timer(RUNTIME_STATE& state, int status);

// Stops descendants (has_child_processes); with wait, sleeps while suspended.
void enter_suspended_state(RUNTIME_STATE& state, const KELPA_OPTIONS& options, bool wait);

// Enters a (nested) critical section: no exit or suspension until it is
// left (end_critical_section, lifecycle.h).
void begin_critical_section(RUNTIME_STATE& state);

// The status message of the timer thread.
void format_timer_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                             int want_network, double fraction_done, double fraction_done_start,
                             double fraction_done_end, double bytes_sent, double bytes_received);
// The status message of the task's own reports.
void format_report_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                              double fraction_done, int other_pid, double bytes_sent,
                              double bytes_received);

#endif  // VMPILOT_RUNTIME_TIMER_H_
