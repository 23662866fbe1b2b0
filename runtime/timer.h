// The timer thread (one tick every 0.1 s), its handling of the client's
// heartbeat and control messages, and the SIGALRM interval timer of the
// main thread.
#ifndef VMPILOT_RUNTIME_TIMER_H_
#define VMPILOT_RUNTIME_TIMER_H_

// Stack size of the timer thread in bytes.
constexpr int TIMER_THREAD_STACK_SIZE = 32768;
// Ticks without a heartbeat after which the client counts as gone.
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;

// Records the calling (main) thread and starts the timer thread: 0, or the
// thread library's error.
int start_timer_thread();
// Installs the SIGALRM handler and starts the 0.1-second interval timer:
// 0, or -1 after a perror line.
int start_interval_timer();

// One tick of the timer thread.
void timer_handler();

// Takes one message from the heartbeat channel and applies it.
void handle_heartbeat_msg();
void apply_heartbeat_msg(const char* msg);
// Takes one message from the process-control channel and applies it.
void handle_process_control_msg();
void apply_process_control_msg(const char* msg);

// The client is gone (its process vanished, or no heartbeat for 30 s).
bool client_dead();

// Builds and sends the timer's own status message; false when the channel
// still held the previous one. Standalone: nothing is sent, true.
bool send_app_status_msg(double cpu_time, double checkpoint_cpu_time);

// The timer thread asks the main thread to exit with this status.
void request_exit_from_timer(int status);

// Stops descendants (has_child_processes); with wait, sleeps while suspended.
void enter_suspended_state(bool wait);

// The SIGALRM handler of the main thread.
void worker_signal_handler(int);

// The status message of the timer thread.
void format_timer_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                             int want_network, double fraction_done, double fraction_done_start,
                             double fraction_done_end, double bytes_sent, double bytes_received);
// The status message of kelpa_report_app_status_aux.
void format_report_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                              double fraction_done, int other_pid, double bytes_sent,
                              double bytes_received);

#endif  // VMPILOT_RUNTIME_TIMER_H_
