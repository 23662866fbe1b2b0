/*
 * Saves the driver's times to its checkpoint and forwards temporary exits to the runtime.
 */
#include "driver/driver.h"
#include "runtime/kelpa_api.h"

void write_checkpoint(DRIVER& d) {
    d.checkpoint.update(d.state.elapsed_time, d.state.cpu_time);
}

void temporary_exit(int delay, const char* reason, bool is_notice) {
    kelpa_temporary_exit(delay, reason, is_notice);
}
