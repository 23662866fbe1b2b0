// The campaign's jobs: a job description, a guest program and the client
// events that together make vmpilot issue every VBoxManage command it can
// send: a full job (creation, suspend and resume, network suspension,
// checkpoints, completion and clean-up), a quit with a saved state and a
// restart that restores the snapshot, a job with the remaining options (ISO
// contextualisation with the cache disk, several port forwards, remote
// desktop, the scratch folder, a bandwidth limit, snapshot-free
// checkpoints) and a bridged job that quits with a saved state and starts
// again from it.
#ifndef VMPILOT_TESTBED_FAULTS_SCENARIO_H
#define VMPILOT_TESTBED_FAULTS_SCENARIO_H

#include <string>
#include <vector>

#include "testbed/faults/sandbox.h"

enum class SCENARIO {
    FULL_JOB,  // one run from creation to completion
    RESTART,   // run 1 quits (saved state), run 2 restores and completes
    OPTIONS,   // one run of a job with the other options
    BRIDGED,   // bridged job without snapshots: run 1 quits (saved state),
               // run 2 starts from the saved state and completes
};

const char* scenario_name(SCENARIO s);
bool parse_scenario(const std::string& name, SCENARIO* s);
// Scenarios whose first run ends with the client's quit.
bool two_runs(SCENARIO s);

// The message of the guest's completion file.
extern const char* const kCompletionMessage;

// Writes the job description and the guest image into the slot. The image
// is dated at the epoch so that the first checkpoint's random offset is the
// same on every run.
// guest_seconds > 0 replaces the scenario's guest working time.
void prepare_job(const SANDBOX& box, SCENARIO s, int guest_seconds = 0);

// Client options of the given run (1 or 2) of the scenario.
std::vector<std::string> client_options(const SANDBOX& box, SCENARIO s, int run);
// Client options of a plain run that lets the job go on to its end.
std::vector<std::string> resume_options();
std::vector<std::string> resume_options(const SANDBOX& box, SCENARIO s);

// Deadline of one client run in seconds.
double run_deadline(SCENARIO s);

#endif
