// Everything the entry point owns for the life of the process, handed to the
// start-up and the supervision loop.
#ifndef VMPILOT_DRIVER_DRIVER_H
#define VMPILOT_DRIVER_DRIVER_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/guest_files.h"
#include "driver/outcome.h"
#include "driver/wrapper_state.h"
#include "job/vbox_checkpoint.h"
#include "lib/env.h"
#include "runtime/app_init_data.h"
#include "runtime/client.h"

class VBOX_BASE;

struct DRIVER {
    VBOX_BASE* vm = nullptr;    // owned by the entry point
    Env* env = &default_env();  // the clock and sleeping of the start-up and the loop
    // The client: its status and requests, reports, checkpoints, trickles,
    // uploads, addresses and the job's end.
    CLIENT* client = &runtime_client();
    // Carries out an outcome that ends the job: end_job through the client
    // when empty, or a test's record. True when the job has ended and the
    // sequence that asked must stop.
    std::function<bool(const OUTCOME&)> end;
    // Turns the code that stopped a start-up VM step into its exit; empty:
    // handle_startup_failure. Tests of the steps record the code here.
    std::function<OUTCOME(int code)> startup_failed;
    APP_INIT_DATA aid;
    VBOX_CHECKPOINT checkpoint;
    WRAPPER_OPTIONS options;
    WRAPPER_STATE state;
    bool standalone = false;
    // The loop's watch on the guest's trigger files, from pass to pass.
    TRIGGER_WATCH completion_watch;
    TRIGGER_WATCH temporary_exit_watch;
    // The shared folder's names, read once a pass when they changed.
    GUEST_LISTING guest_listing;
    // Trickle files whose sending failed: the failure is logged once, not at
    // every retry.
    std::set<std::string> failing_trickles;
    // Trickle files refused as they are (they hold a NUL byte): left in the
    // shared folder, logged once, and looked at again only when rewritten.
    std::map<std::string, GUEST_FILE_MARK> refused_trickles;
    // The guest's files' problems already logged in this run.
    GUEST_NOTES guest_notes;
    // How far the upload of each of the job's intermediate upload files got,
    // in the job's order.
    std::vector<UPLOAD_PROGRESS> uploads;
};

// Hands an outcome that ends the job to d.end (or end_job). True when the
// sequence that produced it stops here; false for carry-on, and for a
// temporary exit the runtime could not carry out (the sequence goes on with
// its next step).
inline bool ended(DRIVER& d, const OUTCOME& o) {
    if (o.carries_on()) return false;
    return d.end ? d.end(o) : end_job(*d.client, o);
}

// Stores the current times in the checkpoint record and writes its file.
void write_checkpoint(DRIVER& d);

#endif
