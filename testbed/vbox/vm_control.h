// What commands do to a machine's VM process: freeze, thaw, end, and read
// the guest position it publishes.
#ifndef TESTBED_VBOX_VM_CONTROL_H_
#define TESTBED_VBOX_VM_CONTROL_H_

#include <string>

#include "testbed/vbox/env.h"
#include "testbed/vbox/run_state.h"

namespace standin {

// Stops the VM process (SIGSTOP) at its next safe point between guest steps.
bool freeze_vm(const Machine& m);
bool thaw_vm(const Machine& m);  // SIGCONT
void kill_vm(const Machine& m);  // SIGKILL and wait until it is gone
// The published position; a fresh start when nothing was published yet.
RunState current_run_state(const Machine& m);
// The machine-readable state name the Console uses in VBox.log.
std::string console_state_name(const std::string& state);
// "Machine 'x' is not currently running." (no result code).
int not_running(const Machine& m);
// A saved-state file name in the snapshot folder.
std::string new_state_file(const Machine& m);

}  // namespace standin

#endif  // TESTBED_VBOX_VM_CONTROL_H_
