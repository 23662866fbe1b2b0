/*
 * Works on a RUNTIME_STATE passed in by the caller and keeps nothing of its own.
 * sample_resource_usage stores user and system seconds that process_cpu_time later adds, so the
 * CPU time is as old as the last sample, and 0 before the first.
 */
#include "runtime/runtime_state.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <climits>
#include <cmath>

KELPA_OPTIONS runtime_options(RUNTIME_STATE& state) {
    MUTEX_LOCK lock(state.control_mutex);
    return state.options;
}

const KELPA_OPTIONS& main_thread_options(const RUNTIME_STATE& state) NO_THREAD_SAFETY_ANALYSIS {
    return state.options;
}

double process_cpu_time(const RUNTIME_STATE& state) {
    return state.resource_usage.user_time + state.resource_usage.system_time;
}

void sample_resource_usage(RUNTIME_STATE& state) {
    struct rusage usage;
    // A failed call leaves the previous sample in place.
    if (getrusage(RUSAGE_SELF, &usage)) return;
    state.resource_usage.user_time = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    state.resource_usage.system_time = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

int checkpoint_interval(const RUNTIME_STATE& state) {
    double period = state.aid.checkpoint_period;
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
    if (x < state.min_checkpoint_period) x = state.min_checkpoint_period;
    // Reached when neither source gives a usable value: a period of 0.9 truncates to 0 and, with a
    // minimum of 0, becomes 300.
    if (x == 0) x = DEFAULT_CHECKPOINT_PERIOD;
    return x;
}

bool send_app_status_channel(RUNTIME_STATE&, CLIENT_SHMEM& shmem, const char* msg) {
    return channel_send(shmem.shm->app_status, msg);
}
