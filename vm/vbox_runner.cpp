// The VBoxManage command runner: one shell child per attempt, output
// captured with standard error, result code read from the output, retries
// with back-off, error report and trace files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/unique_fd.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"
#include "vm/vbox_codes.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace {

// Exit statuses of the POSIX shell for a command it could not find (127)
// or could not execute (126).
constexpr int kShellNotFound = 127;
constexpr int kShellNotExecutable = 126;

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
    bool spawn(const std::string& command, int write_fd, bool own_group) {
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            if (own_group) setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // Both streams go to the pipe, also for a shell that reports an
            // error before it reaches the command's own "2>&1".
            dup2(write_fd, STDOUT_FILENO);
            dup2(write_fd, STDERR_FILENO);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(kShellNotFound);
        }
        pid_ = pid;
        own_group_ = own_group;
        // Also set here so that the group exists before any kill, whichever
        // process runs first.
        if (own_group_) setpgid(pid_, pid_);
        return true;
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
// change of the wall clock nor a test's clock replacement moves them.
double monotonic_seconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

unsigned int query_timeout_limit = 0;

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

// One attempt; timeout 0 means no limit.
int run_attempt(const std::string& command, std::string& output, unsigned int timeout) {
    output.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        wrapper_log("vbm_popen popen failed! (%d).", errno);
        return ERR_FOPEN;
    }
    UNIQUE_FD read_end(fds[0]);
    UNIQUE_FD write_end(fds[1]);

    ShellChild child;
    if (!child.spawn(command + " 2>&1", write_end.get(), timeout > 0)) {
        wrapper_log("vbm_popen popen failed! (%d).", errno);
        return ERR_FOPEN;
    }
    write_end.reset();

    double deadline = timeout > 0 ? monotonic_seconds() + timeout : 0;
    ReadOutcome outcome = read_all(read_end.get(), output, deadline);
    if (outcome == ReadOutcome::kTimedOut) {
        child.kill_group();
        child.wait_exit();
        return ERR_TIMEOUT;
    }
    read_end.reset();
    int exit_status = child.wait_exit();

    int result = vboxmanage::result_code_of(output);
    // Without VBoxManage the shell reports a missing command and prints no
    // result code; that is a failure, not a silent success.
    if (result == 0 && (exit_status == kShellNotFound || exit_status == kShellNotExecutable)) {
        result = ERR_EXEC;
    }
    // VirtualBox refuses some commands without a code (an unknown option, a
    // missing controller, an unknown OS type); going on would build a VM that
    // lacks what the refused command was to add.
    if (result == 0 && exit_status > 0 && vboxmanage::reports_refusal(output)) {
        result = VBOX_REFUSED_WITHOUT_CODE;
    }
    return result;
}

std::string local_time_stamp() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

}  // namespace

void vbox_set_query_timeout_limit(unsigned int seconds) {
    query_timeout_limit = seconds;
}

int VBOX_BASE::vbm_popen(std::string& command, std::string& output, const char* item,
                         bool log_error, bool retry_failures, unsigned int timeout,
                         bool log_trace) {
    return vbm_popen_impl(command, output, item, log_error, retry_failures, timeout, log_trace,
                          false);
}

int VBOX_BASE::vbm_popen_bounded(std::string& command, std::string& output, const char* item,
                                 bool log_error, bool retry_failures, unsigned int timeout,
                                 bool log_trace) {
    if (timeout == 0) timeout = vboxmanage::kDefaultQueryTimeout;
    if (query_timeout_limit > 0 && timeout > query_timeout_limit) timeout = query_timeout_limit;
    return vbm_popen_impl(command, output, item, log_error, retry_failures, timeout, log_trace,
                          true);
}

int VBOX_BASE::vbm_popen_impl(std::string& command, std::string& output, const char* item,
                              bool log_error, bool retry_failures, unsigned int timeout,
                              bool log_trace, bool bounded) {
    command = "VBoxManage -q " + command;
    int retries = 0;
    double delay = 1.0;
    std::string notes;
    int result = 0;

    for (;;) {
        result = bounded ? vbm_popen_raw_bounded(command, output, timeout)
                         : vbm_popen_raw(command, output, timeout);
        if (log_trace) vbm_trace(command, output, result);
        if (result == 0) break;

        bool backs_off = false;
        if (result == VBOX_E_INVALID_OBJECT_STATE) {
            backs_off = true;
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. KELPA cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
        } else if (result == CO_E_SERVER_EXEC_FAILURE) {
            backs_off = true;
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
        }
        if (backs_off && retries != 0) delay *= 2;
        if (!retry_failures && !backs_off) break;
        // The same command line is refused again however often it is tried.
        if (result == VBOX_REFUSED_WITHOUT_CODE) break;
        // A query that hung once is likely to hang again; do not block the
        // caller for several more timeouts.
        if (bounded && result == ERR_TIMEOUT) break;
        if (retries > 4) break;
        ++retries;
        vbox_sleep(delay);
    }

    if (result != 0 && log_error) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", result,
                    command.c_str(), output.c_str());
    }
    return result;
}

int VBOX_BASE::vbm_popen_raw(const std::string& command, std::string& output,
                             unsigned int /*timeout*/) {
    return run_attempt(command, output, 0);
}

int VBOX_BASE::vbm_popen_raw_bounded(const std::string& command, std::string& output,
                                     unsigned int timeout) {
    return run_attempt(command, output, timeout);
}

void VBOX_BASE::vbm_trace(const std::string& command, const std::string& output, int result) {
    if (FILE* replay = kelpa_fopen("vbox_replay.txt", "a")) {
        fprintf(replay, "%s\n", command.c_str());
        fclose(replay);
    }
    if (FILE* trace = kelpa_fopen("vbox_trace.txt", "a")) {
        fprintf(trace, "%s (%d): ", local_time_stamp().c_str(), static_cast<int>(getpid()));
        fprintf(trace, "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.c_str(), result,
                output.c_str());
        fclose(trace);
    }
}
