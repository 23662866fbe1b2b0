// RUNTIME_STATE: the runtime's process-wide state, one instance.
//
// The timer thread and the main thread share most of these fields. Flags
// and counters are RELAXED values (stored and loaded whole); the options
// copy, the upload outcomes and the graphics addresses are guarded by the
// mutexes named beside them. The init data record itself is touched only by
// the main thread; the few values of it that the timer thread needs are
// published into RELAXED copies whenever it is (re)read.
#ifndef VMPILOT_RUNTIME_RUNTIME_STATE_H_
#define VMPILOT_RUNTIME_RUNTIME_STATE_H_

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/filesys.h"
#include "runtime/app_init_data.h"
#include "runtime/kelpa_api.h"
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

struct RUNTIME_STATE {
    KELPA_OPTIONS options{};  // written by start-up under control_mutex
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
    std::vector<UPLOAD_FILE_STATUS> upload_file_status;  // guarded by upload_mutex
    std::mutex upload_mutex;

    // Graphics addresses, guarded by graphics_mutex.
    char web_graphics_url[GRAPHICS_ADDRESS_SIZE] = {};
    bool send_web_graphics_url = false;
    char remote_desktop_addr[GRAPHICS_ADDRESS_SIZE] = {};
    bool send_remote_desktop_addr = false;
    std::mutex graphics_mutex;

    std::atomic<void (*)()> timer_callback{nullptr};
    std::mutex control_mutex;
    // The app-status channel has two writers in this process (the timer
    // thread's own reports and kelpa_report_app_status_aux).
    std::mutex app_status_mutex;

    // Init data values the timer thread reads.
    RELAXED<int> client_pid;
    RELAXED<double> fraction_done_start;
    RELAXED<double> fraction_done_end;

    // Timer thread bookkeeping.
    pthread_t main_thread_id{};
    pthread_t timer_thread_id{};
    RELAXED<bool> timer_thread_started;
    RELAXED<bool> exiting;  // kelpa_exit has begun
    // Held by the timer thread for one whole tick; taken by the exit routine
    // so that the process never ends in the middle of a tick.
    std::mutex tick_mutex;
};

// The single instance. It is never destroyed, so the timer thread may run
// until the very end of the process.
extern RUNTIME_STATE& runtime_state;

// The options as the timer thread should see them (a copy taken under
// control_mutex).
KELPA_OPTIONS runtime_options();

// The task's CPU time from the last resource-usage sample.
double process_cpu_time();
// Samples the process's own resource usage into runtime_state.
void sample_resource_usage();

// The checkpoint interval from the init data and the minimum period.
int checkpoint_interval();

#endif  // VMPILOT_RUNTIME_RUNTIME_STATE_H_
