// RUNTIME_STATE: everything one runtime keeps between calls. Its owner
// makes it and hands it to each function that works on it (the real client,
// client.h, owns the one of this process; a test may make its own).
//
// The timer thread and the main thread share most of these fields. Flags
// and counters are RELAXED values (stored and loaded whole); the options
// copy, the upload outcomes and the graphics addresses are GUARDED_BY the
// mutexes named beside them, which Clang's thread-safety analysis checks.
// The init data record itself is touched only by the main thread; the few
// values of it that the timer thread needs are published into RELAXED copies
// whenever it is (re)read.
#ifndef VMPILOT_RUNTIME_RUNTIME_STATE_H_
#define VMPILOT_RUNTIME_RUNTIME_STATE_H_

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib/filesys.h"
#include "lib/thread_annotations.h"
#include "runtime/app_init_data.h"
#include "runtime/kelpa_types.h"
#include "runtime/relaxed.h"
#include "runtime/shmem.h"

// One upload outcome read from a "kelpa_ufs_" file.
struct UPLOAD_FILE_STATUS {
    std::string name;  // logical file name
    int status;        // 0 = uploaded
};

// The last sample of the process's own resource usage (user and system CPU
// seconds), taken by the interval-timer handler on the main thread.
struct RESOURCE_USAGE {
    RELAXED<double> user_time;
    RELAXED<double> system_time;
};

constexpr int GRAPHICS_ADDRESS_SIZE = 256;
// The checkpoint period when the init data names none.
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;

struct RUNTIME_STATE {
    // Read and written under control_mutex. Start-up on the main thread is
    // the only writer, so the main thread reads them through
    // main_thread_options() without it.
    KELPA_OPTIONS options GUARDED_BY(control_mutex){};
    KELPA_STATUS status;
    APP_INIT_DATA aid;  // main thread only
    RELAXED<bool> standalone;
    std::atomic<CLIENT_SHMEM*> client_shmem{nullptr};
    FILE_LOCK slot_lock;  // main thread only

    RELAXED<double> fraction_done;
    RELAXED<double> initial_wu_cpu_time;
    RELAXED<double> last_wu_cpu_time;
    RELAXED<double> last_checkpoint_cpu_time;
    RELAXED<int> time_until_checkpoint;
    RELAXED<bool> checkpoint_due;
    RELAXED<int> min_checkpoint_period;
    RELAXED<int> in_critical_section;
    RELAXED<bool> suspend_pending;
    RELAXED<int> interrupt_count;
    RELAXED<int> running_interrupt_count;
    RELAXED<int> heartbeat_giveup_count;
    RELAXED<bool> finishing;
    RELAXED<bool> timer_stopped;
    RELAXED<bool> exit_requested;
    RELAXED<int> exit_status_request;
    RESOURCE_USAGE resource_usage;
    RELAXED<int> want_network;
    RELAXED<int> network_available{1};
    RELAXED<double> bytes_sent;
    RELAXED<double> bytes_received;

    // Trickles and uploads.
    RELAXED<bool> have_new_trickle_up;
    RELAXED<bool> have_new_upload_file;
    RELAXED<bool> watch_trickle_down;
    RELAXED<bool> have_trickle_down{true};
    MUTEX upload_mutex;
    std::vector<UPLOAD_FILE_STATUS> upload_file_status GUARDED_BY(upload_mutex);

    // Graphics addresses: set by the task, sent by the timer thread.
    MUTEX graphics_mutex;
    char web_graphics_url[GRAPHICS_ADDRESS_SIZE] GUARDED_BY(graphics_mutex) = {};
    bool send_web_graphics_url GUARDED_BY(graphics_mutex) = false;
    char remote_desktop_addr[GRAPHICS_ADDRESS_SIZE] GUARDED_BY(graphics_mutex) = {};
    bool send_remote_desktop_addr GUARDED_BY(graphics_mutex) = false;

    std::atomic<void (*)()> timer_callback{nullptr};
    MUTEX control_mutex;
    // The app-status channel of the shared segment has two writers in this
    // process (the timer thread's own reports and the task's): each send
    // REQUIRES it (send_app_status_channel).
    MUTEX app_status_mutex;

    // Init data values the timer thread reads.
    RELAXED<int> client_pid;
    RELAXED<double> fraction_done_start;
    RELAXED<double> fraction_done_end;

    // Timer thread bookkeeping.
    pthread_t main_thread_id{};
    pthread_t timer_thread_id{};
    RELAXED<bool> timer_thread_started;
    RELAXED<bool> timer_thread_exit;  // the timer thread has asked for the exit
    RELAXED<bool> exiting;            // the exit routine has begun
    // Held by the timer thread for one whole tick; taken by the exit routine
    // so that the process never ends in the middle of a tick.
    MUTEX tick_mutex;

    // Files of the slot that the program can do without, freed when an exit
    // file cannot be written. Main thread only.
    std::vector<std::string> reclaimable_files;
};

// The options as the timer thread should see them (a copy taken under
// control_mutex).
KELPA_OPTIONS runtime_options(RUNTIME_STATE& state) EXCLUDES(state.control_mutex);
// The options as the main thread reads them: start-up, on that thread, is
// their only writer, so its own reads need no lock. (The exit routine reads
// them from the SIGALRM handler, where taking the lock could deadlock with
// the code it interrupted.)
const KELPA_OPTIONS& main_thread_options(const RUNTIME_STATE& state);

// The task's CPU time from the last resource-usage sample.
double process_cpu_time(const RUNTIME_STATE& state);
// Samples the process's own resource usage into the state.
void sample_resource_usage(RUNTIME_STATE& state);

// The checkpoint interval from the init data and the minimum period.
int checkpoint_interval(const RUNTIME_STATE& state);

// Places msg on the app-status channel of the segment: false while the
// previous message waits there.
bool send_app_status_channel(RUNTIME_STATE& state, CLIENT_SHMEM& shmem, const char* msg)
    REQUIRES(state.app_status_mutex);

#endif  // VMPILOT_RUNTIME_RUNTIME_STATE_H_
