// Throttles, network access and counters, the VM process id, exit code, CPU
// time and scheduling priority.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

namespace {

constexpr int kLowPriority = 10;
constexpr int kNormalPriority = 0;
constexpr unsigned kProcessIdHeadBytes = 65536;
// Calls of get_vm_cpu_time between two walks of the whole process table.
constexpr int kCpuTreeWalkEvery = 30;
constexpr double kTicksPerSecond = 100;  // as the process table reads them

// User plus system CPU seconds of one process from its /proc/<pid>/stat and
// its start time (field 22); false when it is gone or cannot be read.
bool process_cpu(int pid, double& seconds, unsigned long long& start) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    ssize_t n;
    do {
        n = read(fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    const char* close_paren = strrchr(buffer, ')');
    if (!close_paren) return false;
    char state = 0;
    unsigned long utime = 0, stime = 0;
    unsigned long long starttime = 0;
    // Fields 3 to 22 after the command name.
    if (sscanf(close_paren + 1,
               " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %llu",
               &state, &utime, &stime, &starttime) != 4) {
        return false;
    }
    if (state == 'Z') return false;
    seconds = (utime + stime) / kTicksPerSecond;
    start = starttime;
    return true;
}

}  // namespace

int VBOX_VM::set_cpu_usage(int percent) {
    wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
    std::string command = "controlvm " + shell_quote(vm_identifier_) + " cpuexecutioncap " +
                          std::to_string(percent) + " ";
    std::string output;
    return runner().popen(command, output, VBM_OPTIONS("CPU throttle").control());
}

int VBOX_VM::set_network_usage(int kilobytes_per_second) {
    if (kilobytes_per_second == 0) {
        wrapper_log("Setting network throttle for VM. (1024GB)");
    } else {
        wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes_per_second);
    }
    std::string command, output;
    const char* item = "network throttle";
    if (is_version_newer(4, 2, 0)) {
        command = "bandwidthctl " + shell_quote(vm_identifier_) + " set " +
                  shell_quote(vm_identifier_ + "_net") + " --limit ";
        if (kilobytes_per_second == 0) {
            command += "1024G ";
            item = "network throttle (set default value)";
        } else {
            command += std::to_string(kilobytes_per_second) + "K ";
            item = "network throttle (set)";
        }
    } else {
        command = "modifyvm " + shell_quote(vm_identifier_) + " --nicspeed1 " +
                  std::to_string(kilobytes_per_second) + " ";
    }
    return runner().popen(command, output, VBM_OPTIONS(item).control());
}

int VBOX_VM::set_network_access(bool enabled) {
    set_network_suspended(!enabled);
    wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    const char* state = enabled ? "on " : "off ";
    std::string command;
    if (is_online()) {
        // A running VM holds its session lock, which modifyvm needs; the
        // link state is the run-time form of the cable setting.
        command = "controlvm " + shell_quote(vm_identifier_) + " setlinkstate1 " + state;
    } else {
        command = "modifyvm " + shell_quote(vm_identifier_) + " --cableconnected1 " + state;
    }
    std::string output;
    return runner().popen(command, output,
                          VBM_OPTIONS(enabled ? "enable network" : "disable network").control());
}

int VBOX_VM::get_network_bytes_sent(double& bytes) {
    std::string command = "debugvm " + shell_quote(vm_identifier_) +
                          " statistics --pattern \"/Devices/*/TransmitBytes\" ";
    std::string output;
    int result = runner().popen(command, output, VBM_OPTIONS("get bytes sent").query());
    if (result != 0) return result;
    bytes = vboxmanage::sum_counter_values(output);
    return 0;
}

int VBOX_VM::get_network_bytes_received(double& bytes) {
    std::string command = "debugvm " + shell_quote(vm_identifier_) +
                          " statistics --pattern \"/Devices/*/ReceiveBytes\" ";
    std::string output;
    int result = runner().popen(command, output, VBM_OPTIONS("get bytes received").query());
    if (result != 0) return result;
    bytes = vboxmanage::sum_counter_values(output);
    return 0;
}

int VBOX_VM::get_vm_process_id() {
    // VirtualBox writes the process id among the log's first lines.
    std::string log;
    read_vm_log_head(log, kProcessIdHeadBytes);
    int pid = 0;
    if (!vboxmanage::find_vm_process_id(log, pid)) return ERR_NOT_FOUND;
    vm_pid_ = pid;
    return 0;
}

// The VM process rarely has descendants, and they rarely change: the tree
// is found by a walk of the whole process table, and the calls between two
// walks read only the stat files of the processes found. A process of the
// tree that ended or whose id went to another process, or a new VM process,
// brings the next walk forward.
double VBOX_VM::get_vm_cpu_time() {
    double time = 0;
    bool walk = cpu_tree_.empty() || cpu_tree_.front().pid != vm_pid_ ||
                ++cpu_tree_calls_ >= kCpuTreeWalkEvery;
    if (!walk) {
        for (const CPU_TREE_MEMBER& member : cpu_tree_) {
            double seconds = 0;
            unsigned long long start = 0;
            if (!process_cpu(member.pid, seconds, start) || start != member.start) {
                walk = true;
                break;
            }
            time += seconds;
        }
    }
    if (walk) {
        cpu_tree_calls_ = 0;
        cpu_tree_.clear();
        PROC_MAP table;
        procinfo_setup(table);
        std::vector<int> members;
        if (table.count(vm_pid_)) {
            get_descendants(table, vm_pid_, members);
            members.insert(members.begin(), vm_pid_);
        }
        for (int pid : members) {
            const PROCINFO& p = table[pid];
            time += p.user_time + p.kernel_time;
            double seconds = 0;
            unsigned long long start = 0;
            if (process_cpu(pid, seconds, start)) cpu_tree_.push_back({pid, start});
        }
    }
    if (time > current_cpu_time_) current_cpu_time_ = time;
    return current_cpu_time_;
}

int VBOX_VM::lower_vm_priority() {
    if (vm_pid_ <= 0) return 0;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid_), kLowPriority);
}

int VBOX_VM::reset_vm_priority() {
    if (vm_pid_ <= 0) return 0;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid_), kNormalPriority);
}

}  // namespace vboxmanage
