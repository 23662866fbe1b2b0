#include "driver/detection_log.h"

#include <string>

#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_base.h"

void log_detection_messages(VBOX_BASE& vm, const APP_INIT_DATA& aid, const WRAPPER_OPTIONS& options,
                            bool standalone) {
    if (options.trickle_interval > 0) {
        wrapper_log("Feature: Enabling trickle-ups (Interval: %f)", options.trickle_interval);
    }
    if (!vm.install().version_display.empty()) {
        wrapper_log("Detected: %s", vm.install().version_display.c_str());
    }
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (kelpa_file_exists(app_info.c_str())) wrapper_log("Detected: Anonymous Platform Enabled");
    if (aid.using_sandbox) wrapper_log("Detected: Sandbox Configuration Enabled");
    if (aid.vbox_window || standalone) {
        wrapper_log("Detected: Headless Mode Disabled");
        vm.set_headless(false);
    }
}
