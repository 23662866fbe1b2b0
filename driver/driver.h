// Everything the entry point owns for the life of the process, handed to the
// start-up and the supervision loop.
#ifndef VMPILOT_DRIVER_DRIVER_H
#define VMPILOT_DRIVER_DRIVER_H

#include "driver/wrapper_state.h"
#include "job/vbox_checkpoint.h"
#include "runtime/app_init_data.h"

class VBOX_BASE;

struct DRIVER {
    VBOX_BASE* vm = nullptr;  // owned by the entry point
    APP_INIT_DATA aid;
    VBOX_CHECKPOINT checkpoint;
    WRAPPER_OPTIONS options;
    WRAPPER_STATE state;
    bool standalone = false;
};

// Stores the current times in the checkpoint record and writes its file.
void write_checkpoint(DRIVER& d);

// Asks the runtime for a temporary exit. Should it come back (its file could
// not be written), the caller simply goes on.
void temporary_exit(int delay, const char* reason, bool is_notice);

#endif
