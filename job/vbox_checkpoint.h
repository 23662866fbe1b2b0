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

    // The largest time the record holds: the whole seconds of a checkpoint
    // snapshot's name are an int.
    static constexpr double kMaxSeconds = 2147483647.0;

    VBOX_CHECKPOINT();
    void clear();

    // Reads vbox_checkpoint.xml. 0 for a complete file whose numbers are all
    // valid: times finite, from 0 to kMaxSeconds, ports from 0 to 65535.
    // -108 when there is no such file (the record is unchanged). -112 for a
    // damaged one: not a readable regular file (a FIFO is refused without
    // waiting), malformed, cut off, or holding a bad number; each bad value
    // is logged by name and not stored, the valid values read stay.
    int parse();
    // Stores the two times, then write().
    int update(double elapsed_time, double cpu_time);
    // Replaces vbox_checkpoint.xml atomically and creates each descriptor
    // file that is missing. 0, or the error of replacing the checkpoint file
    // (which then keeps its previous contents).
    int write();

  private:
    enum class NUMBER_FIELD { NONE, ELAPSED, CPU, WEBAPI_PORT, REMOTE_DESKTOP_PORT };
    static NUMBER_FIELD field_of(const char* tag);
    // Stores the value of a field when it is valid; false otherwise.
    bool store(NUMBER_FIELD field, const char* text);
};

#endif
