// What vmpilot must do when a VBoxManage command of a given role fails in
// a given way: the exit (finish status or temporary exit and its reason),
// the log lines that explain it, and the state of the VM afterwards.
#ifndef VMPILOT_TESTBED_FAULTS_EXPECTATIONS_H
#define VMPILOT_TESTBED_FAULTS_EXPECTATIONS_H

#include <string>
#include <vector>

#include "testbed/faults/matrix.h"
#include "testbed/faults/outcome.h"

enum class VM_AFTER {
    GONE,     // neither registered nor running
    STOPPED,  // may stay registered, must not run
    ANY,
};

struct EXPECT {
    std::vector<END_KIND> kinds;  // accepted ends
    bool any_status = false;
    int status = 0;  // for FINISH
    bool any_reason = false;
    std::string reason;   // for TEMPORARY ("" = no reason)
    std::string message;  // finish message that must be present (may be empty)
    std::vector<std::string> log_lines;
    VM_AFTER vm = VM_AFTER::GONE;
    bool resumable = true;  // a temporary exit must be resumable
    double deadline = 0;    // seconds; 0 = the scenario's default
    std::string note;       // shown in the table
};

EXPECT expectation(ROLE role, FAULT fault, SCENARIO scenario);
// Empty when the outcome meets the expectation, else the first mismatch.
std::string check(const EXPECT& expect, const OUTCOME& o, const SANDBOX& box);
std::string describe(const EXPECT& expect);
// Commands run with retries on every failure (a single failure recovers).
bool retried_role(ROLE role);

#endif
