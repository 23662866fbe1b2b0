// The start-up's "Feature:" and "Detected:" lines about the job's
// surroundings: trickle-ups, the VirtualBox version, an anonymous platform, a
// sandbox, a window instead of headless mode.
#ifndef VMPILOT_DRIVER_DETECTION_LOG_H
#define VMPILOT_DRIVER_DETECTION_LOG_H

#include "driver/wrapper_state.h"

struct APP_INIT_DATA;
class VBOX_BASE;

// Logs the detection messages and clears the VM's headless flag when the
// client asks for a window or runs without a client.
void log_detection_messages(VBOX_BASE& vm, const APP_INIT_DATA& aid, const WRAPPER_OPTIONS& options,
                            bool standalone);

#endif
