// Bounded waits on child processes and conditions. Each gives up after the
// seconds it is given, so that a test that goes wrong fails with a message
// instead of running into the test runner's timeout.
#ifndef VMPILOT_TESTS_SUPPORT_WAIT_FOR_H
#define VMPILOT_TESTS_SUPPORT_WAIT_FOR_H

#include <sys/types.h>

#include "tests/support/child_process.h"

namespace test_support {

// Polls pred every interval seconds (10 ms by default) until it holds
// (true) or seconds pass (false); pred is asked once more at the end.
template <class Pred>
bool wait_until(double seconds, Pred pred, double interval = 0.01) {
    double end = monotonic_now() + seconds;
    for (;;) {
        if (pred()) return true;
        if (monotonic_now() >= end) return false;
        sleep_for(interval);
    }
}

// waitpid (pid, status, options) bounded to seconds: pid when the child
// reported what options ask for (an end, and a stop with WUNTRACED or a
// continue with WCONTINUED), 0 on timeout, -1 on error.
pid_t waitpid_within(pid_t pid, int* status, int options, double seconds);

// Reaps child pid, waiting up to seconds for it to end by itself; past
// that, kills it (SIGKILL) and reaps it. True when it ended by itself.
bool reap_within(pid_t pid, int* status, double seconds);

}  // namespace test_support

#endif
