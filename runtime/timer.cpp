// The timer thread: its ticks and what they do with the client's messages.
#include "runtime/timer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/diagnostics.h"
#include "lib/parse.h"
#include "lib/procinfo.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "runtime/graphics.h"
#include "runtime/msg_prefix.h"
#include "runtime/runtime_state.h"
#include "runtime/trickle.h"

namespace {

constexpr double TICK_SECONDS = 0.1;
constexpr int TICKS_PER_SECOND = 10;
// 100 ticks of 0.1 s make one probe of the client's process every 10 s.
constexpr int TICKS_PER_CLIENT_PROBE = 100;
constexpr int STATUS_MSG_SIZE = 1024;

// The sanitizers' interceptors need far more stack than the tick itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t SANITIZER_STACK_FACTOR = 16;
#else
constexpr size_t SANITIZER_STACK_FACTOR = 1;
#endif

// The thread's argument is the state it ticks for; its owner keeps it alive
// until the process ends.
void* timer_thread(void* arg) {
    RUNTIME_STATE& state = *static_cast<RUNTIME_STATE*>(arg);
    // A signal sent to the process goes to a thread that does not block it, so blocking SIGALRM
    // here leaves it to the main thread, whose handler acts on exit requests.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    // Ticks fall every 0.1 s on the monotonic clock, so that the counts
    // built on them (the heartbeat's 30 s, the checkpoint countdown, the
    // elapsed time) neither drift with the tick's own work nor jump with the
    // wall clock. A thread held up longer than a tick (a stopped process)
    // starts afresh instead of catching up in a burst.
    double next = monotonic_time() + TICK_SECONDS;
    while (!state.timer_thread_exit) {
        sleep_until(next);
        next += TICK_SECONDS;
        double now = monotonic_time();
        // If the tick due at 5.0 wakes at 5.03, the next stays at 5.1. If it wakes at 9.0, 5.1 is
        // already past and the next becomes 9.1.
        if (next < now) next = now + TICK_SECONDS;
        // Scoped to the loop body, so the mutex is free again while the thread sleeps.
        MUTEX_LOCK lock(state.tick_mutex);
        timer_handler(state);
    }
    return nullptr;
}

// Number right after tag in msg: true when a finite number was converted.
bool number_after(const char* msg, const char* tag, double& value) {
    const char* p = strstr(msg, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double x = strtod(p, &end);
    // Three different failures: errno catches overflow such as 1e999, end == p catches text
    // without a number, and isfinite catches "nan" and "inf", which strtod accepts without an
    // error. On each of them value keeps its old content.
    if (errno || end == p || !std::isfinite(x)) return false;
    value = x;
    return true;
}

// len is the size of the whole buffer, not the room left, and the result is always terminated
// within it. buf must already hold a terminated string, which is why the formatters begin with
// buf[0] = 0.
void append_text(char* buf, int len, const char* text) {
    strlcat(buf, text, static_cast<size_t>(len));
}

void task_cpu_time_and_status_msg(RUNTIME_STATE& state) {
    double cpu = process_cpu_time(state) + state.initial_wu_cpu_time;
    // Recorded before the send and whatever its result, so last_wu_cpu_time stays current even
    // when the client has not read the previous message. A message that was not sent is not kept:
    // the next one is built from new values.
    state.last_wu_cpu_time = cpu;
    send_app_status_msg(state, cpu, state.last_checkpoint_cpu_time);
}

void check_client(RUNTIME_STATE& state, const KELPA_OPTIONS& options) {
    char buf[256];
    if (!options.check_heartbeat || !client_dead(state)) return;
    fprintf(stderr, "%s timer handler: client dead, exiting\n", kelpa_msg_prefix(buf, sizeof(buf)));
    // The timer ends the task itself only if the runtime acts on control messages and no critical
    // section is open. Otherwise it just raises no_heartbeat for the task to see.
    if (options.act_on_control_msgs && state.in_critical_section == 0) {
        request_exit_from_timer(state, 0);
    } else {
        state.status.no_heartbeat = 1;
    }
}

}  // namespace

int start_timer_thread(RUNTIME_STATE& state) {
    char buf[256];
    // Set ahead of the check for a running thread, so a repeated call still records its caller.
    state.main_thread_id = pthread_self();
    // A repeated start-up keeps the thread that is already running.
    if (state.timer_thread_started) return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = static_cast<size_t>(TIMER_THREAD_STACK_SIZE) * SANITIZER_STACK_FACTOR;
    long min_stack = sysconf(_SC_THREAD_STACK_MIN);
    // pthread_attr_setstacksize rejects a size below the system minimum, so the request is raised
    // to it. sysconf gives -1 when it has no value, hence the test for > 0.
    if (min_stack > 0 && stack < static_cast<size_t>(min_stack)) {
        stack = static_cast<size_t>(min_stack);
    }
    pthread_attr_setstacksize(&attr, stack);
    // Never joined: the thread ends only with the process.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int retval = pthread_create(&id, &attr, timer_thread, &state);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error instead of setting errno. timer_thread_started stays false
    // here, so a later call can try again.
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                kelpa_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }
    state.timer_thread_id = id;
    state.timer_thread_started = true;
    return 0;
}

// Works at two rates: channels are read on every tick, while everything after the modulo test runs
// on every tenth tick, once a second.
void timer_handler(RUNTIME_STATE& state) {
    if (state.timer_stopped) return;
    KELPA_OPTIONS options = runtime_options(state);
    // The first tick that sees finishing sends a last status message if that option is on, and
    // timer_stopped then turns all later ticks into no-ops.
    if (state.finishing) {
        if (options.send_status_msgs) task_cpu_time_and_status_msg(state);
        state.timer_stopped = true;
        return;
    }
    // Counts on during a suspension, because the heartbeat limit and the client probe are measured
    // in these ticks; running_interrupt_count stands still then.
    state.interrupt_count = state.interrupt_count + 1;
    if (!state.status.suspended) {
        state.running_interrupt_count = state.running_interrupt_count + 1;
    }
    if (state.client_shmem.load()) {
        if (options.check_heartbeat) handle_heartbeat_msg(state);
        if (state.watch_trickle_down) handle_trickle_down_msg(state);
        if (options.handle_process_control) handle_process_control_msg(state);
        // A control message may just have requested the exit; no status message or callback should
        // follow it.
        if (state.timer_thread_exit) return;
    }
    if (state.interrupt_count % TICKS_PER_SECOND) return;

    if (!state.checkpoint_due) {
        // Counts down in seconds, and rests once checkpoint_due is set.
        state.time_until_checkpoint = state.time_until_checkpoint - 1;
        if (state.time_until_checkpoint <= 0) state.checkpoint_due = true;
    }
    // Checked during a suspension too, so a suspended task still notices that its client is gone.
    // Status messages, in contrast, pause.
    check_client(state, options);
    if (state.timer_thread_exit) return;
    if (options.send_status_msgs && !state.status.suspended) {
        task_cpu_time_and_status_msg(state);
    }
    if (!state.standalone) send_trickle_announcements(state);
    // Loaded once, so the pointer tested is the pointer called even if another thread clears it in
    // between. The callback runs with tick_mutex held: it must not take that mutex, and a slow one
    // delays the following ticks.
    void (*callback)() = state.timer_callback.load();
    if (callback) callback();
    forward_graphics_addresses(state);
}

void handle_heartbeat_msg(RUNTIME_STATE& state) {
    CLIENT_SHMEM* shmem = state.client_shmem.load();
    char msg[SHMEM_MSG_SIZE];
    // With no new message nothing is applied, so network_suspended keeps the value of the last
    // one.
    if (!shmem || !channel_get(shmem->shm->heartbeat, msg)) return;
    apply_heartbeat_msg(state, msg);
}

void apply_heartbeat_msg(RUNTIME_STATE& state, const char* msg) {
    KELPA_STATUS& status = state.status;
    // Cleared first, so a message without the suspend_network tag ends a network suspension.
    status.network_suspended = 0;
    if (match_tag(msg, "<heartbeat/>")) {
        // Moves the deadline, in ticks: a heartbeat at tick 50 allows silence up to tick 350.
        state.heartbeat_giveup_count = state.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    double value;
    if (number_after(msg, "<wss>", value)) status.working_set_size = value;
    if (number_after(msg, "<max_wss>", value)) status.max_working_set_size = value;
    bool suspend_network;
    if (parse_bool(msg, "suspend_network", suspend_network)) {
        status.network_suspended = suspend_network ? 1 : 0;
    }
}

void handle_process_control_msg(RUNTIME_STATE& state) {
    CLIENT_SHMEM* shmem = state.client_shmem.load();
    char msg[SHMEM_MSG_SIZE];
    if (!shmem || !channel_get(shmem->shm->process_control_request, msg)) return;
    apply_process_control_msg(state, msg);
}

// One message may carry several tags. They are handled in the fixed order of the tests below, not
// in the order of the text, so suspend and resume together end up resumed.
void apply_process_control_msg(RUNTIME_STATE& state, const char* msg) {
    KELPA_STATUS& status = state.status;
    // Held over both the reading of the options and the critical-section count and the action
    // chosen from them.
    MUTEX_LOCK lock(state.control_mutex);
    const KELPA_OPTIONS options = state.options;
    bool in_critical_section = state.in_critical_section > 0;

    if (match_tag(msg, "<suspend/>")) {
        if (options.act_on_control_msgs) {
            if (in_critical_section) {
                // Only noted; suspended stays 0 while the critical section is open.
                state.suspend_pending = true;
            } else {
                status.suspended = 1;
                state.suspend_pending = false;
                // Must not wait: this thread reads the resume message, so sleeping here until
                // suspended is cleared would never end.
                enter_suspended_state(state, options, false);
            }
        } else {
            status.suspended = 1;
        }
    }
    if (match_tag(msg, "<resume/>")) {
        if (options.act_on_control_msgs) {
            // Descendants are continued only if the suspension really took effect; otherwise a
            // suspend that was merely pending is cancelled.
            if (status.suspended) {
                if (options.has_child_processes) suspend_or_resume_descendants(true);
            } else {
                state.suspend_pending = false;
            }
        }
        status.suspended = 0;
    }
    // The stored request is tested as well, so a quit held back by a critical section is tried
    // again with whatever message comes next.
    if (status.quit_request || match_tag(msg, "<quit/>")) {
        status.quit_request = 1;
        if (options.act_on_control_msgs && !in_critical_section) {
            lock.unlock();
            request_exit_from_timer(state, 0);
            return;
        }
    }
    // Comes after quit, so an acting runtime that gets both outside a critical section exits with
    // 0, not 194.
    if (status.abort_request || match_tag(msg, "<abort/>")) {
        status.abort_request = 1;
        if (options.act_on_control_msgs && !in_critical_section) {
            // Marked before the exit is requested, because the main thread may act on the request
            // straight away.
            diagnostics_set_aborted();
            lock.unlock();
            request_exit_from_timer(state, 194);
            return;
        }
    }
    if (match_tag(msg, "<reread_app_info/>")) status.reread_init_data_file = 1;
    if (match_tag(msg, "<network_available/>")) state.network_available = 1;
}

bool client_dead(RUNTIME_STATE& state) {
    char buf[256];
    int pid = state.client_pid;
    if (pid) {
        // A known pid replaces the heartbeat limit altogether. Between probes the client counts as
        // alive: ticks 1000 and 1100 probe, 1010 does not.
        if (state.interrupt_count % TICKS_PER_CLIENT_PROBE) return false;
        // Signal 0 sends nothing and only checks that the process exists. Failure with EPERM means
        // it exists under another user, so only ESRCH counts as gone.
        if (kill(pid, 0) == -1 && errno == ESRCH) {
            fprintf(stderr, "%s KELPA client no longer exists - exiting\n",
                    kelpa_msg_prefix(buf, sizeof(buf)));
            return true;
        }
        return false;
    }
    // Strictly greater: with a limit of 300, tick 300 still passes and tick 301 does not.
    if (state.interrupt_count > state.heartbeat_giveup_count) {
        fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
                kelpa_msg_prefix(buf, sizeof(buf)));
        return true;
    }
    return false;
}

void format_timer_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                             int want_network, double fraction_done, double fraction_done_start,
                             double fraction_done_end, double bytes_sent, double bytes_received) {
    // A "%f" of a double can take over 300 characters; only the whole
    // message is bounded.
    char piece[512];
    buf[0] = 0;
    snprintf(piece, sizeof(piece),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             cpu_time, checkpoint_cpu_time);
    append_text(buf, len, piece);
    if (want_network) append_text(buf, len, "<want_network>1</want_network>\n");
    // A negative fraction means none has been reported yet, and the element is left out.
    if (fraction_done >= 0) {
        double range = fraction_done_end - fraction_done_start;
        // Maps the task's 0 to 1 into its part of the whole: 0.5 in the range 0.5 to 1.0 becomes
        // 0.5 + 0.5 * 0.5 = 0.75.
        snprintf(piece, sizeof(piece), "<fraction_done>%e</fraction_done>\n",
                 fraction_done_start + fraction_done * range);
        append_text(buf, len, piece);
    }
    if (bytes_sent) {
        snprintf(piece, sizeof(piece), "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
        append_text(buf, len, piece);
    }
    if (bytes_received) {
        snprintf(piece, sizeof(piece), "<bytes_received>%f</bytes_received>\n", bytes_received);
        append_text(buf, len, piece);
    }
}

// Unlike the timer's message, this one writes the fraction as given, without a range and even when
// it is negative. A zero pid or byte count is left out.
void format_report_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                              double fraction_done, int other_pid, double bytes_sent,
                              double bytes_received) {
    char piece[512];
    buf[0] = 0;
    snprintf(piece, sizeof(piece),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done);
    append_text(buf, len, piece);
    if (other_pid) {
        snprintf(piece, sizeof(piece), "<other_pid>%d</other_pid>\n", other_pid);
        append_text(buf, len, piece);
    }
    if (bytes_sent) {
        snprintf(piece, sizeof(piece), "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
        append_text(buf, len, piece);
    }
    if (bytes_received) {
        snprintf(piece, sizeof(piece), "<bytes_received>%f</bytes_received>\n", bytes_received);
        append_text(buf, len, piece);
    }
}

bool send_app_status_msg(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time) {
    // Standalone there is nobody to tell: nothing is built, and that counts
    // as done.
    if (state.standalone) return true;
    CLIENT_SHMEM* shmem = state.client_shmem.load();
    // The caller gets the same false as for a channel that is still full.
    if (!shmem) return false;
    char msg[STATUS_MSG_SIZE];
    format_timer_status_msg(msg, sizeof(msg), cpu_time, checkpoint_cpu_time, state.want_network,
                            state.fraction_done, state.fraction_done_start, state.fraction_done_end,
                            state.bytes_sent, state.bytes_received);
    // Taken after the text is built, so the lock covers only the send.
    MUTEX_LOCK lock(state.app_status_mutex);
    return send_app_status_channel(state, *shmem, msg);
}

void request_exit_from_timer(RUNTIME_STATE& state, int status) {
    // The status goes in before the flag that announces it. The tick in progress still runs until
    // its caller checks timer_thread_exit.
    state.exit_status_request = status;
    state.exit_requested = true;
    state.timer_thread_exit = true;
}

void enter_suspended_state(RUNTIME_STATE& state, const KELPA_OPTIONS& options, bool wait) {
    if (options.has_child_processes) suspend_or_resume_descendants(false);
    // The loop below ends only when another thread clears suspended, so wait is not for the thread
    // that handles the resume message.
    if (!wait) return;
    while (state.status.suspended) kelpa_sleep(1);
}

void begin_critical_section(RUNTIME_STATE& state) {
    // A count rather than a flag, so leaving an inner section does not open the outer one.
    state.in_critical_section = state.in_critical_section + 1;
}
