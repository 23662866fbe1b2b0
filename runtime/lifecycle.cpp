// Start-up, init data, status reports, checkpoint pacing, the SIGALRM
// interval timer and the end of life of the runtime.
#include "runtime/lifecycle.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "runtime/msg_prefix.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/timer.h"

namespace {

constexpr const char* INIT_DATA_FILE = "init_data.xml";
constexpr const char* LOCKFILE = "kelpa_lockfile";
constexpr const char* FINISH_CALLED_FILE = "kelpa_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE = "kelpa_temporary_exit";
constexpr int INIT_DATA_RETRY_DELAY = 600;
constexpr double FINISH_DRAIN_SECONDS = 2;

// The state whose exit the SIGALRM handler carries out. A signal handler
// can be handed nothing, so the owner's start-up (start_interval_timer)
// sets this one pointer; nothing else reads it.
std::atomic<RUNTIME_STATE*> alarm_state{nullptr};

int read_init_data_file(RUNTIME_STATE& state, int& unreadable_errno);

void publish_init_data_values(RUNTIME_STATE& state) {
    state.client_pid = state.aid.client_pid;
    state.fraction_done_start = state.aid.fraction_done_start;
    state.fraction_done_end = state.aid.fraction_done_end;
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
void acquire_slot_lock(RUNTIME_STATE& state) {
    char buf[256];
    FILE_LOCK& lock = state.slot_lock;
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
    runtime_exit(state, KELPA_EXIT_SLOT_LOCKED);
}

// init_data.xml with the slot directory, as the messages name it.
std::string init_data_path() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return INIT_DATA_FILE;
    return std::string(cwd) + "/" + INIT_DATA_FILE;
}

// A temporary exit: the client may write a readable file for the next start.
// Should even its file fail, start-up goes on in standalone mode.
void leave_for_unreadable_init_data(RUNTIME_STATE& state, int unreadable_errno) {
    char buf[256];
    std::string reason = "Can't read the init data file " + init_data_path() + " (" +
                         (unreadable_errno == EINVAL ? std::string("not a regular file")
                                                     : std::string(strerror(unreadable_errno))) +
                         ").";
    fprintf(stderr, "%s Exiting; the client will start the task again in %d seconds\n",
            kelpa_msg_prefix(buf, sizeof(buf)), INIT_DATA_RETRY_DELAY);
    temporary_exit(state, INIT_DATA_RETRY_DELAY, reason.c_str(), false);
}

// Attaches the client's segment: System V by key, or the mapped file when
// the key is -1. A segment smaller than the eight channels is refused, as
// touching it would fault.
int attach_client_segment(int shm_key, CLIENT_SHMEM& holder) {
    void* p = nullptr;
    if (shm_key != -1) {
        int retval = attach_shmem(shm_key, &p);
        if (retval) return retval;
        // The size is compared as a signed number, so a negative result counts as too small.
        // Compared with a plain sizeof it would turn into a huge unsigned value and pass. The
        // segment is already mapped here and has to be detached before the refusal is returned.
        long size = shmem_size(shm_key);
        if (size < static_cast<long>(sizeof(SHMEM_SEGMENT))) {
            detach_shmem(p);
            return ERR_SHMGET;
        }
    } else {
        int retval = attach_shmem_mmap(MMAPPED_FILE_NAME, &p, sizeof(SHMEM_SEGMENT));
        if (retval) return retval;
    }
    // The holder is filled only on success; after an error it holds no mapping and the caller can
    // simply delete it.
    holder.shm = static_cast<SHMEM_SEGMENT*>(p);
    return 0;
}

void set_up_shared_memory(RUNTIME_STATE& state) {
    char buf[256];
    if (state.standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                kelpa_msg_prefix(buf, sizeof(buf)));
        return;
    }
    CLIENT_SHMEM* holder = new CLIENT_SHMEM;
    if (attach_client_segment(state.aid.shm_key, *holder)) {
        delete holder;
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                kelpa_msg_prefix(buf, sizeof(buf)), -1);
        state.standalone = true;
        return;
    }
    // A segment of an earlier start-up stays mapped: the timer thread may
    // still be reading it.
    state.client_shmem.store(holder);
}

}  // namespace

int init_runtime_state(RUNTIME_STATE& state, const KELPA_OPTIONS& options) {
    {
        MUTEX_LOCK lock(state.control_mutex);
        state.options = options;
    }
    if (!diagnostics_is_initialized()) {
        int retval = kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS);
        if (retval) return retval;
    }
    KELPA_STATUS& status = state.status;
    status.no_heartbeat = 0;
    status.suspended = 0;
    status.quit_request = 0;
    status.abort_request = 0;

    if (options.main_program) acquire_slot_lock(state);

    int unreadable_errno = 0;
    if (read_init_data_file(state, unreadable_errno)) {
        // The client wrote a file that this process cannot read: running
        // without a client would leave the client unheard and share the VM
        // name of every task without one.
        if (unreadable_errno) leave_for_unreadable_init_data(state, unreadable_errno);
        state.standalone = true;
    } else {
        set_up_shared_memory(state);
    }

    state.initial_wu_cpu_time = state.aid.wu_cpu_time;
    state.fraction_done = -1;
    state.time_until_checkpoint = checkpoint_interval(state);
    state.last_checkpoint_cpu_time = state.aid.wu_cpu_time;
    state.last_wu_cpu_time = state.aid.wu_cpu_time;
    if (state.standalone) {
        MUTEX_LOCK lock(state.control_mutex);
        state.options.check_heartbeat = 0;
    }
    state.heartbeat_giveup_count = state.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

int start_runtime(RUNTIME_STATE& state, const KELPA_OPTIONS& options) {
    int retval = init_runtime_state(state, options);
    if (retval) return retval;
    retval = start_timer_thread(state);
    if (retval) return retval;
    return start_interval_timer(state);
}

namespace {

// Reads init_data.xml into state.aid. A file that is there but
// cannot be read (no permission, not a regular file, a FIFO that would
// block) gives ERR_READ, and unreadable_errno the reason; a missing one
// ERR_FOPEN.
int read_init_data_file(RUNTIME_STATE& state, int& unreadable_errno) {
    char buf[256];
    APP_INIT_DATA& aid = state.aid;
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
    unreadable_errno = 0;
    FILE* f = fopen_regular(INIT_DATA_FILE, true);
    if (!f) {
        int open_errno = errno;
        publish_init_data_values(state);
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
    publish_init_data_values(state);
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                kelpa_msg_prefix(buf, sizeof(buf)));
        return retval;
    }
    return 0;
}

}  // namespace

int parse_init_data_file(RUNTIME_STATE& state) {
    int unreadable_errno = 0;
    return read_init_data_file(state, unreadable_errno);
}

int report_app_status_aux(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time,
                          double fraction_done, int other_pid, double bytes_sent,
                          double bytes_received) {
    if (state.standalone) return 0;
    CLIENT_SHMEM* shmem = state.client_shmem.load();
    if (!shmem) return 0;
    char msg[SHMEM_CHANNEL_SIZE];
    format_report_status_msg(msg, sizeof(msg), cpu_time, checkpoint_cpu_time, fraction_done,
                             other_pid, bytes_sent, bytes_received);
    MUTEX_LOCK lock(state.app_status_mutex);
    return send_app_status_channel(state, *shmem, msg) ? 0 : ERR_WRITE;
}

bool time_to_checkpoint(RUNTIME_STATE& state) {
    if (!state.checkpoint_due) return false;
    begin_critical_section(state);
    return true;
}

void checkpoint_completed(RUNTIME_STATE& state) {
    double cpu = process_cpu_time(state) + state.aid.wu_cpu_time;
    state.last_wu_cpu_time = cpu;
    state.last_checkpoint_cpu_time = cpu;
    state.time_until_checkpoint = checkpoint_interval(state);
    end_critical_section(state);
    state.checkpoint_due = false;
}

void set_min_checkpoint_period(RUNTIME_STATE& state, int seconds) {
    state.min_checkpoint_period = seconds;
    if (seconds > state.time_until_checkpoint) state.time_until_checkpoint = seconds;
}

void set_fraction_done(RUNTIME_STATE& state, double fraction) {
    state.fraction_done = fraction;
}

double fraction_done(const RUNTIME_STATE& state) {
    return state.fraction_done;
}

double elapsed_time(const RUNTIME_STATE& state) {
    return state.running_interrupt_count * 0.1;
}

double wu_cpu_time(const RUNTIME_STATE& state) {
    return state.last_wu_cpu_time;
}

void network_usage(RUNTIME_STATE& state, double bytes_sent, double bytes_received) {
    state.bytes_sent = bytes_sent;
    state.bytes_received = bytes_received;
}

void need_network(RUNTIME_STATE& state) {
    state.want_network = 1;
    state.network_available = 0;
}

void network_done(RUNTIME_STATE& state) {
    state.want_network = 0;
}

bool network_available(const RUNTIME_STATE& state) {
    return state.network_available != 0;
}

void end_critical_section(RUNTIME_STATE& state) {
    int depth = state.in_critical_section - 1;
    if (depth < 0) depth = 0;
    state.in_critical_section = depth;
    const KELPA_OPTIONS& options = main_thread_options(state);
    if (depth > 0 || !options.act_on_control_msgs) return;
    KELPA_STATUS& status = state.status;
    if (status.no_heartbeat) runtime_exit(state, 0);
    if (status.quit_request) runtime_exit(state, 0);
    if (status.abort_request) runtime_exit(state, 194);
    MUTEX_LOCK lock(state.control_mutex);
    if (!state.suspend_pending) return;
    status.suspended = 1;
    state.suspend_pending = false;
    lock.unlock();
    enter_suspended_state(state, options, true);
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

namespace {

// Deletes the reclaimable files that are there; their total size in bytes.
double free_reclaimable_files(RUNTIME_STATE& state) {
    double freed = 0;
    for (const std::string& name : state.reclaimable_files) {
        struct stat sb;
        if (lstat(name.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
        if (unlink(name.c_str()) == 0) freed += static_cast<double>(sb.st_size);
    }
    return freed;
}

// Writes an exit file whole or not at all (temporary name, flushed to disk,
// renamed): the client never reads half of one. A write that fails (a full
// disk) is tried once more after the reclaimable files are freed.
int write_exit_file(RUNTIME_STATE& state, const char* name, const std::string& text) {
    char buf[256];
    auto body = [&text](MIOFILE& out) { out.printf("%s", text.c_str()); };
    int first = write_file_atomically(name, body);
    if (first == 0) return 0;
    double freed = free_reclaimable_files(state);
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

void add_reclaimable_file(RUNTIME_STATE& state, const char* name) {
    if (name && *name) state.reclaimable_files.push_back(name);
}

void finish_message(RUNTIME_STATE& state, int status, const char* msg, bool is_notice) {
    char buf[256];
    state.fraction_done = 1;
    fprintf(stderr, "%s called kelpa_finish(%d)\n", kelpa_msg_prefix(buf, sizeof(buf)), status);
    // The timer thread sends its last status message (when it sends any)
    // during this pause, then goes quiet.
    state.finishing = true;
    kelpa_sleep(FINISH_DRAIN_SECONDS);
    state.timer_stopped = true;
    if (main_thread_options(state).main_program) {
        // Should even the second try fail, the exit goes on without it.
        write_exit_file(state, FINISH_CALLED_FILE, finish_called_text(status, msg, is_notice));
    }
    runtime_exit(state, status);
}

int temporary_exit(RUNTIME_STATE& state, int delay, const char* reason, bool is_notice) {
    if (write_exit_file(state, TEMPORARY_EXIT_FILE,
                        temporary_exit_text(delay, reason, is_notice))) {
        return ERR_FOPEN;
    }
    runtime_exit(state, 0);
}

namespace {

void stop_interval_timer() {
    struct itimerval value;
    // A zero value disarms the timer, and a zero interval keeps it from being loaded again, so no
    // more SIGALRM signals are raised.
    memset(&value, 0, sizeof(value));
    setitimer(ITIMER_REAL, &value, nullptr);
}

// Waits (briefly) until the timer thread is between ticks and keeps it
// there: the process must not end in the middle of a tick. On the timer
// thread itself, or when a tick does not end within a second, the exit goes
// on regardless.
// The tick mutex, once taken, is never given back (the analysis cannot
// follow a lock that outlives its function by design).
void hold_timer_thread(RUNTIME_STATE& state) NO_THREAD_SAFETY_ANALYSIS {
    state.timer_stopped = true;
    if (!state.timer_thread_started) return;
    if (pthread_equal(pthread_self(), state.timer_thread_id)) return;
    for (int i = 0; i < 1000; ++i) {
        if (state.tick_mutex.try_lock()) return;  // held until the process ends
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The SIGALRM handler of the main thread: samples the resource usage,
// carries out an exit the timer thread asked for, and holds the main thread
// while the client has it suspended.
void worker_signal_handler(int) {
    int saved_errno = errno;
    RUNTIME_STATE* state = alarm_state.load();
    if (!state) {
        errno = saved_errno;
        return;
    }
    sample_resource_usage(*state);
    if (state->exit_requested && !state->exiting) {
        runtime_exit(*state, state->exit_status_request);
    }
    if (main_thread_options(*state).act_on_control_msgs) {
        while (state->status.suspended && state->in_critical_section == 0) {
            sleep(1);
        }
    }
    errno = saved_errno;
}

}  // namespace

int start_interval_timer(RUNTIME_STATE& state) {
    alarm_state.store(&state);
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

void runtime_exit(RUNTIME_STATE& state, int status) {
    char buf[256];
    state.exiting = true;
    stop_interval_timer();
    hold_timer_thread(state);
    const KELPA_OPTIONS& options = main_thread_options(state);
    if (options.main_program && state.slot_lock.locked) {
        int retval = state.slot_lock.unlock(LOCKFILE);
        if (retval) {
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", kelpa_msg_prefix(buf, sizeof(buf)),
                    retval);
            perror("file unlock failed");
        }
    }
    if (options.has_child_processes) kill_descendants(0);
    diagnostics_finish();
    fflush(nullptr);
    set_signal_exit_code(status);
    exit(status);
}
