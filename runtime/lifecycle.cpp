// Start-up, init data, status reports, checkpoint pacing and the end of
// life of the runtime.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "lib/atomic_file.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/miofile.h"
#include "lib/procinfo.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "runtime/kelpa_api.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/supervisor.h"
#include "runtime/timer.h"

RUNTIME_STATE& runtime_state = *new RUNTIME_STATE;
KELPA_STATUS& kelpa_status = runtime_state.status;

// Marker text kept in the program image; nothing reads it.
extern const char kelpa_api_version_marker[];
const char kelpa_api_version_marker[] = "API_VERSION_7.7.0";

namespace {

constexpr const char* INIT_DATA_FILE = "init_data.xml";
constexpr const char* LOCKFILE = "kelpa_lockfile";
constexpr const char* FINISH_CALLED_FILE = "kelpa_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE = "kelpa_temporary_exit";
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;
constexpr int INIT_DATA_RETRY_DELAY = 600;
constexpr double FINISH_DRAIN_SECONDS = 2;

int read_init_data_file(int& unreadable_errno);

void publish_init_data_values() {
    runtime_state.client_pid = runtime_state.aid.client_pid;
    runtime_state.fraction_done_start = runtime_state.aid.fraction_done_start;
    runtime_state.fraction_done_end = runtime_state.aid.fraction_done_end;
}

// The slot directory, for the messages.
std::string slot_path(const char* name) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return name;
    return std::string(cwd) + "/" + name;
}

// The slot lock is taken before anything else touches the slot or
// VirtualBox, and nothing runs without it: the process that holds it owns
// the slot, its VM and its exit files. Whoever cannot take it (another
// instance holds it, or the name holds something no lock can be taken on)
// ends at once with its own status, one log line and nothing else: no exit
// file (the client would read it as the owner's), no VBoxManage command.
void acquire_slot_lock() {
    char buf[256];
    FILE_LOCK& lock = runtime_state.slot_lock;
    int retval = lock.lock(LOCKFILE);
    if (retval == 0) return;
    std::string path = slot_path(LOCKFILE);
    if (retval == ERR_FCNTL) {
        std::string holder =
            lock.holder_pid > 0 ? "process " + std::to_string(lock.holder_pid) : "another process";
        fprintf(stderr,
                "%s Can't acquire lockfile (%d) - exiting: %s holds %s, so another instance runs "
                "in this slot; this one leaves the slot, its VM and its files to it (exit status "
                "%d)\n",
                kelpa_msg_prefix(buf, sizeof(buf)), retval, holder.c_str(), path.c_str(),
                KELPA_EXIT_SLOT_LOCKED);
    } else {
        std::string reason = lock.problem == EINVAL ? std::string("not a regular file")
                                                    : std::string(strerror(lock.problem));
        fprintf(stderr,
                "%s Can't acquire lockfile (%d) - exiting: %s cannot be locked (%s); remove "
                "whatever holds that name (exit status %d)\n",
                kelpa_msg_prefix(buf, sizeof(buf)), retval, path.c_str(), reason.c_str(),
                KELPA_EXIT_SLOT_LOCKED);
    }
    kelpa_exit(KELPA_EXIT_SLOT_LOCKED);
}

// init_data.xml with the slot directory, as the messages name it.
std::string init_data_path() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return INIT_DATA_FILE;
    return std::string(cwd) + "/" + INIT_DATA_FILE;
}

// A temporary exit: the client may write a readable file for the next start.
// Should even its file fail, start-up goes on in standalone mode.
void leave_for_unreadable_init_data(int unreadable_errno) {
    char buf[256];
    std::string reason = "Can't read the init data file " + init_data_path() + " (" +
                         (unreadable_errno == EINVAL ? std::string("not a regular file")
                                                     : std::string(strerror(unreadable_errno))) +
                         ").";
    fprintf(stderr, "%s Exiting; the client will start the task again in %d seconds\n",
            kelpa_msg_prefix(buf, sizeof(buf)), INIT_DATA_RETRY_DELAY);
    kelpa_temporary_exit(INIT_DATA_RETRY_DELAY, reason.c_str(), false);
}

// Attaches the client's segment: System V by key, or the mapped file when
// the key is -1. A segment smaller than the eight channels is refused, as
// touching it would fault.
int attach_client_segment(int shm_key, CLIENT_SHMEM& holder) {
    void* p = nullptr;
    if (shm_key != -1) {
        int retval = attach_shmem(shm_key, &p);
        if (retval) return retval;
        long size = shmem_size(shm_key);
        if (size < static_cast<long>(sizeof(SHMEM_SEGMENT))) {
            detach_shmem(p);
            return ERR_SHMGET;
        }
    } else {
        int retval = attach_shmem_mmap(MMAPPED_FILE_NAME, &p, sizeof(SHMEM_SEGMENT));
        if (retval) return retval;
    }
    holder.shm = static_cast<SHMEM_SEGMENT*>(p);
    return 0;
}

void set_up_shared_memory() {
    char buf[256];
    if (runtime_state.standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                kelpa_msg_prefix(buf, sizeof(buf)));
        return;
    }
    CLIENT_SHMEM* holder = new CLIENT_SHMEM;
    if (attach_client_segment(runtime_state.aid.shm_key, *holder)) {
        delete holder;
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                kelpa_msg_prefix(buf, sizeof(buf)), -1);
        runtime_state.standalone = true;
        return;
    }
    // A segment of an earlier start-up stays mapped: the timer thread may
    // still be reading it.
    runtime_state.client_shmem.store(holder);
}

}  // namespace

KELPA_OPTIONS runtime_options() {
    std::lock_guard<std::mutex> guard(runtime_state.control_mutex);
    return runtime_state.options;
}

double process_cpu_time() {
    return runtime_state.resource_usage.user_time + runtime_state.resource_usage.system_time;
}

void sample_resource_usage() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage)) return;
    runtime_state.resource_usage.user_time = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    runtime_state.resource_usage.system_time = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

int checkpoint_interval() {
    double period = runtime_state.aid.checkpoint_period;
    // Truncate toward zero; values no int can hold (or no number at all)
    // are clamped instead of converted.
    int x;
    if (std::isnan(period)) {
        x = 0;
    } else if (period >= static_cast<double>(INT_MAX)) {
        x = INT_MAX;
    } else if (period <= static_cast<double>(INT_MIN)) {
        x = INT_MIN;
    } else {
        x = static_cast<int>(period);
    }
    if (x < runtime_state.min_checkpoint_period) x = runtime_state.min_checkpoint_period;
    if (x == 0) x = DEFAULT_CHECKPOINT_PERIOD;
    return x;
}

int init_runtime_state(const KELPA_OPTIONS& options) {
    {
        std::lock_guard<std::mutex> guard(runtime_state.control_mutex);
        runtime_state.options = options;
    }
    if (!diagnostics_is_initialized()) {
        int retval = kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS);
        if (retval) return retval;
    }
    KELPA_STATUS& status = runtime_state.status;
    status.no_heartbeat = 0;
    status.suspended = 0;
    status.quit_request = 0;
    status.abort_request = 0;

    if (options.main_program) acquire_slot_lock();

    int unreadable_errno = 0;
    if (read_init_data_file(unreadable_errno)) {
        // The client wrote a file that this process cannot read: running
        // without a client would leave the client unheard and share the VM
        // name of every task without one.
        if (unreadable_errno) leave_for_unreadable_init_data(unreadable_errno);
        runtime_state.standalone = true;
    } else {
        set_up_shared_memory();
    }

    runtime_state.initial_wu_cpu_time = runtime_state.aid.wu_cpu_time;
    runtime_state.fraction_done = -1;
    runtime_state.time_until_checkpoint = checkpoint_interval();
    runtime_state.last_checkpoint_cpu_time = runtime_state.aid.wu_cpu_time;
    runtime_state.last_wu_cpu_time = runtime_state.aid.wu_cpu_time;
    if (runtime_state.standalone) {
        std::lock_guard<std::mutex> guard(runtime_state.control_mutex);
        runtime_state.options.check_heartbeat = 0;
    }
    runtime_state.heartbeat_giveup_count = runtime_state.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

int kelpa_init_options(KELPA_OPTIONS* options) {
    if (options->run_in_child_process) return run_supervisor(*options);
    int retval = init_runtime_state(*options);
    if (retval) return retval;
    retval = start_timer_thread();
    if (retval) return retval;
    return start_interval_timer();
}

int kelpa_init() {
    KELPA_OPTIONS options{};
    options.main_program = 1;
    options.check_heartbeat = 1;
    options.handle_process_control = 1;
    options.send_status_msgs = 1;
    options.act_on_control_msgs = 1;
    return kelpa_init_options(&options);
}

int kelpa_init_with_worker_process() {
    KELPA_OPTIONS options{};
    options.main_program = 1;
    options.check_heartbeat = 1;
    options.handle_process_control = 1;
    options.send_status_msgs = 1;
    options.act_on_control_msgs = 1;
    options.run_in_child_process = 1;
    return kelpa_init_options(&options);
}

namespace {

// Reads init_data.xml into runtime_state.aid. A file that is there but
// cannot be read (no permission, not a regular file, a FIFO that would
// block) gives ERR_READ, and unreadable_errno the reason; a missing one
// ERR_FOPEN.
int read_init_data_file(int& unreadable_errno) {
    char buf[256];
    APP_INIT_DATA& aid = runtime_state.aid;
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
    unreadable_errno = 0;
    FILE* f = fopen_regular(INIT_DATA_FILE, true);
    if (!f) {
        int open_errno = errno;
        publish_init_data_values();
        if (open_errno != ENOENT) {
            unreadable_errno = open_errno;
            fprintf(stderr, "%s Can't read init data file %s: %s\n",
                    kelpa_msg_prefix(buf, sizeof(buf)), init_data_path().c_str(),
                    open_errno == EINVAL ? "not a regular file" : strerror(open_errno));
            return ERR_READ;
        }
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                kelpa_msg_prefix(buf, sizeof(buf)));
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    publish_init_data_values();
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                kelpa_msg_prefix(buf, sizeof(buf)));
        return retval;
    }
    return 0;
}

}  // namespace

int kelpa_parse_init_data_file() {
    int unreadable_errno = 0;
    return read_init_data_file(unreadable_errno);
}

int kelpa_get_init_data(APP_INIT_DATA& aid) {
    aid = runtime_state.aid;
    return 0;
}

int kelpa_get_init_data_p(APP_INIT_DATA* aid) {
    *aid = runtime_state.aid;
    return 0;
}

int kelpa_is_standalone() {
    return runtime_state.standalone ? 1 : 0;
}

int kelpa_get_status(KELPA_STATUS* status) {
    *status = runtime_state.status;
    return 0;
}

int kelpa_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return kelpa_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int kelpa_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received) {
    if (runtime_state.standalone) return 0;
    CLIENT_SHMEM* shmem = runtime_state.client_shmem.load();
    if (!shmem) return 0;
    char msg[SHMEM_CHANNEL_SIZE];
    format_report_status_msg(msg, sizeof(msg), cpu_time, checkpoint_cpu_time, fraction_done,
                             other_pid, bytes_sent, bytes_received);
    std::lock_guard<std::mutex> guard(runtime_state.app_status_mutex);
    return channel_send(shmem->shm->app_status, msg) ? 0 : ERR_WRITE;
}

int kelpa_time_to_checkpoint() {
    if (!runtime_state.checkpoint_due) return 0;
    kelpa_begin_critical_section();
    return 1;
}

int kelpa_checkpoint_completed() {
    double cpu = process_cpu_time() + runtime_state.aid.wu_cpu_time;
    runtime_state.last_wu_cpu_time = cpu;
    runtime_state.last_checkpoint_cpu_time = cpu;
    runtime_state.time_until_checkpoint = checkpoint_interval();
    kelpa_end_critical_section();
    runtime_state.checkpoint_due = false;
    return 0;
}

int kelpa_set_min_checkpoint_period(int seconds) {
    runtime_state.min_checkpoint_period = seconds;
    if (seconds > runtime_state.time_until_checkpoint)
        runtime_state.time_until_checkpoint = seconds;
    return 0;
}

int kelpa_fraction_done(double fraction) {
    runtime_state.fraction_done = fraction;
    return 0;
}

double kelpa_get_fraction_done() {
    return runtime_state.fraction_done;
}

double kelpa_elapsed_time() {
    return runtime_state.running_interrupt_count * 0.1;
}

int kelpa_wu_cpu_time(double* cpu_time) {
    *cpu_time = runtime_state.last_wu_cpu_time;
    return 0;
}

void kelpa_network_usage(double bytes_sent, double bytes_received) {
    runtime_state.bytes_sent = bytes_sent;
    runtime_state.bytes_received = bytes_received;
}

void kelpa_need_network() {
    runtime_state.want_network = 1;
    runtime_state.network_available = 0;
}

void kelpa_network_done() {
    runtime_state.want_network = 0;
}

int kelpa_network_poll() {
    return runtime_state.network_available ? 0 : 1;
}

void kelpa_register_timer_callback(void (*callback)()) {
    runtime_state.timer_callback.store(callback);
}

namespace {

// A message or reason as the exit files carry it: on one line whatever it
// holds, so that the status, the text and the notice word stay on their
// lines for the client, and at most kExitTextMax bytes with the cut marked.
// A text already escaped (lib/log_text.h) comes out as it went in.
std::string exit_file_text(const char* text) {
    return keep_on_one_line(text, kExitTextMax);
}

}  // namespace

void kelpa_finish(int status) {
    kelpa_finish_message(status, nullptr, false);
}

namespace {

// Files of the slot that the program can do without, freed when an exit
// file cannot be written. Never destroyed: an exit may come at any time.
std::vector<std::string>& reclaimable_files() {
    static std::vector<std::string>& files = *new std::vector<std::string>;
    return files;
}

// Deletes the reclaimable files that are there; their total size in bytes.
double free_reclaimable_files() {
    double freed = 0;
    for (const std::string& name : reclaimable_files()) {
        struct stat sb;
        if (lstat(name.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
        if (unlink(name.c_str()) == 0) freed += static_cast<double>(sb.st_size);
    }
    return freed;
}

// Writes an exit file whole or not at all (temporary name, flushed to disk,
// renamed): the client never reads half of one. A write that fails (a full
// disk) is tried once more after the reclaimable files are freed.
int write_exit_file(const char* name, const std::string& text) {
    char buf[256];
    auto body = [&text](MIOFILE& out) { out.printf("%s", text.c_str()); };
    int first = write_file_atomically(name, body);
    if (first == 0) return 0;
    double freed = free_reclaimable_files();
    // The second try comes before the log line, which may need the space.
    int retval = write_file_atomically(name, body);
    if (retval == 0) {
        fprintf(stderr, "%s Can't write %s (%d); freed %.0f bytes of log copies and wrote it\n",
                kelpa_msg_prefix(buf, sizeof(buf)), name, first, freed);
    } else {
        fprintf(stderr,
                "%s Can't write %s (%d); freed %.0f bytes of log copies and still can't (%d)\n",
                kelpa_msg_prefix(buf, sizeof(buf)), name, first, freed, retval);
    }
    return retval;
}

// The text of kelpa_finish_called: the status; with a message, the message
// and "notice" or an empty line.
std::string finish_called_text(int status, const char* msg, bool is_notice) {
    std::string text = std::to_string(status) + "\n";
    if (msg) text += exit_file_text(msg) + "\n" + (is_notice ? "notice" : "") + "\n";
    return text;
}

// The text of kelpa_temporary_exit: the delay; with a reason, the reason
// and, for a notice, "notice".
std::string temporary_exit_text(int delay, const char* reason, bool is_notice) {
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += exit_file_text(reason) + "\n";
        if (is_notice) text += "notice\n";
    }
    return text;
}

}  // namespace

void kelpa_add_reclaimable_file(const char* name) {
    if (name && *name) reclaimable_files().push_back(name);
}

void kelpa_finish_message(int status, const char* msg, bool is_notice) {
    char buf[256];
    runtime_state.fraction_done = 1;
    fprintf(stderr, "%s called kelpa_finish(%d)\n", kelpa_msg_prefix(buf, sizeof(buf)), status);
    // The timer thread sends its last status message (when it sends any)
    // during this pause, then goes quiet.
    runtime_state.finishing = true;
    kelpa_sleep(FINISH_DRAIN_SECONDS);
    runtime_state.timer_stopped = true;
    if (runtime_state.options.main_program) {
        // Should even the second try fail, the exit goes on without it.
        write_exit_file(FINISH_CALLED_FILE, finish_called_text(status, msg, is_notice));
    }
    kelpa_exit(status);
}

int kelpa_temporary_exit(int delay, const char* reason, bool is_notice) {
    if (write_exit_file(TEMPORARY_EXIT_FILE, temporary_exit_text(delay, reason, is_notice))) {
        return ERR_FOPEN;
    }
    kelpa_exit(0);
}

namespace {

void stop_interval_timer() {
    struct itimerval value;
    memset(&value, 0, sizeof(value));
    setitimer(ITIMER_REAL, &value, nullptr);
}

// Waits (briefly) until the timer thread is between ticks and keeps it
// there: the process must not end in the middle of a tick. On the timer
// thread itself, or when a tick does not end within a second, the exit goes
// on regardless.
void hold_timer_thread() {
    runtime_state.timer_stopped = true;
    if (!runtime_state.timer_thread_started) return;
    if (pthread_equal(pthread_self(), runtime_state.timer_thread_id)) return;
    for (int i = 0; i < 1000; ++i) {
        if (runtime_state.tick_mutex.try_lock()) return;  // held until the process ends
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

void kelpa_exit(int status) {
    char buf[256];
    runtime_state.exiting = true;
    stop_interval_timer();
    hold_timer_thread();
    if (runtime_state.options.main_program && runtime_state.slot_lock.locked) {
        int retval = runtime_state.slot_lock.unlock(LOCKFILE);
        if (retval) {
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", kelpa_msg_prefix(buf, sizeof(buf)),
                    retval);
            perror("file unlock failed");
        }
    }
    if (runtime_state.options.has_child_processes) kill_descendants(0);
    diagnostics_finish();
    fflush(nullptr);
    set_signal_exit_code(status);
    exit(status);
}

char* kelpa_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    size_t size = static_cast<size_t>(len);
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        strlcpy(buf, "time() failed", size);
        return buf;
    }
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        strlcpy(buf, "localtime() failed", size);
        return buf;
    }
    char timebuf[256];
    if (strftime(timebuf, sizeof(timebuf), "%H:%M:%S", &tm) == 0) {
        strlcpy(buf, "strftime() failed", size);
        return buf;
    }
    if (snprintf(buf, size, "%s (%d):", timebuf, static_cast<int>(getpid())) < 0) {
        strlcpy(buf, "sprintf() failed", size);
    }
    buf[size - 1] = 0;
    return buf;
}
