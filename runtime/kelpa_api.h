// The runtime's public call surface: how a task talks to the KELPA client
// that started it.
//
// The task calls kelpa_init_options once near the start. From then on the
// runtime's timer thread keeps the conversation with the client going over
// shared memory while the task runs its own loop: it polls the status record
// (kelpa_status), reports progress, asks whether a checkpoint is due, and
// finally leaves through kelpa_finish, kelpa_finish_message or
// kelpa_temporary_exit. Without a client (no init data, or no shared
// segment) the runtime runs standalone: every call still succeeds, reports
// go nowhere and no heartbeat is expected.
//
// Results: 0 is success, a negative number is a platform error number
// (lib/error_numbers.h).
#ifndef VMPILOT_RUNTIME_KELPA_API_H_
#define VMPILOT_RUNTIME_KELPA_API_H_

#include <string>

#include "runtime/filename.h"
#include "runtime/kelpa_types.h"
#include "runtime/msg_prefix.h"

struct APP_INIT_DATA;

// The status record of the runtime that the real client owns (client.h); read
// it in place.
extern KELPA_STATUS& kelpa_status;

// --- Start-up -------------------------------------------------------------

// Slot lock, init data, shared memory or standalone mode, timer thread and
// the 0.1-second interval timer. 0 = ok.
int kelpa_init_options(KELPA_OPTIONS* options);
// Start-up with main_program, check_heartbeat, handle_process_control,
// send_status_msgs and act_on_control_msgs set.
int kelpa_init();
// Start-up in supervisor mode (run_in_child_process and the four before it).
int kelpa_init_with_worker_process();

// (Re)reads "init_data.xml" into the runtime's record: 0, -108 when there is
// no readable file, or the parser's error.
int kelpa_parse_init_data_file();
// Copies the runtime's init data into the caller's record; always 0.
int kelpa_get_init_data(APP_INIT_DATA& aid);
int kelpa_get_init_data_p(APP_INIT_DATA* aid);
// 1 in standalone mode, else 0.
int kelpa_is_standalone();
// Copies the status record; 0.
int kelpa_get_status(KELPA_STATUS* status);

// --- Status reports -------------------------------------------------------

// kelpa_report_app_status_aux with other pid 0 and no byte counts.
int kelpa_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// One status message to the client: 0 when placed (or standalone), -103 when
// the client has not yet taken the previous one.
int kelpa_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);

// --- Checkpoints and critical sections -------------------------------------

// 1 when a checkpoint is due (and then enters a critical section), else 0.
int kelpa_time_to_checkpoint();
// Restarts the checkpoint period and leaves the critical section; 0.
int kelpa_checkpoint_completed();
void kelpa_begin_critical_section();
void kelpa_end_critical_section();
// Lower bound for the checkpoint interval in seconds; 0.
int kelpa_set_min_checkpoint_period(int seconds);

// --- Progress, time and network --------------------------------------------

int kelpa_fraction_done(double fraction);
double kelpa_get_fraction_done();
// Seconds of running (not suspended) time since start-up.
double kelpa_elapsed_time();
// Task CPU time (earlier runs included) at the last computation; 0.
int kelpa_wu_cpu_time(double* cpu_time);
void kelpa_network_usage(double bytes_sent, double bytes_received);
void kelpa_need_network();
void kelpa_network_done();
// 0 when the client said the network is available, else 1.
int kelpa_network_poll();
// Called once a second by the timer thread (on that thread).
void kelpa_register_timer_callback(void (*callback)());

// --- End of life -------------------------------------------------------------

// kelpa_finish_message(status, nullptr, false).
[[noreturn]] void kelpa_finish(int status);
// Names a file of the slot that the program can do without (a copy, a
// trace it can write again): when an exit file cannot be written (a full
// disk), such files are deleted and the write is tried once more.
void kelpa_add_reclaimable_file(const char* name);
// Writes "kelpa_finish_called" (status, then message and "notice" or an
// empty line when msg is given), releases the slot lock and exits. The exit
// files are written whole or not at all (temporary name, fsync, rename).
[[noreturn]] void kelpa_finish_message(int status, const char* msg, bool is_notice);
// Writes "kelpa_temporary_exit" (delay, then reason and "notice" when
// given) and exits with status 0; returns -108 only when the file cannot be
// created.
int kelpa_temporary_exit(int delay, const char* reason, bool is_notice);
// The single way out of the process: slot lock, descendants, diagnostics,
// streams, exit status.
[[noreturn]] void kelpa_exit(int status);

// --- Trickles and uploads -----------------------------------------------------

// Writes "trickle_up.xml" and has it announced: 0, -108 (file not
// creatable), -103 (body not written completely; the half-written file is
// removed, so nothing is announced or taken) or -199 (ERR_RETRY: the
// client has not yet taken the previous trickle, which stays as it is;
// nothing is written, send this one again later). Standalone each trickle
// replaces the last.
int kelpa_send_trickle_up(const char* variety, const char* body);
// The name of a trickle-down file in the slot, if any.
bool kelpa_receive_trickle_down(char* buf, int len);
// Asks the client to upload the slot file of that logical name: 0 or -108.
int kelpa_upload_file(const std::string& name);
// The client's outcome for that upload (0 = uploaded), or -161 while none
// has been reported.
int kelpa_upload_status(const std::string& name);

// --- Graphics -------------------------------------------------------------------

// Rewrites "graphics_status.xml"; always 0.
int kelpa_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
// Reads it back: 0, -108 (cannot open) or -112 (malformed).
int kelpa_parse_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, KELPA_STATUS* status);
// Hands the client the task's web page or remote-desktop address (standalone:
// nothing). Each call is announced once.
void kelpa_web_graphics_url(const char* url);
void kelpa_remote_desktop_addr(const char* addr);

#endif  // VMPILOT_RUNTIME_KELPA_API_H_
