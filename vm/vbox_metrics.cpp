// Throttles, network access and counters, the VM process id, exit code, CPU
// time and scheduling priority.
#include <sys/resource.h>

#include <string>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

namespace {

constexpr int kLowPriority = 10;
constexpr int kNormalPriority = 0;

}  // namespace

int VBOX_VM::set_cpu_usage(int percent) {
    wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
    std::string command = "controlvm " + shell_quote(vm_identifier) + " cpuexecutioncap " +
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
        command = "bandwidthctl " + shell_quote(vm_identifier) + " set " +
                  shell_quote(vm_identifier + "_net") + " --limit ";
        if (kilobytes_per_second == 0) {
            command += "1024G ";
            item = "network throttle (set default value)";
        } else {
            command += std::to_string(kilobytes_per_second) + "K ";
            item = "network throttle (set)";
        }
    } else {
        command = "modifyvm " + shell_quote(vm_identifier) + " --nicspeed1 " +
                  std::to_string(kilobytes_per_second) + " ";
    }
    return runner().popen(command, output, VBM_OPTIONS(item).control());
}

int VBOX_VM::set_network_access(bool enabled) {
    network_suspended = !enabled;
    wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    const char* state = enabled ? "on " : "off ";
    std::string command;
    if (online) {
        // A running VM holds its session lock, which modifyvm needs; the
        // link state is the run-time form of the cable setting.
        command = "controlvm " + shell_quote(vm_identifier) + " setlinkstate1 " + state;
    } else {
        command = "modifyvm " + shell_quote(vm_identifier) + " --cableconnected1 " + state;
    }
    std::string output;
    return runner().popen(command, output,
                          VBM_OPTIONS(enabled ? "enable network" : "disable network").control());
}

int VBOX_VM::get_network_bytes_sent(double& bytes) {
    std::string command = "debugvm " + shell_quote(vm_identifier) +
                          " statistics --pattern \"/Devices/*/TransmitBytes\" ";
    std::string output;
    int result = runner().popen(command, output, VBM_OPTIONS("get bytes sent").query());
    if (result != 0) return result;
    bytes = vboxmanage::sum_counter_values(output);
    return 0;
}

int VBOX_VM::get_network_bytes_received(double& bytes) {
    std::string command = "debugvm " + shell_quote(vm_identifier) +
                          " statistics --pattern \"/Devices/*/ReceiveBytes\" ";
    std::string output;
    int result = runner().popen(command, output, VBM_OPTIONS("get bytes received").query());
    if (result != 0) return result;
    bytes = vboxmanage::sum_counter_values(output);
    return 0;
}

int VBOX_VM::get_vm_process_id() {
    std::string log;
    read_vm_log(log, false, 0);
    int pid = 0;
    if (!vboxmanage::find_vm_process_id(log, pid)) return ERR_NOT_FOUND;
    vm_pid = pid;
    return 0;
}

double VBOX_VM::get_vm_cpu_time() {
    double time = process_tree_cpu_time(vm_pid);
    if (time > current_cpu_time) current_cpu_time = time;
    return current_cpu_time;
}

int VBOX_VM::lower_vm_priority() {
    if (vm_pid <= 0) return 0;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), kLowPriority);
}

int VBOX_VM::reset_vm_priority() {
    if (vm_pid <= 0) return 0;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), kNormalPriority);
}

}  // namespace vboxmanage
