/*
 * Turns the guest's completion file into the job's final outcome, keeping the parsed result in the
 * driver's state.
 */
#include "driver/completion.h"

#include "driver/driver.h"
#include "driver/guest_files.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

OUTCOME handle_completion_trigger(DRIVER& d, bool vm_registered) {
    VBOX_BASE& vm = *d.vm;
    WRAPPER_STATE& s = d.state;
    wrapper_log("VM Completion File Detected.");
    read_completion_trigger(vm.completion_trigger_file, s.exit_code, s.is_notice, s.exit_message);
    if (!s.exit_message.empty()) wrapper_log("VM Completion Message: %s.", s.exit_message.c_str());
    if (vm_registered) {
        vm.reset_vm_priority();
        vm.cleanup();
    }
    // Only a notice carries the message into the outcome; otherwise it appears in the log alone.
    if (s.is_notice) return OUTCOME::finish_with_message(s.exit_code, s.exit_message, true);
    return OUTCOME::finish(s.exit_code);
}
