// The real client's status record, read in place, for code that holds no
// DRIVER. Code that holds one reads d.client->status(), so that a test's
// client is the one asked.
#ifndef VMPILOT_DRIVER_RUNTIME_STATUS_H
#define VMPILOT_DRIVER_RUNTIME_STATUS_H

#include "runtime/client.h"

inline KELPA_STATUS& runtime_status() {
    return runtime_client().status();
}

#endif
