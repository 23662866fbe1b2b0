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
#include <cmath>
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
            if (own_group_) kill_all();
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

    // Kills the command's group, or the shell alone when it shares this
    // program's group. The shell is not reaped before the group is killed,
    // so its process id (the group's id) cannot have been reused.
    void kill_all() {
        if (pid_ <= 0) return;
        if (own_group_) {
            kill(-pid_, SIGKILL);
        } else {
            kill(pid_, SIGKILL);
        }
    }

    // Whether the shell has ended, without reaping it.
    bool has_ended() {
        if (pid_ <= 0) return true;
        siginfo_t info{};
        int rc;
        do {
            rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        return rc < 0 || info.si_pid != 0;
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

enum class ReadOutcome { kEnd, kShellEnded, kTimedOut, kInterrupted, kCut, kError };

// Deadlines of bounded commands use the monotonic clock, so that neither a
// change of the wall clock nor a virtual clock moves them.
double monotonic_seconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// How often, at most, the shell is looked at while its output is read.
constexpr double kShellLookSeconds = 0.05;

// What ends the wait for a command: its deadline and its interruption check.
class COMMAND_WATCH {
  public:
    explicit COMMAND_WATCH(const RUN_LIMITS& limits) : limits_(limits) {
        double now = monotonic_seconds();
        deadline_ = limits.timeout > 0 ? now + limits.timeout : 0;
        next_check_ = now;
    }

    // kEnd while the command may go on, else what ends it. Asks the check
    // when it is due.
    ReadOutcome look(double now) {
        if (deadline_ > 0 && now >= deadline_) return ReadOutcome::kTimedOut;
        if (limits_.interrupted && now >= next_check_) {
            if (limits_.interrupted()) return ReadOutcome::kInterrupted;
            next_check_ = now + kInterruptionPollSeconds;
        }
        return ReadOutcome::kEnd;
    }

    // Seconds until the next thing to look at, at most `cap`.
    double wait_before(double now, double cap) const {
        double wait = cap;
        if (deadline_ > 0 && deadline_ - now < wait) wait = deadline_ - now;
        if (limits_.interrupted && next_check_ - now < wait) wait = next_check_ - now;
        return wait > 0 ? wait : 0;
    }

  private:
    const RUN_LIMITS& limits_;
    double deadline_ = 0;
    double next_check_ = 0;
};

int milliseconds_of(double seconds) {
    return seconds <= 0 ? 0 : static_cast<int>(seconds * 1000) + 1;
}

// Reads the pipe in chunks of at most 255 bytes until end of input, until
// kOutputGraceSeconds after the shell ended (kShellEnded: a process it left
// holds the pipe), or until a limit ends the command.
ReadOutcome read_output(int fd, ShellChild& child, const RUN_LIMITS& limits, std::string& output) {
    COMMAND_WATCH watch(limits);
    char buffer[256];
    double next_look = 0;
    double ended_at = 0;
    for (;;) {
        double now = monotonic_seconds();
        ReadOutcome limit = watch.look(now);
        if (limit != ReadOutcome::kEnd) return limit;
        if (ended_at == 0 && now >= next_look) {
            if (child.has_ended()) ended_at = now;
            next_look = now + kShellLookSeconds;
        }
        if (ended_at > 0 && now >= ended_at + kOutputGraceSeconds) return ReadOutcome::kShellEnded;
        double cap = ended_at > 0 ? ended_at + kOutputGraceSeconds - now : next_look - now;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, milliseconds_of(watch.wait_before(now, cap)));
        if (ready < 0 && errno != EINTR) return ReadOutcome::kError;
        if (ready <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadOutcome::kError;
        }
        if (n == 0) return ReadOutcome::kEnd;
        output.append(buffer, static_cast<size_t>(n));
        if (limits.max_output > 0 && output.size() >= limits.max_output) {
            output.resize(limits.max_output);
            return ReadOutcome::kCut;
        }
    }
}

// After the end of its output, waits for the shell within the same limits
// (a shell may close its output and go on).
ReadOutcome wait_for_shell(ShellChild& child, const RUN_LIMITS& limits) {
    COMMAND_WATCH watch(limits);
    double pause = 0.001;
    for (;;) {
        if (child.has_ended()) return ReadOutcome::kEnd;
        double now = monotonic_seconds();
        ReadOutcome limit = watch.look(now);
        if (limit != ReadOutcome::kEnd) return limit;
        double wait = watch.wait_before(now, pause);
        struct timespec ts = {
            static_cast<time_t>(wait),
            static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
        nanosleep(&ts, nullptr);
        if (pause < kShellLookSeconds) pause *= 2;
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
    // Asks at each signal (the runtime's SIGALRM, ten a second) rather than
    // on a timer of its own, which would wake the process as often again.
    bool sleep_until_woken(double seconds, const std::function<bool()>& woken) override {
        if (!(seconds > 0) || !std::isfinite(seconds)) return false;
        const double end = monotonic_time() + seconds;
        for (;;) {
            double now = monotonic_time();
            if (!(now < end)) return false;
            double until = now + kWakeLongestSeconds;
            sleep_until_signal(until < end ? until : end);
            if (woken()) return true;
        }
    }

    COMMAND_RESULT run(const std::string& command_line, const RUN_LIMITS& limits) override {
        COMMAND_RESULT result;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            result.error = errno;
            return result;
        }
        UNIQUE_FD read_end(fds[0]);
        UNIQUE_FD write_end(fds[1]);

        bool bounded = limits.timeout > 0;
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

        ReadOutcome outcome = read_output(read_end.get(), child, limits, result.output);
        if (outcome == ReadOutcome::kEnd) outcome = wait_for_shell(child, limits);
        switch (outcome) {
            case ReadOutcome::kTimedOut:
                result.timed_out = true;
                break;
            case ReadOutcome::kInterrupted:
                result.interrupted = true;
                break;
            case ReadOutcome::kCut:
                result.output_cut = true;
                break;
            case ReadOutcome::kShellEnded:
                // What the shell left behind goes with its group; without a
                // group of its own it is left, its pipe closed.
                read_end.reset();
                if (bounded) child.kill_all();
                result.exit_status = child.wait_exit();
                return result;
            case ReadOutcome::kEnd:
            case ReadOutcome::kError:
                read_end.reset();
                result.exit_status = child.wait_exit();
                return result;
        }
        child.kill_all();
        child.wait_exit();
        return result;
    }
};

}  // namespace

Env& default_env() {
    // Stateless, so that its destruction at exit cannot affect a late caller.
    static POSIX_ENV env;
    return env;
}
