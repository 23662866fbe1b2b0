// VBOX_CHECKPOINT: what a VM snapshot cannot keep across a restart of the
// task (elapsed and CPU time, the two host ports), stored in the slot as
// vbox_checkpoint.xml; plus the two descriptor files that tell tools on the
// host which local ports lead to the guest's web application and to the
// VM's remote desktop.
#ifndef VMPILOT_JOB_VBOX_CHECKPOINT_H
#define VMPILOT_JOB_VBOX_CHECKPOINT_H

struct VBOX_CHECKPOINT {
    double elapsed_time;      // seconds, at the last write
    double cpu_time;          // seconds, at the last write
    int webapi_port;          // 0 = none
    int remote_desktop_port;  // 0 = none

    VBOX_CHECKPOINT();
    void clear();

    // Reads vbox_checkpoint.xml. 0; -108 when the file cannot be opened (the
    // record is unchanged); -112 when it is malformed (values read so far
    // stay).
    int parse();
    // Stores the two times, then write().
    int update(double elapsed_time, double cpu_time);
    // Replaces vbox_checkpoint.xml atomically and creates each descriptor
    // file that is missing. 0, or the error of replacing the checkpoint file
    // (which then keeps its previous contents).
    int write();
};

#endif
