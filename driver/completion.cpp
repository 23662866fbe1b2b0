#include "driver/completion.h"

#include "driver/driver.h"
#include "driver/guest_files.h"
#include "lib/env.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

OUTCOME handle_completion_trigger(DRIVER& d, bool vm_registered, const std::string& text) {
    VBOX_BASE& vm = *d.vm;
    WRAPPER_STATE& s = d.state;
    wrapper_log("VM Completion File Detected.");
    parse_trigger_text(text, true, s.exit_code, s.is_notice, s.exit_message,
                       guest_path(vm.job.completion_trigger_file));
    if (!s.exit_message.empty()) {
        wrapper_log("VM Completion Message: %s.", guest_message_for_log(s.exit_message).c_str());
    }
    if (vm_registered) {
        vm.reset_vm_priority();
        vm.cleanup();
    }
    if (s.is_notice) {
        return OUTCOME::finish_with_message(s.exit_code, guest_message_for_client(s.exit_message),
                                            true);
    }
    return OUTCOME::finish(s.exit_code);
}

bool completion_file_left(DRIVER& d, std::string& text) {
    TRIGGER_WATCH watch;
    for (;;) {
        switch (look_at_trigger(watch, d.vm->job.completion_trigger_file, text)) {
            case TRIGGER_LOOK::ABSENT:
                return false;
            case TRIGGER_LOOK::READY:
                return true;
            case TRIGGER_LOOK::SETTLING:
                d.env->sleep(1);
                break;
        }
    }
}
