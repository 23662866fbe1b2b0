// What the driver and the VM layer need of the world outside the process:
// the clocks, sleeping, and running one shell command line. The real one is
// default_env(); tests give the VM layer and the driver a virtual one.
#ifndef VMPILOT_LIB_ENV_H
#define VMPILOT_LIB_ENV_H

#include <cstddef>
#include <functional>
#include <string>

struct COMMAND_RESULT {
    bool started = false;      // false: no process could be started (pipe, spawn)
    int error = 0;             // when not started: the error number of the failed call
    bool timed_out = false;    // the deadline passed; the command's process group was killed
    bool interrupted = false;  // the interruption check asked to stop; the group was killed
    bool output_cut = false;   // the output reached max_output; the group was killed
    int exit_status = -1;      // the shell's exit status; -1 when it did not exit normally
    std::string output;        // standard output and error together, as written
};

// What bounds one command.
struct RUN_LIMITS {
    // Seconds on the monotonic clock; above 0 the command runs in a process
    // group of its own, which is killed at the deadline. 0: no deadline.
    double timeout = 0;
    // Bytes of output kept; at the bound the command's group is killed and
    // output_cut set. 0: no bound.
    size_t max_output = 0;
    // Asked at least every kInterruptionPollSeconds while the command runs;
    // true kills the command's group and sets interrupted. Empty: never asked.
    std::function<bool()> interrupted;
};

// How often a running command's interruption check is asked, at most.
constexpr double kInterruptionPollSeconds = 0.2;
// How long the output pipe is still read after the shell itself has ended:
// a child that inherited the pipe and lives on (a daemon VBoxManage started)
// must not hold the caller; its output after that is dropped.
constexpr double kOutputGraceSeconds = 0.5;

// The steps in which Env::sleep_until_woken asks whether it is woken: the
// runtime's interval timer interrupts a sleep every 0.1 s.
constexpr double kWakeStepSeconds = 0.1;
// The longest the real environment sleeps without asking, when no signal
// interrupts it.
constexpr double kWakeLongestSeconds = 0.25;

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
    // Waits `seconds` on the monotonic clock and ends early when `woken`
    // says so: true then. Here `woken` is asked after each step of
    // kWakeStepSeconds, as often as the runtime's interval timer interrupts
    // a real sleep; the real environment asks whenever a signal interrupts
    // the sleep, and after kWakeLongestSeconds without one, so that it wakes
    // the process no more often than the timer already does.
    virtual bool sleep_until_woken(double seconds, const std::function<bool()>& woken) {
        const double end = now() + seconds;
        for (;;) {
            double left = end - now();
            if (!(left > 0)) return false;
            sleep(left < kWakeStepSeconds ? left : kWakeStepSeconds);
            if (woken()) return true;
        }
    }
    // Runs `command_line` with /bin/sh -c, standard output and error captured
    // together, within `limits` (the output read until a limit ended it is
    // kept). Reading ends kOutputGraceSeconds after the shell has ended even
    // when a process it left behind still holds the pipe; with a timeout
    // that process's group is then killed.
    virtual COMMAND_RESULT run(const std::string& command_line, const RUN_LIMITS& limits) = 0;
    // The same with a deadline only (0: none).
    COMMAND_RESULT run(const std::string& command_line, double timeout) {
        RUN_LIMITS limits;
        limits.timeout = timeout;
        return run(command_line, limits);
    }
};

// The real environment (process-wide, never destroyed).
Env& default_env();

#endif
