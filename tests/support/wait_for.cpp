/*
 * Polls waitpid with WNOHANG instead of blocking in it, so the time limit holds while the child
 * runs on.
 */
#include "tests/support/wait_for.h"

#include <signal.h>
#include <sys/wait.h>

namespace test_support {

pid_t waitpid_within(pid_t pid, int* status, int options, double seconds) {
    pid_t got = 0;
    wait_until(seconds, [&] {
        got = waitpid(pid, status, options | WNOHANG);
        return got != 0;
    });
    return got;
}

bool reap_within(pid_t pid, int* status, double seconds) {
    if (waitpid_within(pid, status, 0, seconds) == pid) return true;
    kill(pid, SIGKILL);
    // The killed child stays a zombie until this wait collects it.
    waitpid_within(pid, status, 0, 10);
    return false;
}

}  // namespace test_support
