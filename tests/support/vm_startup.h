// The driver's start-up VM steps run on a VM model alone, for the real tier
// and the benchmarks, which sit above the driver and need the job's VM built
// and started as a job's start-up does: 0 when the VM was started, else the
// code that stopped the steps (the one the start-up's failure table reads).
#ifndef VMPILOT_TESTS_SUPPORT_VM_STARTUP_H
#define VMPILOT_TESTS_SUPPORT_VM_STARTUP_H

#include "driver/driver.h"
#include "driver/startup_vm.h"
#include "lib/env.h"
#include "vm/vbox_base.h"

namespace test_support {

inline int run_vm_steps(VBOX_BASE& vm, Env& env, bool restore) {
    DRIVER d;
    d.vm = &vm;
    d.env = &env;
    int code = 0;
    d.startup_failed = [&code](int c) {
        code = c;
        return OUTCOME::finish(c);
    };
    run_vm_startup(d, restore);
    return code;
}

}  // namespace test_support

#endif
