/*
 * Starts programs with fork and execve, collects what they print and how they end, and keeps the
 * time for bounded waits. One internal routine does the fork for start_child, run_captured and
 * CAPTURED_CHILD alike; they differ in where the output goes and who waits. In CAPTURED_CHILD,
 * start hands a pipe and a pid to finish or, failing that, to the destructor. Deadlines rest on
 * the monotonic clock, and shell commands take a separate path through popen.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/support/files.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace test_support {

namespace {

// True when the "NAME=value" entry sets the name that `other` sets (or, for
// an `other` of a bare "NAME", takes out).
bool same_name(const char* entry, const std::string& other) {
    // The comparison takes in the '=', so that PATH does not match PATHS: for "PATH=/x" the '=' is
    // at 4 and five characters are compared.
    size_t name = other.find('=');
    if (name == std::string::npos) {
        return !strncmp(entry, other.c_str(), other.size()) && entry[other.size()] == '=';
    }
    return !strncmp(entry, other.c_str(), name + 1);
}

// Our environment with the names of `replaced` taken out, then `replaced`,
// each name once (its last entry).
std::vector<std::string> environment_with(const std::vector<std::string>& replaced) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool kept = true;
        for (const std::string& r : replaced) kept = kept && !same_name(*e, r);
        if (kept) env.push_back(*e);
    }
    // A later entry of the same name drops an earlier one, and bare names are not passed on:
    // {"A=1", "A=2", "B"} gives A=2 and no B, while {"A=1", "A"} gives no A at all.
    for (size_t i = 0; i < replaced.size(); ++i) {
        bool last = true;
        for (size_t j = i + 1; j < replaced.size(); ++j) {
            last = last && !same_name(replaced[i].c_str(), replaced[j]);
        }
        if (last && replaced[i].find('=') != std::string::npos) env.push_back(replaced[i]);
    }
    return env;
}

// Ends with the null pointer that execve needs. The pointers lead into the strings, which must
// stay alive and unchanged as long as they are used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

pid_t spawn(const CHILD_SPEC& spec, int out_fd) {
    std::vector<std::string> args = spec.argv;
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> env = environment_with(spec.env);
    std::vector<char*> envp = pointers(env);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        // Parent and child both set the group, as either may run first and a later kill of the
        // group must find it.
        setpgid(0, 0);
        if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) _exit(126);
        if (null_fd >= 0) dup2(null_fd, 0);
        if (out_fd >= 0) {
            dup2(out_fd, 1);
            if (spec.merge_stderr) dup2(out_fd, 2);
        }
        if (argv[0]) execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (null_fd >= 0) close(null_fd);
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

}  // namespace

pid_t start_child(const CHILD_SPEC& spec) {
    if (spec.output_fd >= 0) return spawn(spec, spec.output_fd);
    int out_fd = -1;
    if (!spec.output_path.empty()) {
        int mode = spec.append_output ? O_APPEND : O_TRUNC;
        out_fd = open(spec.output_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
    }
    pid_t pid = spawn(spec, out_fd);
    if (out_fd >= 0) close(out_fd);
    return pid;
}

CHILD_END wait_child(pid_t pid, double timeout_seconds) {
    CHILD_END end;
    // waitpid and kill give zero and negative pids a wider meaning (a group or many processes), so
    // a failed start must stop here.
    if (pid <= 0) return end;
    double deadline = monotonic_now() + timeout_seconds;
    int status = 0;
    for (;;) {
        // Asking before looking at the clock lets a child that has already ended be collected even
        // with a timeout of 0.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return end;
        if (monotonic_now() > deadline) {
            end.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid_within(pid, &status, 0, 10);
            return end;
        }
        sleep_for(0.05);
    }
    if (WIFEXITED(status)) {
        end.exited = true;
        end.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

std::string run_captured(const CHILD_SPEC& spec) {
    std::string out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return out;
    pid_t pid = spawn(spec, fds[1]);
    // Our copy of the write end must go before reading, or the read would never see the end of the
    // output. Reading comes before waiting because a child with a full pipe blocks until someone
    // empties it.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return out;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

int CAPTURED_RUN::find(const std::string& prefix, int from) const {
    for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> CAPTURED_RUN::starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
}

std::string CAPTURED_RUN::text() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

CAPTURED_CHILD::~CAPTURED_CHILD() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid_within(pid_, nullptr, 0, 10);
    }
    if (fd_ >= 0) close(fd_);
}

bool CAPTURED_CHILD::start(const std::vector<std::string>& argv, const std::string& cwd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) return false;
    // The clock starts before the fork, so the timeout given to finish covers the start as well.
    start_ = monotonic_now();
    CHILD_SPEC spec;
    spec.argv = argv;
    spec.dir = cwd;
    spec.output_fd = fds[1];
    spec.merge_stderr = false;
    pid_ = start_child(spec);
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return false;
    }
    fd_ = fds[0];
    return true;
}

CAPTURED_RUN CAPTURED_CHILD::finish(double timeout) {
    CAPTURED_RUN run;
    std::string out;
    char buf[4096];
    while (fd_ >= 0) {
        double left = start_ + timeout - monotonic_now();
        if (left <= 0) {
            kill(pid_, SIGKILL);
            break;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        // The 1 ms added keeps a remainder below a millisecond from becoming a zero timeout that
        // would spin: 0.0004 s gives 1, 2.5 s gives 2501.
        int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (n <= 0) continue;
        ssize_t got = read(fd_, buf, sizeof(buf));
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // Output closed early does not mean ended: the wait keeps to the same
    // deadline, then kills.
    int wait_status = 0;
    double left = std::max(start_ + timeout - monotonic_now(), 0.0);
    // A wait_status left at 0 does not read as signalled, so a wait that fails without a status
    // leaves run.status at -1. A child ended by SIGKILL gives 128 + 9 = 137.
    if (pid_ > 0 && (reap_within(pid_, &wait_status, left) || WIFSIGNALED(wait_status))) {
        run.status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
    pid_ = -1;
    run.seconds = monotonic_now() - start_;
    run.lines = split_lines(out);
    return run;
}

std::string shell_output(const std::string& command, int* status) {
    std::string out;
    if (status) *status = -1;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    int wait_status = pclose(pipe);
    if (status && wait_status != -1 && WIFEXITED(wait_status)) *status = WEXITSTATUS(wait_status);
    return out;
}

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_for(double seconds) {
    if (seconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep writes the time still left into ts, so a signal splits the sleep but does not
    // shorten it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool process_running(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The text reads like "12 (a) b) S 1": the name may hold spaces and brackets, so the last ')'
    // ends it and the state letter stands two characters on.
    size_t close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z';
}

}  // namespace test_support
