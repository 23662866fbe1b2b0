// The driver's command-line options and its accounting state.
#ifndef VMPILOT_DRIVER_WRAPPER_STATE_H
#define VMPILOT_DRIVER_WRAPPER_STATE_H

#include <string>

// Command-line options; written while the command line is read, read-only
// afterwards.
struct WRAPPER_OPTIONS {
    double trickle_interval = 0;  // seconds between elapsed-time trickles; 0 = none
    double nthreads = 0;          // virtual CPUs requested; 0 = not given
    double memory_size_mb = 0;    // read but not applied; the job file decides
    int vm_image_index = 0;       // disk image number; 0 = not given
    bool register_only = false;   // create or register the VM, then stop
};

// How far the upload of one of the job's intermediate upload files got.
struct UPLOAD_PROGRESS {
    bool requested = false;         // the upload has been requested from the runtime
    bool finished = false;          // uploaded, or the request failed
    bool hand_over_failed = false;  // the file could not be placed for the client (logged)
};

// Accounting and timing state shared by the start-up and the loop.
struct WRAPPER_STATE {
    double elapsed_time = 0;
    double cpu_time = 0;
    double restored_cpu_time = 0;
    double checkpoint_elapsed_time = 0;
    double checkpoint_cpu_time = 0;
    double fraction_done = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    double checkpoint_interval = 0;
    double checkpoint_offset = 0;
    double status_report_time = 0;
    int iteration = 0;
    double traffic_poll_countdown = 600;
    bool traffic_changed = false;
    double online_deadline = 0;
    double last_trickle_time = 0;      // elapsed time of the last elapsed-time trickle
    bool preferences_applied = false;  // the loop has applied the client's preferences once
    // The start-up was asked to restore the snapshot and VirtualBox had none:
    // the VM started from the beginning, and the job's progress with it.
    bool restore_found_no_snapshot = false;
};

#endif
