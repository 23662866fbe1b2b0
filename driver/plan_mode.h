// "--plan [DIR]": prints what the start-up would do for the job in DIR on a
// fresh slot, every VBoxManage command line in order with the log lines
// around it, and what the supervision loop would then do. It runs the
// start-up itself against a planning environment (driver/planning_env.h):
// no VirtualBox, no client, nothing written.
#ifndef VMPILOT_DRIVER_PLAN_MODE_H
#define VMPILOT_DRIVER_PLAN_MODE_H

#include <string>

// Exit status: 0 when the start-up would start the VM (or, with
// --register_only, build and remove it), 1 when it would end the job before,
// 2 when DIR or its vbox_job.xml cannot be read or the plan not printed.
int run_plan_mode(const std::string& dir, int argc, const char* const* argv);

#endif
