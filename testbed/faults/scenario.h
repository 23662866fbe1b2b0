// The campaign's jobs: a job description, a guest program and the client
// events that together make vmpilot issue every VBoxManage command of a
// full job (creation, suspend and resume, network suspension, checkpoints,
// completion and clean-up; and, in the second scenario, a quit with a saved
// state and a restart that restores the snapshot).
#ifndef VMPILOT_TESTBED_FAULTS_SCENARIO_H
#define VMPILOT_TESTBED_FAULTS_SCENARIO_H

#include <string>
#include <vector>

#include "testbed/faults/sandbox.h"

enum class SCENARIO {
    FULL_JOB,  // one run from creation to completion
    RESTART,   // run 1 quits (saved state), run 2 restores and completes
};

const char* scenario_name(SCENARIO s);

// The message of the guest's completion file.
extern const char* const kCompletionMessage;

// Writes the job description and the guest image into the slot. The image
// is dated at the epoch so that the first checkpoint's random offset is the
// same on every run.
// guest_seconds > 0 replaces the scenario's guest working time.
void prepare_job(const SANDBOX& box, SCENARIO s, int guest_seconds = 0);

// Client options of the given run (1 or 2) of the scenario.
std::vector<std::string> client_options(SCENARIO s, int run);
// Client options of a plain run that lets the job go on to its end.
std::vector<std::string> resume_options();

// Deadline of one client run in seconds.
double run_deadline(SCENARIO s);

#endif
