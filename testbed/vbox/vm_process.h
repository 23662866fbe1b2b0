// The detached process that stands for a running VM (VBoxHeadless): it
// writes VBox.log, moves the machine state and runs the guest program.
#ifndef TESTBED_VBOX_VM_PROCESS_H_
#define TESTBED_VBOX_VM_PROCESS_H_

#include <string>

namespace standin {

// File descriptor on which the VM process reports start-up to `startvm`:
// "P<pid>" (before exec), then "R" (running), "F<message>" (power-up failed)
// or "X<code>" (ended during start-up).
constexpr int kReadyFd = 3;

int vm_process_main(const std::string& settings_file);

// VBox.log's first lines for a version string such as "7.0.14r161095".
std::string vm_log_header(const std::string& version, double wall_start, int pid, bool with_pid);

}  // namespace standin

#endif  // TESTBED_VBOX_VM_PROCESS_H_
