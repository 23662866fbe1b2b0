/*
 * Copies the driver's elapsed and CPU times into its checkpoint record.
 */
#include "driver/driver.h"

void write_checkpoint(DRIVER& d) {
    d.checkpoint.update(d.state.elapsed_time, d.state.cpu_time);
}
