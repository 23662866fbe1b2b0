// The runtime's status record, read in place by the start-up and the loop.
#ifndef VMPILOT_DRIVER_RUNTIME_STATUS_H
#define VMPILOT_DRIVER_RUNTIME_STATUS_H

#include "runtime/kelpa_api.h"

inline KELPA_STATUS& runtime_status() {
    return kelpa_status;
}

#endif
