// The timer thread and the SIGALRM interval timer.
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
#include <mutex>

#include "lib/diagnostics.h"
#include "lib/parse.h"
#include "lib/procinfo.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "runtime/graphics.h"
#include "runtime/kelpa_api.h"
#include "runtime/runtime_state.h"
#include "runtime/trickle.h"

namespace {

constexpr double TICK_SECONDS = 0.1;
constexpr int TICKS_PER_SECOND = 10;
constexpr int TICKS_PER_CLIENT_PROBE = 100;
constexpr int STATUS_MSG_SIZE = 1024;

// The sanitizers' interceptors need far more stack than the tick itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t SANITIZER_STACK_FACTOR = 16;
#else
constexpr size_t SANITIZER_STACK_FACTOR = 1;
#endif

RELAXED<bool> timer_thread_exit;

void* timer_thread(void*) {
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
    while (!timer_thread_exit) {
        sleep_until(next);
        next += TICK_SECONDS;
        double now = monotonic_time();
        if (next < now) next = now + TICK_SECONDS;
        std::lock_guard<std::mutex> guard(runtime_state.tick_mutex);
        timer_handler();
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
    if (errno || end == p || !std::isfinite(x)) return false;
    value = x;
    return true;
}

void append_text(char* buf, int len, const char* text) {
    strlcat(buf, text, static_cast<size_t>(len));
}

void task_cpu_time_and_status_msg() {
    double cpu = process_cpu_time() + runtime_state.initial_wu_cpu_time;
    runtime_state.last_wu_cpu_time = cpu;
    send_app_status_msg(cpu, runtime_state.last_checkpoint_cpu_time);
}

void check_client(const KELPA_OPTIONS& options) {
    char buf[256];
    if (!options.check_heartbeat || !client_dead()) return;
    fprintf(stderr, "%s timer handler: client dead, exiting\n", kelpa_msg_prefix(buf, sizeof(buf)));
    if (options.act_on_control_msgs && runtime_state.in_critical_section == 0) {
        request_exit_from_timer(0);
    } else {
        runtime_state.status.no_heartbeat = 1;
    }
}

}  // namespace

int start_timer_thread() {
    char buf[256];
    runtime_state.main_thread_id = pthread_self();
    // A repeated start-up keeps the thread that is already running.
    if (runtime_state.timer_thread_started) return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = static_cast<size_t>(TIMER_THREAD_STACK_SIZE) * SANITIZER_STACK_FACTOR;
    long min_stack = sysconf(_SC_THREAD_STACK_MIN);
    if (min_stack > 0 && stack < static_cast<size_t>(min_stack)) {
        stack = static_cast<size_t>(min_stack);
    }
    pthread_attr_setstacksize(&attr, stack);
    // Never joined: the thread ends only with the process.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int retval = pthread_create(&id, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                kelpa_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }
    runtime_state.timer_thread_id = id;
    runtime_state.timer_thread_started = true;
    return 0;
}

int start_interval_timer() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr)) {
        perror("kelpa start_timer_thread() sigaction");
        return -1;
    }
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    if (setitimer(ITIMER_REAL, &value, nullptr)) {
        perror("kelpa start_timer_thread() setitimer");
        return -1;
    }
    return 0;
}

void timer_handler() {
    if (runtime_state.timer_stopped) return;
    KELPA_OPTIONS options = runtime_options();
    if (runtime_state.finishing) {
        if (options.send_status_msgs) task_cpu_time_and_status_msg();
        runtime_state.timer_stopped = true;
        return;
    }
    runtime_state.interrupt_count = runtime_state.interrupt_count + 1;
    if (!runtime_state.status.suspended) {
        runtime_state.running_interrupt_count = runtime_state.running_interrupt_count + 1;
    }
    if (runtime_state.client_shmem.load()) {
        if (options.check_heartbeat) handle_heartbeat_msg();
        if (runtime_state.watch_trickle_down) handle_trickle_down_msg();
        if (options.handle_process_control) handle_process_control_msg();
        if (timer_thread_exit) return;
    }
    if (runtime_state.interrupt_count % TICKS_PER_SECOND) return;

    if (!runtime_state.checkpoint_due) {
        runtime_state.time_until_checkpoint = runtime_state.time_until_checkpoint - 1;
        if (runtime_state.time_until_checkpoint <= 0) runtime_state.checkpoint_due = true;
    }
    check_client(options);
    if (timer_thread_exit) return;
    if (options.send_status_msgs && !runtime_state.status.suspended) {
        task_cpu_time_and_status_msg();
    }
    if (!runtime_state.standalone) send_trickle_announcements();
    void (*callback)() = runtime_state.timer_callback.load();
    if (callback) callback();
    forward_graphics_addresses();
}

void handle_heartbeat_msg() {
    CLIENT_SHMEM* shmem = runtime_state.client_shmem.load();
    char msg[SHMEM_MSG_SIZE];
    if (!shmem || !channel_get(shmem->shm->heartbeat, msg)) return;
    apply_heartbeat_msg(msg);
}

void apply_heartbeat_msg(const char* msg) {
    KELPA_STATUS& status = runtime_state.status;
    status.network_suspended = 0;
    if (match_tag(msg, "<heartbeat/>")) {
        runtime_state.heartbeat_giveup_count =
            runtime_state.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    double value;
    if (number_after(msg, "<wss>", value)) status.working_set_size = value;
    if (number_after(msg, "<max_wss>", value)) status.max_working_set_size = value;
    bool suspend_network;
    if (parse_bool(msg, "suspend_network", suspend_network)) {
        status.network_suspended = suspend_network ? 1 : 0;
    }
}

void handle_process_control_msg() {
    CLIENT_SHMEM* shmem = runtime_state.client_shmem.load();
    char msg[SHMEM_MSG_SIZE];
    if (!shmem || !channel_get(shmem->shm->process_control_request, msg)) return;
    apply_process_control_msg(msg);
}

void apply_process_control_msg(const char* msg) {
    KELPA_STATUS& status = runtime_state.status;
    std::unique_lock<std::mutex> lock(runtime_state.control_mutex);
    const KELPA_OPTIONS options = runtime_state.options;
    bool in_critical_section = runtime_state.in_critical_section > 0;

    if (match_tag(msg, "<suspend/>")) {
        if (options.act_on_control_msgs) {
            if (in_critical_section) {
                runtime_state.suspend_pending = true;
            } else {
                status.suspended = 1;
                runtime_state.suspend_pending = false;
                enter_suspended_state(false);
            }
        } else {
            status.suspended = 1;
        }
    }
    if (match_tag(msg, "<resume/>")) {
        if (options.act_on_control_msgs) {
            if (status.suspended) {
                if (options.has_child_processes) suspend_or_resume_descendants(true);
            } else {
                runtime_state.suspend_pending = false;
            }
        }
        status.suspended = 0;
    }
    if (status.quit_request || match_tag(msg, "<quit/>")) {
        status.quit_request = 1;
        if (options.act_on_control_msgs && !in_critical_section) {
            lock.unlock();
            request_exit_from_timer(0);
            return;
        }
    }
    if (status.abort_request || match_tag(msg, "<abort/>")) {
        status.abort_request = 1;
        if (options.act_on_control_msgs && !in_critical_section) {
            diagnostics_set_aborted();
            lock.unlock();
            request_exit_from_timer(194);
            return;
        }
    }
    if (match_tag(msg, "<reread_app_info/>")) status.reread_init_data_file = 1;
    if (match_tag(msg, "<network_available/>")) runtime_state.network_available = 1;
}

bool client_dead() {
    char buf[256];
    int pid = runtime_state.client_pid;
    if (pid) {
        if (runtime_state.interrupt_count % TICKS_PER_CLIENT_PROBE) return false;
        if (kill(pid, 0) == -1 && errno == ESRCH) {
            fprintf(stderr, "%s KELPA client no longer exists - exiting\n",
                    kelpa_msg_prefix(buf, sizeof(buf)));
            return true;
        }
        return false;
    }
    if (runtime_state.interrupt_count > runtime_state.heartbeat_giveup_count) {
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
    if (fraction_done >= 0) {
        double range = fraction_done_end - fraction_done_start;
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

bool send_app_status_msg(double cpu_time, double checkpoint_cpu_time) {
    // Standalone there is nobody to tell: nothing is built, and that counts
    // as done.
    if (runtime_state.standalone) return true;
    CLIENT_SHMEM* shmem = runtime_state.client_shmem.load();
    if (!shmem) return false;
    char msg[STATUS_MSG_SIZE];
    format_timer_status_msg(msg, sizeof(msg), cpu_time, checkpoint_cpu_time,
                            runtime_state.want_network, runtime_state.fraction_done,
                            runtime_state.fraction_done_start, runtime_state.fraction_done_end,
                            runtime_state.bytes_sent, runtime_state.bytes_received);
    std::lock_guard<std::mutex> guard(runtime_state.app_status_mutex);
    return channel_send(shmem->shm->app_status, msg);
}

void request_exit_from_timer(int status) {
    runtime_state.exit_status_request = status;
    runtime_state.exit_requested = true;
    timer_thread_exit = true;
}

// Called on the timer thread with control_mutex held, or on the main thread,
// which is the only writer of the options.
void enter_suspended_state(bool wait) {
    if (runtime_state.options.has_child_processes) suspend_or_resume_descendants(false);
    if (!wait) return;
    while (runtime_state.status.suspended) kelpa_sleep(1);
}

void kelpa_begin_critical_section() {
    runtime_state.in_critical_section = runtime_state.in_critical_section + 1;
}

void kelpa_end_critical_section() {
    int depth = runtime_state.in_critical_section - 1;
    if (depth < 0) depth = 0;
    runtime_state.in_critical_section = depth;
    if (depth > 0 || !runtime_state.options.act_on_control_msgs) return;
    KELPA_STATUS& status = runtime_state.status;
    if (status.no_heartbeat) kelpa_exit(0);
    if (status.quit_request) kelpa_exit(0);
    if (status.abort_request) kelpa_exit(194);
    std::unique_lock<std::mutex> lock(runtime_state.control_mutex);
    if (!runtime_state.suspend_pending) return;
    status.suspended = 1;
    runtime_state.suspend_pending = false;
    lock.unlock();
    enter_suspended_state(true);
}

void worker_signal_handler(int) {
    int saved_errno = errno;
    sample_resource_usage();
    if (runtime_state.exit_requested && !runtime_state.exiting) {
        kelpa_exit(runtime_state.exit_status_request);
    }
    if (runtime_state.options.act_on_control_msgs) {
        while (runtime_state.status.suspended && runtime_state.in_critical_section == 0) {
            sleep(1);
        }
    }
    errno = saved_errno;
}
