// The real environment: monotonic_time and dtime for the clocks,
// kelpa_sleep, and one /bin/sh child per command line, its standard output
// and error read from one pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "lib/env.h"
#include "lib/unique_fd.h"
#include "lib/util.h"

extern char** environ;

namespace {

// The spawn attributes and file actions of one child, destroyed on every
// path out.
class SpawnSetup {
  public:
    SpawnSetup() {
        attr_ok_ = posix_spawnattr_init(&attr_) == 0;
        actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (attr_ok_) posix_spawnattr_destroy(&attr_);
        if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Both streams on write_fd, the signal mask cleared and, for own_group,
    // a process group of the child's own. Returns 0 or an error number.
    int prepare(int write_fd, bool own_group) {
        if (!attr_ok_ || !actions_ok_) return ENOMEM;
        short flags = POSIX_SPAWN_SETSIGMASK;
        if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
        sigset_t none;
        sigemptyset(&none);
        int rc = posix_spawnattr_setsigmask(&attr_, &none);
        if (rc == 0 && own_group) rc = posix_spawnattr_setpgroup(&attr_, 0);
        if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
        // Both streams go to the pipe, also for a shell that reports an
        // error before it reaches the command's own "2>&1".
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, write_fd, STDOUT_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, write_fd, STDERR_FILENO);
        return rc;
    }

    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    bool attr_ok_ = false;
    bool actions_ok_ = false;
};

// A shell child, reaped whatever path leaves the scope. A bounded command
// runs in a process group of its own, so that at its deadline the shell and
// everything it started can be killed together; other commands stay in this
// program's group, as under popen.
class ShellChild {
  public:
    ShellChild() = default;
    ~ShellChild() {
        if (pid_ > 0) {
            if (own_group_) kill_group();
            wait_exit();
        }
    }
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    // Starts /bin/sh -c command with standard output and error on write_fd.
    // Returns 0 or the error number of the failed call.
    int spawn(const std::string& command, int write_fd, bool own_group) {
        SpawnSetup setup;
        int rc = setup.prepare(write_fd, own_group);
        if (rc != 0) return rc;
        char sh[] = "sh";
        char dash_c[] = "-c";
        std::string line = command;
        char* argv[] = {sh, dash_c, &line[0], nullptr};
        pid_t pid = 0;
        rc = posix_spawn(&pid, "/bin/sh", setup.actions(), setup.attr(), argv, environ);
        if (rc != 0) return rc;
        pid_ = pid;
        own_group_ = own_group;
        return 0;
    }

    void kill_group() {
        if (pid_ > 0 && own_group_) kill(-pid_, SIGKILL);
    }

    // Waits for the shell; returns its exit status, or -1 when it did not
    // exit normally or could not be waited for.
    int wait_exit() {
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t got;
        do {
            got = waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
        pid_ = 0;
        if (got < 0 || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

  private:
    pid_t pid_ = 0;
    bool own_group_ = false;
};

enum class ReadOutcome { kEnd, kTimedOut, kError };

// Deadlines of bounded commands use the monotonic clock, so that neither a
// change of the wall clock nor a virtual clock moves them.
double monotonic_seconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads the pipe in chunks of at most 255 bytes until end of input or, when
// deadline is positive, until monotonic_seconds() passes it.
ReadOutcome read_all(int fd, std::string& output, double deadline) {
    char buffer[256];
    for (;;) {
        if (deadline > 0) {
            double remaining = deadline - monotonic_seconds();
            if (remaining <= 0) return ReadOutcome::kTimedOut;
            struct pollfd pfd = {fd, POLLIN, 0};
            int wait_ms = remaining > 1.0 ? 1000 : static_cast<int>(remaining * 1000) + 1;
            int ready = ::poll(&pfd, 1, wait_ms);
            if (ready < 0 && errno != EINTR) return ReadOutcome::kError;
            if (ready <= 0) continue;
        }
        ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadOutcome::kError;
        }
        if (n == 0) return ReadOutcome::kEnd;
        output.append(buffer, static_cast<size_t>(n));
    }
}

// Exit status of a child whose exec failed, as the shell reports a command
// it cannot find.
constexpr int kExecFailedStatus = 127;

// posix_spawn reports both a failed process creation and a failed exec of
// the shell; only the first means that no process could be started.
bool no_process(int error) {
    return error == EAGAIN || error == ENOMEM || error == ENOSYS;
}

class POSIX_ENV : public Env {
  public:
    double now() override { return monotonic_time(); }
    double wall() override { return dtime(); }
    void sleep(double seconds) override { kelpa_sleep(seconds); }

    COMMAND_RESULT run(const std::string& command_line, double timeout) override {
        COMMAND_RESULT result;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            result.error = errno;
            return result;
        }
        UNIQUE_FD read_end(fds[0]);
        UNIQUE_FD write_end(fds[1]);

        bool bounded = timeout > 0;
        ShellChild child;
        int rc = child.spawn(command_line + " 2>&1", write_end.get(), bounded);
        if (rc != 0 && no_process(rc)) {
            result.error = rc;
            return result;
        }
        result.started = true;
        if (rc != 0) {
            // The process existed but could not run the shell: the answer a
            // child gives that cannot exec (status 127, nothing printed).
            result.exit_status = kExecFailedStatus;
            return result;
        }
        write_end.reset();

        double deadline = bounded ? monotonic_seconds() + timeout : 0;
        ReadOutcome outcome = read_all(read_end.get(), result.output, deadline);
        if (outcome == ReadOutcome::kTimedOut) {
            child.kill_group();
            child.wait_exit();
            result.timed_out = true;
            return result;
        }
        read_end.reset();
        result.exit_status = child.wait_exit();
        return result;
    }
};

}  // namespace

Env& default_env() {
    // Stateless, so that its destruction at exit cannot affect a late caller.
    static POSIX_ENV env;
    return env;
}
