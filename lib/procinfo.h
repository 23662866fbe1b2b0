// The process table read from /proc, and what is computed from it: the CPU
// time of a process tree and the descendants of a process.
#ifndef VMPILOT_LIB_PROCINFO_H_
#define VMPILOT_LIB_PROCINFO_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// One process as read from its /proc/<pid>/stat line.
struct PROCINFO {
    int id = 0;
    int parent_id = 0;
    double swap_size = 0;                // virtual memory size, bytes
    double working_set_size = 0;         // resident pages times the page size, bytes
    unsigned long page_fault_count = 0;  // minor plus major faults
    double user_time = 0;                // seconds (ticks / 100)
    double kernel_time = 0;              // seconds (ticks / 100)
    // This process itself, or a command name containing "kelpa" in any case.
    bool is_platform_process = false;
    bool is_low_priority = false;  // priority field equals 39
    char command[256] = {};        // command name without its parentheses
    bool scanned = false;          // visited by a tree walk
    std::vector<int> children;     // ids of the processes whose parent this is
};

// Process id to its record, ordered by id.
using PROC_MAP = std::map<int, PROCINFO>;

// Fills the table from /proc; a process whose stat line does not scan is
// left out. With /proc unreadable, writes a line to stderr and leaves the
// table unchanged. Always 0.
int procinfo_setup(PROC_MAP& table);
// The same from another directory laid out like /proc.
int procinfo_setup_from(const char* proc_dir, PROC_MAP& table);

// CPU seconds (user plus kernel) of process pid and all its descendants; 0
// for a pid that is not in the table.
double process_tree_cpu_time(int pid);
// The same on a table filled by procinfo_setup (marks the walked entries).
double process_tree_cpu_time(PROC_MAP& table, int pid);

// Ids of all descendants of pid, depth first, each before its own
// descendants; pid itself is not listed.
void get_descendants(int pid, std::vector<int>& descendants);
void get_descendants(PROC_MAP& table, int pid, std::vector<int>& descendants);

// SIGCONT (resume) or SIGSTOP to every descendant of this process. Errors
// are ignored. Stopping waits until the processes signalled show as stopped
// (or ended), then reads the table again while it finds descendants not yet
// signalled (forked before their parent's stop took hold), up to 10 scans.
// Resuming waits until none of them shows as stopped. Each waits at most
// 5 seconds in all for processes that do not act on the signal.
void suspend_or_resume_descendants(bool resume);

// Terminates the descendants of this process. With child_pid 0, SIGTERM to
// each at once. Otherwise SIGTERM to child_pid, then up to 10 seconds for
// the children to go, then SIGTERM to whatever descendants remain.
void kill_descendants(int child_pid = 0);

// The arguments of process pid as /proc/<pid>/cmdline gives them, read
// through one descriptor and at most max_bytes of it (an argument cut there
// is dropped). False when the process does not exist, cannot be read, or
// shows no arguments (a kernel thread, a zombie).
bool process_command_line(int pid, std::vector<std::string>& args, size_t max_bytes = 65536);

#endif  // VMPILOT_LIB_PROCINFO_H_
