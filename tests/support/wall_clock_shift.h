// Shifts the wall clock of the vmpilot that a slot runs, and of nothing else
// (not the client stand-in that starts it, not the VBoxManage stand-in it
// starts), through the preload library testbed/wallclock: a test steps the
// clock of the running program by set().
#ifndef VMPILOT_TESTS_SUPPORT_WALL_CLOCK_SHIFT_H
#define VMPILOT_TESTS_SUPPORT_WALL_CLOCK_SHIFT_H

#include <string>

#include "tests/support/e2e_slot.h"

class WALL_CLOCK_SHIFT {
  public:
    // Sets the slot's programs up to load the library (vmpilot shifted by 0).
    explicit WALL_CLOCK_SHIFT(E2E_SLOT& slot);

    // Empty when the shift reaches vmpilot_binary(); otherwise why it cannot
    // (a static executable loads no preload library).
    std::string unavailable() const;

    // From now on vmpilot's wall clock reads the true time plus seconds.
    void set(long long seconds) const;

  private:
    E2E_SLOT& slot_;
    std::string file_;
};

// The preload library of this build.
std::string wall_clock_shift_library();

#endif
