/*
 * Turns the guest's completion file into the job's final outcome. completion_file_left polls the
 * file until look_at_trigger finds it ready or absent, and handle_completion_trigger parses the
 * text, removes a registered VM and builds the finish.
 */
#include "driver/completion.h"

#include "driver/driver.h"
#include "driver/guest_files.h"
#include "lib/env.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

OUTCOME handle_completion_trigger(DRIVER& d, bool vm_registered, const std::string& text) {
    VBOX_BASE& vm = *d.vm;
    wrapper_log("VM Completion File Detected.");
    // What the guest wrote: its status (0 unless it says otherwise), whether
    // the volunteer is to see the message, and the message.
    int status = 0;
    bool is_notice = false;
    std::string message;
    parse_trigger_text(text, true, status, is_notice, message,
                       guest_path(vm.job().completion_trigger_file));
    if (!message.empty()) {
        wrapper_log("VM Completion Message: %s.", guest_message_for_log(message).c_str());
    }
    if (vm_registered) {
        vm.reset_vm_priority();
        vm.cleanup();
    }
    // The guest's message goes into the outcome only when is_notice is set; otherwise it appears
    // in the log alone and the outcome carries just the status.
    if (is_notice) {
        return OUTCOME::finish_with_message(status, guest_message_for_client(message), true);
    }
    return OUTCOME::finish(status);
}

bool completion_file_left(DRIVER& d, std::string& text) {
    TRIGGER_WATCH watch;
    for (;;) {
        switch (look_at_trigger(watch, d.vm->job().completion_trigger_file, text)) {
            case TRIGGER_LOOK::ABSENT:
                return false;
            case TRIGGER_LOOK::READY:
                return true;
            case TRIGGER_LOOK::SETTLING:
                d.env->sleep(1);
                // Leaves the switch, not the loop, so the same watch is passed to the next look.
                break;
        }
    }
}
