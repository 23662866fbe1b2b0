// Failure diagnosis: VirtualBox log readers, classifiers, log dumps, the
// guest log echo and the direct launch of the VM front end.
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/wrapper_log.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "vm/vbox_base.h"

namespace {

// A tail whose length comes this close to the limit was cut from a longer
// file, so its first line is probably incomplete.
constexpr long long kTailCutSlack = 115;

constexpr unsigned kDumpTailBytes = 8192;
constexpr unsigned kGuestLogTailBytes = 16384;

const char kGuestLogMarker[] = "Guest Log:";

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Reads a slot copy of a log into text (whole, or its last max_bytes bytes).
// An unreadable copy leaves text as it was.
void read_slot_copy(const std::string& path, std::string& text, bool tail, unsigned max_bytes) {
    std::string content;
    if (read_file_string(path, content, tail ? max_bytes : 0, tail) != 0) return;
    if (tail && static_cast<long long>(content.size()) >=
                    static_cast<long long>(max_bytes) - kTailCutSlack) {
        size_t newline = content.find('\n');
        content.erase(0, newline == std::string::npos ? content.size() : newline + 1);
    }
    text.swap(content);
}

// Copies a VirtualBox log (when it exists) into the slot and reads the copy.
int read_copied_log(const std::string& source, const std::string& copy, std::string& text,
                    bool tail, unsigned max_bytes) {
    if (kelpa_file_exists(source)) kelpa_copy(source, copy);
    if (kelpa_file_exists(copy)) read_slot_copy(copy, text, tail, max_bytes);
    return 0;
}

// Reads the "%d:%d:%d.%d" time stamp at the start of a VBox.log line. The
// field widths keep every number inside a 32-bit integer.
bool parse_log_timestamp(const std::string& line, VBOX_TIMESTAMP& stamp) {
    int hours = 0, minutes = 0, seconds = 0, fraction = 0;
    if (sscanf(line.c_str(), "%9d:%9d:%9d.%9d", &hours, &minutes, &seconds, &fraction) != 4) {
        return false;
    }
    stamp.hours = hours;
    stamp.minutes = minutes;
    stamp.seconds = seconds;
    stamp.fraction = fraction;
    return true;
}

}  // namespace

int VBOX_BASE::read_service_log(std::string& text, bool tail, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    return read_copied_log(virtualbox_home_directory + "/VBoxSVC.log", slot_dir + "/VBoxSVC.log",
                           text, tail, max_bytes);
}

int VBOX_BASE::read_vm_log(std::string& text, bool tail, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    return read_copied_log(vm_name + "/Logs/VBox.log", slot_dir + "/VBox.log", text, tail,
                           max_bytes);
}

int VBOX_BASE::read_startup_log(std::string& text, bool tail, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    return read_copied_log(vm_name + "/Logs/VBoxStartup.log", slot_dir + "/VBoxStartup.log", text,
                           tail, max_bytes);
}

int VBOX_BASE::read_trace_log(std::string& text, bool tail, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string path = slot_dir + "/vbox_trace.txt";
    if (!kelpa_file_exists(path)) return ERR_NOT_FOUND;
    read_slot_copy(path, text, tail, max_bytes);
    return 0;
}

bool VBOX_BASE::log_shows_vm_extensions_disabled() {
    return contains_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                 "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

bool VBOX_BASE::log_shows_vm_extensions_in_use() {
    return contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::log_shows_vm_extensions_unsupported() {
    return contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::log_shows_power_up_failure() {
    return contains_any(vm_log, {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
    return contains_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
    return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"});
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
    std::string service_log, vm_log_tail, trace_log, startup_log;
    unsigned long exit_code = 0;
    read_service_log(service_log, true, kDumpTailBytes);
    read_vm_log(vm_log_tail, true, kDumpTailBytes);
    read_trace_log(trace_log, true, kDumpTailBytes);
    read_startup_log(startup_log, true, kDumpTailBytes);
    get_vm_exit_code(exit_code);

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Startup "
                "Log:\n\n%s\n    VM Trace Log:\n\n%s",
                service_log.c_str(), vm_log_tail.c_str(), startup_log.c_str(), trace_log.c_str());
    }
    if (exit_code != 0) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(exit_code),
                static_cast<unsigned>(exit_code));
    }
    fflush(stderr);
}

void VBOX_BASE::dump_guest_log_entries() {
    std::string log;
    read_vm_log(log, true, kGuestLogTailBytes);

    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = log.substr(start, end - start);
        size_t marker = line.find(kGuestLogMarker);
        if (marker == std::string::npos) continue;
        VBOX_TIMESTAMP stamp;
        if (!parse_log_timestamp(line, stamp)) continue;
        if (!(stamp > last_guest_log_time)) continue;
        last_guest_log_time = stamp;
        // The guest's text is data, never a format.
        wrapper_log("%s", line.c_str() + marker);
    }
}

int VBOX_BASE::launch_vm_process() {
    const std::string program = headless ? "VboxHeadless.exe" : "VirtualBox.exe";
    const std::string last_option = headless ? "--vrde config" : "--no-startvm-errormsgbox";
    std::vector<std::string> words = {program, "--startvm", vm_identifier, last_option};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::string command = words[0] + " " + words[1] + " " + words[2] + " " + words[3];

    int result = ERR_EXEC;
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        wrapper_log("Status Report: Launching virtualbox/vboxheadless failed!.");
        wrapper_log("        Error: %s (%d)", strerror(error), error);
        result = ERR_FORK;
    } else if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(errno);
    } else {
        vm_pid = pid;
        result = 0;
    }
    vbm_trace(command, "", result);
    return result;
}
