#include "lib/procinfo.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "lib/unique_fd.h"
#include "lib/util.h"

namespace {

// Clock ticks per second of the stat times, taken as fixed.
constexpr double kTicksPerSecond = 100;
constexpr int kLowPriority = 39;
constexpr int kKillWaits = 10;
// Scans of the table for descendants that a stop has not reached yet.
constexpr int kStopScans = 10;

// Parses one stat line into info; false unless all 39 fields scan. The
// command name is whatever lies between the "(" after the id and the line's
// last ")": a name may itself hold parentheses, blanks or newlines, but the
// fields after it never hold a ")".
bool parse_stat_line(const char* line, PROCINFO& info) {
    int prefix = 0;
    if (sscanf(line, "%d (%n", &info.id, &prefix) != 1 || prefix == 0) return false;
    const char* name = line + prefix;
    const char* name_end = strrchr(name, ')');
    if (!name_end) return false;
    char state;
    int i_unused;
    unsigned long lu_unused;
    unsigned long minflt, majflt, utime, stime, vsize;
    int priority, rss;
    int n =
        sscanf(name_end + 1,
               " %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %d %d %d %d %d %d "
               "%lu %lu %d %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d",
               &state, &info.parent_id, &i_unused, &i_unused, &i_unused, &i_unused, &lu_unused,
               &minflt, &lu_unused, &majflt, &lu_unused, &utime, &stime, &i_unused, &i_unused,
               &priority, &i_unused, &i_unused, &i_unused, &lu_unused, &vsize, &rss, &lu_unused,
               &lu_unused, &lu_unused, &lu_unused, &lu_unused, &lu_unused, &lu_unused, &lu_unused,
               &lu_unused, &lu_unused, &lu_unused, &lu_unused, &lu_unused, &i_unused, &i_unused);
    if (n != 37) return false;
    size_t length = std::min(static_cast<size_t>(name_end - name), sizeof(info.command) - 1);
    memcpy(info.command, name, length);
    info.command[length] = '\0';
    info.swap_size = static_cast<double>(vsize);
    info.working_set_size = static_cast<double>(rss) * getpagesize();
    info.page_fault_count = minflt + majflt;
    info.user_time = utime / kTicksPerSecond;
    info.kernel_time = stime / kTicksPerSecond;
    info.is_low_priority = priority == kLowPriority;
    info.is_platform_process = info.id == getpid() || strcasestr(info.command, "kelpa");
    return true;
}

// Reads the whole stat file rather than one line: a newline in the command
// name must not cut the fields after it off.
bool read_process(const char* proc_dir, const char* name, PROCINFO& info) {
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s/stat", proc_dir, name);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char text[1024];
    size_t length = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[length] = '\0';
    return length > 0 && parse_stat_line(text, info);
}

void link_children(PROC_MAP& table) {
    for (auto& [id, info] : table) {
        auto parent = table.find(info.parent_id);
        if (parent != table.end()) parent->second.children.push_back(id);
    }
}

// One level of a depth-first walk: a process and the next of its children
// to visit.
struct WALK_FRAME {
    PROCINFO* process;
    size_t next_child;
};

}  // namespace

int procinfo_setup(PROC_MAP& table) {
    return procinfo_setup_from("/proc", table);
}

int procinfo_setup_from(const char* proc_dir, PROC_MAP& table) {
    DIR* dir = opendir(proc_dir);
    if (!dir) {
        fprintf(stderr, "procinfo_setup(): can't open /proc\n");
        return 0;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        PROCINFO info;
        if (read_process(proc_dir, entry->d_name, info)) table[info.id] = std::move(info);
    }
    closedir(dir);
    link_children(table);
    return 0;
}

double process_tree_cpu_time(int pid) {
    PROC_MAP table;
    procinfo_setup(table);
    return process_tree_cpu_time(table, pid);
}

// Walks without recursion so that no process table, however deep, can
// exhaust the stack.
double process_tree_cpu_time(PROC_MAP& table, int pid) {
    auto root = table.find(pid);
    if (root == table.end()) return 0;
    double user = 0, kernel = 0;
    auto visit = [&](PROCINFO& p) {
        p.scanned = true;
        p.is_platform_process = true;
        user += p.user_time;
        kernel += p.kernel_time;
    };
    visit(root->second);
    std::vector<WALK_FRAME> stack{{&root->second, 0}};
    while (!stack.empty()) {
        WALK_FRAME& frame = stack.back();
        if (frame.next_child >= frame.process->children.size()) {
            stack.pop_back();
            continue;
        }
        auto child = table.find(frame.process->children[frame.next_child++]);
        if (child == table.end()) continue;
        if (child->second.scanned) {
            // An already visited child ends the visit of its siblings.
            stack.pop_back();
            continue;
        }
        visit(child->second);
        stack.push_back({&child->second, 0});
    }
    return user + kernel;
}

void get_descendants(int pid, std::vector<int>& descendants) {
    PROC_MAP table;
    procinfo_setup(table);
    get_descendants(table, pid, descendants);
}

void get_descendants(PROC_MAP& table, int pid, std::vector<int>& descendants) {
    descendants.clear();
    auto root = table.find(pid);
    if (root == table.end()) return;
    root->second.scanned = true;
    std::vector<WALK_FRAME> stack{{&root->second, 0}};
    while (!stack.empty()) {
        WALK_FRAME& frame = stack.back();
        if (frame.next_child >= frame.process->children.size()) {
            stack.pop_back();
            continue;
        }
        int id = frame.process->children[frame.next_child++];
        auto child = table.find(id);
        // A process already listed (or pid itself) is listed only once, so
        // a malformed table never makes a caller signal a process twice or
        // signal itself.
        if (child == table.end() || child->second.scanned) continue;
        descendants.push_back(id);
        child->second.scanned = true;
        stack.push_back({&child->second, 0});
    }
}

namespace {

// How long a suspension or resumption waits, in all, for its signals to
// take hold. A process that cannot act on a signal (one waiting on its
// vfork child, or in an uninterruptible wait) must not keep the caller, the
// runtime's timer thread, from its other work for longer.
constexpr double kSettleSeconds = 5;
constexpr long kSettlePollNanoseconds = 1000000;

// The scheduling state letter of a process ('T' stopped by a signal, 't'
// stopped by a tracer, 'Z' a zombie), or 0 when it is gone. The state
// follows the stat line's last ")".
char process_state(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char text[1024];
    size_t length = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[length] = '\0';
    const char* close_paren = strrchr(text, ')');
    if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0') return 0;
    return close_paren[2];
}

// A process that can fork no more: stopped, or ended.
bool has_stopped(int pid) {
    char state = process_state(pid);
    return state == 0 || state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

bool has_continued(int pid) {
    return process_state(pid) != 'T';
}

// Waits until settled holds for each of the processes, polling their state,
// until the deadline (monotonic seconds). A signal is only queued when
// kill() returns; the process acts on it when it next runs.
template <class Settled>
void wait_settled(std::vector<int> pids, double deadline, Settled settled) {
    for (;;) {
        pids.erase(std::remove_if(pids.begin(), pids.end(), settled), pids.end());
        if (pids.empty() || monotonic_time() >= deadline) return;
        struct timespec pause = {0, kSettlePollNanoseconds};
        nanosleep(&pause, nullptr);  // a signal cutting it short only polls sooner
    }
}

}  // namespace

// A descendant may fork between the scan and its stop; the child it made
// would keep running. kill() returns before the stop has taken hold, so each
// scan's new processes are waited for until they show as stopped, and only
// then is the table read again, until a scan finds no one new: a stopped
// process forks no more, and every child it made before is in the table.
void suspend_or_resume_descendants(bool resume) {
    double deadline = monotonic_time() + kSettleSeconds;
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    if (resume) {
        std::vector<int> signalled;
        for (int pid : descendants) {
            if (kill(pid, SIGCONT) == 0) signalled.push_back(pid);
        }
        wait_settled(std::move(signalled), deadline, has_continued);
        return;
    }
    std::set<int> seen;
    for (int scan = 0; scan < kStopScans; scan++) {
        std::vector<int> signalled;
        for (int pid : descendants) {
            if (seen.insert(pid).second && kill(pid, SIGSTOP) == 0) signalled.push_back(pid);
        }
        if (signalled.empty()) return;
        wait_settled(std::move(signalled), deadline, has_stopped);
        get_descendants(getpid(), descendants);
    }
}

namespace {

void terminate_each(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid > 0) kill(pid, SIGTERM);
    }
}

// Whether any of the processes is a child of this process that is still
// there or has just ended (and is now reaped).
bool any_child_present(const std::vector<int>& pids) {
    bool present = false;
    for (int pid : pids) {
        int status;
        if (pid > 0 && waitpid(pid, &status, WNOHANG) >= 0) present = true;
    }
    return present;
}

}  // namespace

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    if (child_pid == 0) {
        terminate_each(descendants);
        return;
    }
    if (child_pid > 0) kill(child_pid, SIGTERM);
    for (int wait = 0; wait < kKillWaits; wait++) {
        if (!any_child_present(descendants)) return;
        // kelpa_sleep, not sleep: the runtime's timer signal would cut a
        // plain sleep short and shrink the grace period to a fraction.
        kelpa_sleep(1);
    }
    terminate_each(descendants);
    get_descendants(getpid(), descendants);
    terminate_each(descendants);
}

bool process_command_line(int pid, std::vector<std::string>& args, size_t max_bytes) {
    args.clear();
    if (pid <= 0) return false;
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return false;
    std::string text;
    char buffer[4096];
    while (text.size() < max_bytes) {
        size_t want = std::min(sizeof buffer, max_bytes - text.size());
        ssize_t n = read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    // Every argument ends with a NUL; text after the last one was cut off.
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
        args.push_back(text.substr(start, nul - start));
    }
    return !args.empty();
}
