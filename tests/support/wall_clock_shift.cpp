#include "tests/support/wall_clock_shift.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

std::string wall_clock_shift_library() {
    return std::string(VMPILOT_BINARY_DIR) + "/lib/libwallclock_shift.so";
}

namespace {

// The sanitizers' runtime insists on coming first among the libraries unless
// told otherwise; the library is a test's, so the order does not matter.
std::string asan_options() {
    const char* existing = getenv("ASAN_OPTIONS");
    std::string options = existing && *existing ? std::string(existing) + ":" : "";
    return options + "verify_asan_link_order=0";
}

}  // namespace

WALL_CLOCK_SHIFT::WALL_CLOCK_SHIFT(E2E_SLOT& slot)
    : slot_(slot), file_(slot.root() + "/wall_clock_offset") {
    set(0);
    slot_.set_env("LD_PRELOAD", wall_clock_shift_library());
    slot_.set_env("WALLCLOCK_SHIFT_FILE", file_);
    slot_.set_env("WALLCLOCK_SHIFT_PROGRAM", "vmpilot");
    slot_.set_env("ASAN_OPTIONS", asan_options());
}

std::string WALL_CLOCK_SHIFT::unavailable() const {
    std::string library = wall_clock_shift_library();
    if (access(library.c_str(), R_OK) != 0) return "no preload library " + library;
    std::string probe = slot_.root() + "/wall_clock_probe";
    unlink(probe.c_str());
    test_support::CHILD_SPEC spec;
    spec.argv = {vmpilot_binary(), "--version"};
    spec.env = {"LD_PRELOAD=" + library, "WALLCLOCK_SHIFT_FILE=" + file_,
                "WALLCLOCK_SHIFT_PROGRAM=vmpilot", "WALLCLOCK_SHIFT_PROBE=" + probe,
                "ASAN_OPTIONS=" + asan_options()};
    std::string output = test_support::run_captured(spec);
    if (test_support::file_exists(probe)) return "";
    return vmpilot_binary() + " does not load preload libraries (a static executable?): " + output;
}

void WALL_CLOCK_SHIFT::set(long long seconds) const {
    // Replaced whole, so that the library never reads half a number.
    std::string temporary = file_ + ".new";
    test_support::write_file(temporary, std::to_string(seconds) + "\n");
    rename(temporary.c_str(), file_.c_str());
}
