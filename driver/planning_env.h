// The environment of a plan (--plan): every command line is recorded, not
// run, and answered as a freshly installed VirtualBox without VMs, media or
// extension packs would answer it; the clock is virtual and sleeping only
// advances it.
#ifndef VMPILOT_DRIVER_PLANNING_ENV_H
#define VMPILOT_DRIVER_PLANNING_ENV_H

#include <functional>
#include <string>

#include "lib/env.h"

// The version a plan assumes; VirtualBox 7 spells some options of the VM
// differently from earlier releases.
extern const char* const kPlannedVirtualBoxVersion;

class PLANNING_ENV : public Env {
  public:
    // on_command gets each command line as it is asked for.
    explicit PLANNING_ENV(std::function<void(const std::string&)> on_command);

    double now() override { return clock_; }
    // The virtual clock starts at the wall clock's time, so it serves both.
    double wall() override { return clock_; }
    void sleep(double seconds) override {
        if (seconds > 0) clock_ += seconds;
    }
    COMMAND_RESULT run(const std::string& command_line, double timeout) override;

    // The answer of a fresh VirtualBox to the arguments after "VBoxManage".
    static COMMAND_RESULT answer(const std::string& command_line);

  private:
    std::function<void(const std::string&)> on_command_;
    double clock_;
};

#endif
