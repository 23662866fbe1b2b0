// Failure diagnosis: VirtualBox log readers, classifiers, log dumps and the
// guest log echo.
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/util.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"
#include "vm/vbox_log_copy.h"
#include "vm/vbox_output.h"

namespace {

constexpr unsigned kDumpTailBytes = 8192;
constexpr unsigned kGuestLogTailBytes = 16384;
// The end of the log searched for the guest's last lines when the VM stops:
// all that VirtualBox writes after them (statistics) is far less.
constexpr unsigned kFinalGuestLogBytes = 1 << 20;

// Reads a slot copy of a log into text (whole, or its last max_bytes bytes
// less a probably incomplete first line). An unreadable copy leaves text as
// it was.
void read_slot_copy(const std::string& path, std::string& text, bool tail, unsigned max_bytes) {
    std::string content;
    // Without tail the limit is passed as 0 and max_bytes is ignored, so the whole file is read.
    // The read goes into a local string, and text changes only once it has succeeded.
    if (read_file_string(path, content, tail ? max_bytes : 0, tail) != 0) return;
    if (tail) vboxmanage::trim_partial_first_line(content, max_bytes);
    text.swap(content);
}

// Brings the slot copy of a VirtualBox log up to date (when the log exists
// and this is no plan, which writes nothing) and reads the copy.
int read_copied_log(LOG_COPIES& copies, const std::string& source, const std::string& copy,
                    std::string& text, bool tail, unsigned max_bytes, bool plan_only) {
    if (!plan_only && kelpa_file_exists(source)) copies.update(source, copy);
    if (kelpa_file_exists(copy)) read_slot_copy(copy, text, tail, max_bytes);
    return 0;
}

}  // namespace

int VBOX_BASE::read_service_log(std::string& text, bool tail, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    return read_copied_log(log_copies_, install_.home_directory + "/VBoxSVC.log",
                           slot_dir + "/VBoxSVC.log", text, tail, max_bytes, plan_only_);
}

int VBOX_BASE::read_vm_log(std::string& text, bool tail, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    return read_copied_log(log_copies_, vm_name_ + "/Logs/VBox.log", slot_dir + "/VBox.log", text,
                           tail, max_bytes, plan_only_);
}

int VBOX_BASE::read_vm_log_tail(unsigned max_bytes) {
    return read_vm_log(vm_log_, true, max_bytes);
}

LOG_GROWTH VBOX_BASE::refresh_vm_log_copy() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string source = vm_name_ + "/Logs/VBox.log";
    if (!plan_only_ && kelpa_file_exists(source))
        log_copies_.update(source, slot_dir + "/VBox.log");
    return log_copies_.take_growth(slot_dir + "/VBox.log");
}

int VBOX_BASE::read_vm_log_head(std::string& text, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string source = vm_name_ + "/Logs/VBox.log";
    std::string copy = slot_dir + "/VBox.log";
    if (kelpa_file_exists(source)) log_copies_.update(source, copy);
    // The copy of a long log no longer starts where the log does.
    const std::string& path = kelpa_file_exists(source) ? source : copy;
    std::string content;
    if (read_file_string(path, content, max_bytes, false) == 0) text.swap(content);
    return 0;
}

// Leaves the source alone and shows the log as it was at the last update. It suits callers that
// have just run refresh_vm_log_copy.
void VBOX_BASE::read_vm_log_copy(std::string& text, bool tail, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string copy = slot_dir + "/VBox.log";
    if (kelpa_file_exists(copy)) read_slot_copy(copy, text, tail, max_bytes);
}

int VBOX_BASE::read_startup_log(std::string& text, bool tail, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    return read_copied_log(log_copies_, vm_name_ + "/Logs/VBoxStartup.log",
                           slot_dir + "/VBoxStartup.log", text, tail, max_bytes, plan_only_);
}

// The trace already lies in the slot, so no copy is made. Unlike the three copied logs, a missing
// file is reported to the caller.
int VBOX_BASE::read_trace_log(std::string& text, bool tail, unsigned max_bytes) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string path = slot_dir + "/vbox_trace.txt";
    if (!kelpa_file_exists(path)) return ERR_NOT_FOUND;
    read_slot_copy(path, text, tail, max_bytes);
    return 0;
}

bool VBOX_BASE::log_shows_vm_extensions_disabled() {
    return vboxmanage::log_shows_vm_extensions_disabled(vm_log_);
}

bool VBOX_BASE::log_shows_vm_extensions_in_use() {
    return vboxmanage::log_shows_vm_extensions_in_use(vm_log_);
}

bool VBOX_BASE::log_shows_vm_extensions_unsupported() {
    return vboxmanage::log_shows_vm_extensions_unsupported(vm_log_);
}

bool VBOX_BASE::log_shows_power_up_failure() {
    return vboxmanage::log_shows_power_up_failure(vm_log_);
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
    return vboxmanage::log_shows_host_out_of_memory(vm_log_);
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
    return vboxmanage::log_shows_guest_out_of_memory(vm_log_);
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
    std::string service_log, vm_log_tail, trace_log, startup_log;
    read_service_log(service_log, true, kDumpTailBytes);
    read_vm_log(vm_log_tail, true, kDumpTailBytes);
    read_trace_log(trace_log, true, kDumpTailBytes);
    read_startup_log(startup_log, true, kDumpTailBytes);

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Startup "
                "Log:\n\n%s\n    VM Trace Log:\n\n%s",
                escape_controls(service_log).c_str(), escape_controls(vm_log_tail).c_str(),
                escape_controls(startup_log).c_str(), escape_controls(trace_log).c_str());
    }
    fflush(stderr);
}

// Refreshes the copy from the VM's log before echoing, whereas echo_guest_log_copy uses the copy
// as it stands.
void VBOX_BASE::dump_guest_log_entries() {
    std::string log;
    read_vm_log(log, true, kGuestLogTailBytes);
    echo_guest_log_entries(log);
}

void VBOX_BASE::echo_guest_log_copy() {
    std::string log;
    read_vm_log_copy(log, true, kGuestLogTailBytes);
    echo_guest_log_entries(log);
}

void VBOX_BASE::echo_guest_log_entries(const std::string& log) {
    for (const std::string& line : vboxmanage::new_guest_log_lines(log, last_guest_log_time_)) {
        // The guest's text is data, never a format, and stays on its line.
        wrapper_log("%s", escape_line(line).c_str());
    }
}

void VBOX_BASE::dump_final_guest_log_entries() {
    std::string log;
    read_vm_log(log, true, kFinalGuestLogBytes);
    for (const std::string& line : vboxmanage::new_guest_log_lines(log, last_guest_log_time_)) {
        wrapper_log("%s", escape_line(line).c_str());
    }
}
