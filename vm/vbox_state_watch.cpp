#include "vm/vbox_state_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/unique_fd.h"

namespace vbox_watch {

namespace {

const char kVmChange[] = "Changing the VM state from '";
const char kVmChangeTo[] = "' to '";
const char kConsoleChange[] = "Console: Machine state changed to '";

bool state_name_char(char c, bool vm_machine) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    if (vm_machine) return c == '_';
    return c >= 'a' && c <= 'z';
}

// Reads a quoted state name starting at `at` (just after the opening
// quote); on success `at` is past the closing quote.
bool read_name(const std::string& line, size_t& at, bool vm_machine, std::string& name) {
    size_t end = at;
    while (end < line.size() && state_name_char(line[end], vm_machine)) ++end;
    // Fails on an empty name, on a name cut off at the end of the line and on a character outside
    // the allowed set: 'running' in a VM line stops at its first letter, so end == at.
    if (end == at || end >= line.size() || line[end] != '\'') return false;
    name = line.substr(at, end - at);
    at = end + 1;
    return true;
}

// Nothing but an optional period and blanks (a carriage return) may follow.
bool at_line_end(const std::string& line, size_t at) {
    if (at < line.size() && line[at] == '.') ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\r' || line[at] == '\t')) ++at;
    return at == line.size();
}

// A descriptor of process pid (pidfd_open), or -1 where the kernel has none.
// A kernel (or a tool running the program) without them says so once; the
// watch then never asks again.
int open_process_descriptor(int pid) {
#ifdef SYS_pidfd_open
    static bool unavailable = false;
    if (unavailable) return -1;
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        return static_cast<int>(fd);
    }
    if (errno == ENOSYS || errno == EPERM) unavailable = true;
#else
    (void)pid;
#endif
    return -1;
}

// A process descriptor turns readable once its process has ended.
bool descriptor_says_ended(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The parent process id and command name of pid from /proc/<pid>/stat.
bool parent_of(int pid, int& parent, std::string& parent_name) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char buffer[1024];
    ssize_t n;
    do {
        n = read(fd.get(), buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    std::string stat(buffer, static_cast<size_t>(n));
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return false;
    // Field 3 (state), then field 4 (parent).
    parent = std::atoi(stat.c_str() + close + 4);
    if (parent <= 1) return false;
    path = "/proc/" + std::to_string(parent) + "/comm";
    UNIQUE_FD comm(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!comm.valid()) return false;
    do {
        n = read(comm.get(), buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    parent_name.assign(buffer, static_cast<size_t>(n));
    while (!parent_name.empty() && parent_name.back() == '\n') parent_name.pop_back();
    return true;
}

}  // namespace

double quiet_phase(const std::string& vm_name) {
    // FNV-1a: the same name gives the same phase in every run.
    uint32_t hash = 2166136261u;
    for (unsigned char c : vm_name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return static_cast<double>(hash % 1000u) * kMaxQuietSeconds / 1000.0;
}

bool mentions_state_change(const std::string& line) {
    if (is_guest_log_line(line)) return false;
    return line.find("Changing the VM state") != std::string::npos ||
           line.find("Machine state changed") != std::string::npos;
}

bool is_guest_log_line(const std::string& line) {
    return line.find("Guest Log:") != std::string::npos;
}

LOG_LINE_KIND classify_log_line(const std::string& line, std::string* state) {
    if (is_guest_log_line(line)) return LOG_LINE_KIND::kOther;
    std::string from, to;
    size_t at = line.find(kVmChange);
    if (at != std::string::npos) {
        at += sizeof kVmChange - 1;
        if (!read_name(line, at, true, from)) return LOG_LINE_KIND::kOther;
        if (line.compare(at - 1, sizeof kVmChangeTo - 1, kVmChangeTo) != 0) {
            return LOG_LINE_KIND::kOther;
        }
        at += sizeof kVmChangeTo - 2;
        if (!read_name(line, at, true, to) || !at_line_end(line, at)) return LOG_LINE_KIND::kOther;
        if (state) *state = to;
        return LOG_LINE_KIND::kVmStateChange;
    }
    at = line.find(kConsoleChange);
    if (at != std::string::npos) {
        at += sizeof kConsoleChange - 1;
        if (!read_name(line, at, false, to) || !at_line_end(line, at)) {
            return LOG_LINE_KIND::kOther;
        }
        if (state) *state = to;
        return LOG_LINE_KIND::kConsoleStateChange;
    }
    return LOG_LINE_KIND::kOther;
}

uint64_t process_start_time(int pid) {
    if (pid <= 0) return 0;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    char buffer[1024];
    ssize_t n;
    do {
        n = read(fd.get(), buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    std::string stat(buffer, static_cast<size_t>(n));
    // The command name in parentheses may hold blanks and parentheses; the
    // fields after the last ')' are plain numbers: state is field 3,
    // starttime field 22.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        if (at >= stat.size()) return 0;
        if (field == 3 && stat[at] == 'Z') return 0;  // a zombie has ended
        if (field == 22) return std::strtoull(stat.c_str() + at, nullptr, 10);
        while (at < stat.size() && stat[at] != ' ') ++at;
    }
    return 0;
}

void VBOX_STATE_WATCH::add_log_text(const std::string& text) {
    size_t begin = 0;
    for (;;) {
        size_t newline = text.find('\n', begin);
        if (newline == std::string::npos) break;
        std::string line = partial_line_ + text.substr(begin, newline - begin);
        partial_line_.clear();
        begin = newline + 1;
        std::string state;
        switch (classify_log_line(line, &state)) {
            case LOG_LINE_KIND::kVmStateChange:
                last_vm_state_ = state;
                change_seen_ = true;
                break;
            case LOG_LINE_KIND::kConsoleStateChange:
                last_console_state_ = state;
                change_seen_ = true;
                break;
            case LOG_LINE_KIND::kOther:
                if (mentions_state_change(line)) {
                    unreadable_line_seen_ = true;
                    change_seen_ = true;
                }
                break;
        }
    }
    // A runaway line without a line feed is not a state change line.
    if (partial_line_.size() + (text.size() - begin) <= 4096) {
        partial_line_ += text.substr(begin);
    } else {
        partial_line_.clear();
    }
}

void VBOX_STATE_WATCH::log_rewritten() {
    partial_line_.clear();
    change_seen_ = true;
}

VBOX_STATE_WATCH::~VBOX_STATE_WATCH() {
    forget_process();
}

void VBOX_STATE_WATCH::forget_process() {
    if (pid_fd_ >= 0) close(pid_fd_);
    if (service_fd_ >= 0) close(service_fd_);
    pid_fd_ = -1;
    service_fd_ = -1;
}

void VBOX_STATE_WATCH::remember_process(int pid, uint64_t start_time) {
    forget_process();
    watched_pid_ = pid;
    watched_start_ = start_time;
}

bool VBOX_STATE_WATCH::process_alive(int pid) {
    if (pid <= 0) return true;
    if (pid == watched_pid_ && pid_fd_ >= 0) {
        // One poll: no signal, no /proc read while the process lives.
        if (service_fd_ >= 0 && descriptor_says_ended(service_fd_)) {
            // VirtualBox's service ended under a running VM: what a new one
            // says must be asked at once.
            close(service_fd_);
            service_fd_ = -1;
            change_seen_ = true;
        }
        return !descriptor_says_ended(pid_fd_);
    }
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    uint64_t start = process_start_time(pid);
    if (start == 0) return false;
    if (pid != watched_pid_) remember_process(pid, start);
    if (start != watched_start_) return false;
    // Opened after the start time matched: the descriptor is of this very
    // process, and a later reuse of the id cannot fool it. Checked once more
    // so that a process that ended (and whose id was reused) in between is
    // not taken.
    int fd = open_process_descriptor(pid);
    if (fd >= 0 && process_start_time(pid) != watched_start_) {
        close(fd);
        return false;
    }
    pid_fd_ = fd;
    int parent = 0;
    std::string parent_name;
    if (pid_fd_ >= 0 && parent_of(pid, parent, parent_name) && parent_name == "VBoxSVC") {
        service_fd_ = open_process_descriptor(parent);
    }
    return true;
}

bool VBOX_STATE_WATCH::query_due(double now, bool process_gone) const {
    if (!queried_ || !last_query_ok_) return true;
    if (change_seen_ || change_expected_ || process_gone) return true;
    // A clock that went back (host time set) also brings the query forward.
    return now - last_query_ >= kMaxQuietSeconds - phase_ || now < last_query_;
}

void VBOX_STATE_WATCH::query_done(double now, bool ok) {
    // The phase shortens quiet periods until one of them has run out.
    bool quiet_ran_out = queried_ && last_query_ok_ && !change_seen_ && !change_expected_ &&
                         now - last_query_ >= kMaxQuietSeconds - phase_;
    if (ok && quiet_ran_out) phase_ = 0;
    queried_ = true;
    last_query_ok_ = ok;
    last_query_ = now;
    change_seen_ = false;
    change_expected_ = false;
}

}  // namespace vbox_watch
