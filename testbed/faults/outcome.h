// How one run of a job ended, as seen from outside: the runtime's exit
// files, the process's end, the log and what is left of the VM.
#ifndef VMPILOT_TESTBED_FAULTS_OUTCOME_H
#define VMPILOT_TESTBED_FAULTS_OUTCOME_H

#include <string>
#include <vector>

#include "testbed/faults/sandbox.h"

enum class END_KIND {
    FINISH,     // kelpa_finish_called written
    TEMPORARY,  // kelpa_temporary_exit written
    EXIT,       // ended with a status but left no exit file
    SIGNAL,     // killed by a signal (crash)
    HANG,       // still running at the deadline
    NONE,       // could not be started
};

struct OUTCOME {
    END_KIND kind = END_KIND::NONE;
    int status = 0;           // finish status, or process exit status for EXIT
    double delay = 0;         // temporary exit delay
    std::string reason;       // temporary exit reason (may be empty)
    std::string message;      // finish message (may be empty)
    int process_status = -1;  // exit status of vmpilot as the client saw it
    int signal = 0;
    std::string log;     // stderr.txt
    std::string report;  // the client's report
    std::vector<std::string> registered;
    std::vector<std::string> running;
};

// Observes the slot after a client run that ended as end says.
OUTCOME observe(const SANDBOX& box, const CHILD& child, const PROC_END& end);

// "finish 0", "temporary 'reason'", "signal 11", "hang" ...
std::string describe(const OUTCOME& o);
// "gone", "registered", "running" (the VM's state after the run).
std::string describe_vm(const OUTCOME& o);

#endif
