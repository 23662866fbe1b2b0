/*
 * Turns the client's preferences into limits for the VM. apply_preferences feeds them through the
 * three pure functions, sets the caps on the VM and stores the checkpoint interval in the wrapper
 * state for later use.
 */
#include "driver/preferences.h"

#include <cmath>

#include "lib/numbers.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_base.h"

double effective_checkpoint_interval(double checkpoint_period, double minimum_interval) {
    return minimum_interval > checkpoint_period ? minimum_interval : checkpoint_period;
}

int cpu_usage_cap(double cpu_usage_limit) {
    double limit = cpu_usage_limit;
    // 0 stands for no limit and becomes 100; other values below 1, negative ones included, become
    // 1. The fraction is cut off, so 75.9 gives 75, and NaN passes both tests and ends as the
    // fallback 100.
    if (limit == 0) limit = 100;
    if (limit < 1) limit = 1;
    return saturating_int(limit, 100);
}

bool network_usage_cap(double up, double down, int& kilobytes) {
    double rate = 0;
    if (up != 0 && down != 0) {
        rate = up < down ? up : down;
    } else if (up != 0) {
        rate = up;
    } else if (down != 0) {
        rate = down;
    } else {
        return false;
    }
    // NaN differs from 0 and so counts as a set rate above; it is refused here, before `kilobytes`
    // is touched.
    if (std::isnan(rate)) return false;
    kilobytes = saturating_int(rate / 1024, 0);
    return true;
}

void apply_preferences(VBOX_BASE& vm, const APP_INIT_DATA& aid, WRAPPER_STATE& state) {
    vm.set_cpu_usage(cpu_usage_cap(aid.global_prefs.cpu_usage_limit));
    int kilobytes = 0;
    if (network_usage_cap(aid.global_prefs.max_bytes_sec_up, aid.global_prefs.max_bytes_sec_down,
                          kilobytes)) {
        vm.set_network_usage(kilobytes);
    }
    state.checkpoint_interval =
        effective_checkpoint_interval(aid.checkpoint_period, vm.job().minimum_checkpoint_interval);
    wrapper_log(
        "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) or "
        "(Vbox_job.xml: %d seconds))",
        saturating_int(state.checkpoint_interval, 0), saturating_int(aid.checkpoint_period, 0),
        saturating_int(vm.job().minimum_checkpoint_interval, 0));
}
