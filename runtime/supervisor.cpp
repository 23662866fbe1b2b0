/*
 * Forks the task and keeps the parent as its relay. The child goes through the normal start-up
 * with reduced options, while the parent sets up its own runtime state and enters an endless loop.
 * Each pass of about 0.1 s advances the tick count, takes heartbeat and control messages, and
 * turns the latter into signals. The parent leaves the loop only by ending its own process, either
 * after killing the child or with a status derived from the child's.
 */
#include "runtime/supervisor.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/util.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/timer.h"

namespace {

constexpr int ABORT_EXIT_STATUS = 194;

// SIGKILL also ends a child that an earlier SIGSTOP has stopped.
[[noreturn]] void kill_child_and_exit(pid_t child, int status) {
    kill(child, SIGKILL);
    kelpa_exit(status);
}

// One message from the process-control channel, relayed as a signal.
void relay_control_msg(pid_t child) {
    CLIENT_SHMEM* shmem = runtime_state.client_shmem.load();
    char msg[SHMEM_MSG_SIZE];
    if (!shmem || !channel_get(shmem->shm->process_control_request, msg)) return;
    if (match_tag(msg, "<suspend/>")) {
        kill(child, SIGSTOP);
    } else if (match_tag(msg, "<resume/>")) {
        kill(child, SIGCONT);
    } else if (match_tag(msg, "<quit/>")) {
        kill_child_and_exit(child, 0);
    } else if (match_tag(msg, "<abort/>")) {
        kill_child_and_exit(child, ABORT_EXIT_STATUS);
    }
}

[[noreturn]] void supervise(pid_t child) {
    for (;;) {
        kelpa_sleep(0.1);
        // No timer thread runs in the parent, so this loop must advance the count that client_dead
        // measures against.
        runtime_state.interrupt_count = runtime_state.interrupt_count + 1;
        if (runtime_state.client_shmem.load()) {
            handle_heartbeat_msg();
            relay_control_msg(child);
        }
        // Without a client (standalone) there is no heartbeat to miss.
        if (runtime_state.options.check_heartbeat && client_dead()) kill_child_and_exit(child, 0);
        // Looks for the child's end on every tenth pass, about once a second, and WNOHANG keeps
        // the relay running meanwhile.
        if (runtime_state.interrupt_count % 10) continue;
        int wait_status = 0;
        if (waitpid(child, &wait_status, WNOHANG) == child) {
            kelpa_finish(child_exit_status(wait_status));
        }
    }
}

}  // namespace

int child_exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return wait_status;
}

int run_supervisor(const KELPA_OPTIONS& options) {
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        KELPA_OPTIONS child_options = options;
        // A channel message can be taken only once, so the child must leave heartbeat and control
        // messages to the parent.
        child_options.main_program = 0;
        child_options.check_heartbeat = 0;
        child_options.handle_process_control = 0;
        child_options.run_in_child_process = 0;
        child_options.has_child_processes = 0;
        return kelpa_init_options(&child_options);
    }
    KELPA_OPTIONS parent_options = options;
    parent_options.send_status_msgs = 0;
    int retval = init_runtime_state(parent_options);
    if (retval) {
        kill(child, SIGKILL);
        return retval;
    }
    supervise(child);
}
