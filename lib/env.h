// What the driver and the VM layer need of the world outside the process:
// the clocks, sleeping, and running one shell command line. The real one is
// default_env(); tests give the VM layer and the driver a virtual one.
#ifndef VMPILOT_LIB_ENV_H
#define VMPILOT_LIB_ENV_H

#include <string>

struct COMMAND_RESULT {
    bool started = false;    // false: no process could be started (pipe, spawn)
    int error = 0;           // when not started: the error number of the failed call
    bool timed_out = false;  // the deadline passed; the command's process group was killed
    int exit_status = -1;    // the shell's exit status; -1 when it did not exit normally
    std::string output;      // standard output and error together, as written
};

class Env {
  public:
    virtual ~Env() = default;

    // Seconds on the monotonic clock (as monotonic_time): the clock of every
    // wait, deadline and duration. It has no epoch; only differences mean
    // anything, and a step of the wall clock does not move it.
    virtual double now() = 0;
    // Wall-clock seconds since the epoch (as dtime): for time stamps and
    // seeds only, never to measure a wait.
    virtual double wall() = 0;
    // Waits `seconds` on the monotonic clock (as kelpa_sleep).
    virtual void sleep(double seconds) = 0;
    // Runs `command_line` with /bin/sh -c, standard output and error captured
    // together. A timeout above 0 bounds it: the command then runs in a
    // process group of its own, which is killed at the deadline (monotonic
    // clock); the output read until then is kept.
    virtual COMMAND_RESULT run(const std::string& command_line, double timeout) = 0;
};

// The real environment (process-wide, never destroyed).
Env& default_env();

#endif
