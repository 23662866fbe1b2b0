/*
 * Runs the task in a forked child and keeps the parent as its supervisor. The child goes through
 * normal start-up with the supervising options cleared, while the parent sets up its own state and
 * enters a loop of 0.1 s steps. Each step takes at most one heartbeat and one control message,
 * relays the latter as a signal and checks that the client is alive; every tenth step also polls
 * for the child's end. The loop is left only by ending the process.
 */
#include "runtime/supervisor.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/util.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/timer.h"

namespace {

constexpr int ABORT_EXIT_STATUS = 194;

[[noreturn]] void kill_child_and_exit(RUNTIME_STATE& state, pid_t child, int status) {
    // SIGKILL also ends a child that SIGSTOP has stopped.
    kill(child, SIGKILL);
    runtime_exit(state, status);
}

// One message from the process-control channel, relayed as a signal.
void relay_control_msg(RUNTIME_STATE& state, pid_t child) {
    CLIENT_SHMEM* shmem = state.client_shmem.load();
    char msg[SHMEM_MSG_SIZE];
    if (!shmem || !channel_get(shmem->shm->process_control_request, msg)) return;
    if (match_tag(msg, "<suspend/>")) {
        kill(child, SIGSTOP);
    } else if (match_tag(msg, "<resume/>")) {
        kill(child, SIGCONT);
    } else if (match_tag(msg, "<quit/>")) {
        kill_child_and_exit(state, child, 0);
    } else if (match_tag(msg, "<abort/>")) {
        kill_child_and_exit(state, child, ABORT_EXIT_STATUS);
    }
}

[[noreturn]] void supervise(RUNTIME_STATE& state, pid_t child) {
    for (;;) {
        kelpa_sleep(0.1);
        // client_dead measures time by this count, so the loop has to advance it.
        state.interrupt_count = state.interrupt_count + 1;
        if (state.client_shmem.load()) {
            handle_heartbeat_msg(state);
            relay_control_msg(state, child);
        }
        // Without a client (standalone) there is no heartbeat to miss.
        if (main_thread_options(state).check_heartbeat && client_dead(state))
            kill_child_and_exit(state, child, 0);
        if (state.interrupt_count % 10) continue;
        int wait_status = 0;
        // WNOHANG keeps the relay going while the child runs. Without WUNTRACED a stopped child is
        // not reported, so a suspension is not taken for an exit.
        if (waitpid(child, &wait_status, WNOHANG) == child) {
            finish_message(state, child_exit_status(wait_status), nullptr, false);
        }
    }
}

}  // namespace

int child_exit_status(int wait_status) {
    // On Linux exit(3) arrives as 0x300 and gives 3; death by signal 9 is passed on as the raw 9.
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return wait_status;
}

int run_supervisor(RUNTIME_STATE& state, const KELPA_OPTIONS& options) {
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        KELPA_OPTIONS child_options = options;
        // A get empties the channel, so a child that also read these messages would take them from
        // the parent.
        child_options.main_program = 0;
        child_options.check_heartbeat = 0;
        child_options.handle_process_control = 0;
        child_options.run_in_child_process = 0;
        child_options.has_child_processes = 0;
        return start_runtime(state, child_options);
    }
    KELPA_OPTIONS parent_options = options;
    parent_options.send_status_msgs = 0;
    int retval = init_runtime_state(state, parent_options);
    if (retval) {
        // The child is already running and would otherwise go on without a supervisor.
        kill(child, SIGKILL);
        return retval;
    }
    supervise(state, child);
}
