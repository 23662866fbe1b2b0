// Test helpers: bounded waits on child processes and conditions. Each gives
// up after the seconds it is given, so that a test that goes wrong fails
// with a message instead of running into the test runner's timeout.
#ifndef VMPILOT_LIB_WAIT_FOR_TESTS_H
#define VMPILOT_LIB_WAIT_FOR_TESTS_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

namespace lib_test {

inline double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Polls pred every 10 ms until it holds (true) or seconds pass (false).
template <class Pred>
bool wait_until(double seconds, Pred pred) {
    double end = monotonic_seconds() + seconds;
    for (;;) {
        if (pred()) return true;
        if (monotonic_seconds() >= end) return false;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// waitpid (pid, status, options) bounded to seconds: pid when the child
// reported what options ask for (an end, and a stop with WUNTRACED or a
// continue with WCONTINUED), 0 on timeout, -1 on error.
inline pid_t waitpid_within(pid_t pid, int* status, int options, double seconds) {
    pid_t got = 0;
    wait_until(seconds, [&] {
        got = waitpid(pid, status, options | WNOHANG);
        return got != 0;
    });
    return got;
}

// Reaps child pid, waiting up to seconds for it to end by itself; past
// that, kills it (SIGKILL) and reaps it. True when it ended by itself.
inline bool reap_within(pid_t pid, int* status, double seconds) {
    if (waitpid_within(pid, status, 0, seconds) == pid) return true;
    kill(pid, SIGKILL);
    waitpid_within(pid, status, 0, 10);
    return false;
}

}  // namespace lib_test

#endif
