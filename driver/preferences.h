// The volunteer's preferences applied to the VM: the checkpoint interval and
// the CPU and network caps. The pure rules are separate from the part that
// logs and touches the VM so that they can be checked on their own.
#ifndef VMPILOT_DRIVER_PREFERENCES_H
#define VMPILOT_DRIVER_PREFERENCES_H

#include "driver/wrapper_state.h"

struct APP_INIT_DATA;
class VBOX_BASE;

// The init data's checkpoint period raised to the job's minimum.
double effective_checkpoint_interval(double checkpoint_period, double minimum_interval);

// CPU cap in percent from the preference cpu_usage_limit.
int cpu_usage_cap(double cpu_usage_limit);

// Network cap in KB/s from the two byte rates; false when neither is set.
bool network_usage_cap(double max_bytes_sec_up, double max_bytes_sec_down, int& kilobytes);

// Recomputes the checkpoint interval and applies the CPU and network caps
// from the preferences; logs the chosen interval.
void apply_preferences(VBOX_BASE& vm, const APP_INIT_DATA& aid, WRAPPER_STATE& state);

#endif
