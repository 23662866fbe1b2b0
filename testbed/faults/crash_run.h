// The crash run: a job is started in a slot, vmpilot is killed with
// SIGKILL at random moments (also in the middle of a checkpoint, while the
// snapshot is restored at a restart, while the VM's state is saved on the
// client's quit, and while the VM is cleaned up after the guest completed)
// and started again in the same slot through the client stand-in, until at
// the end one run is let through to the job's completion.
#ifndef VMPILOT_TESTBED_FAULTS_CRASH_RUN_H
#define VMPILOT_TESTBED_FAULTS_CRASH_RUN_H

#include <map>
#include <string>
#include <vector>

struct CRASH_OPTIONS {
    std::string build_dir;
    int trials = 4;         // kills in all
    int kills_per_job = 4;  // kills before a job is let through to its end
    int jobs = 2;           // slots run at the same time
    unsigned int seed = 1;
    // Also kill right after the guest's completion, while the VM is cleaned
    // up (every other slot, and the first).
    bool completion_kills = true;
};

struct CRASH_RESULT {
    int trials = 0;                             // kills followed by a restart
    int losses = 0;                             // trials after which progress or the job was lost
    int jobs = 0;                               // slots used
    int completed = 0;                          // slots whose guest completed in the end
    int mid_checkpoint = 0;                     // kills made while a checkpoint was being taken
    std::map<std::string, int> kills_by_point;  // trials by the moment of the kill
    std::vector<std::string> notes;             // one line per loss
};

CRASH_RESULT run_crash(const CRASH_OPTIONS& options);
std::string format_crash(const CRASH_RESULT& result);

#endif
