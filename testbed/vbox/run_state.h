// What a running VM process publishes in <folder>/.standin-run, and the
// saved-state file: the guest position and the NIC byte counters.
#ifndef TESTBED_VBOX_RUN_STATE_H_
#define TESTBED_VBOX_RUN_STATE_H_

#include <string>

#include "testbed/vbox/guest.h"

namespace standin {

struct RunState {
    GuestPosition position;
    double tx_bytes = 0;
    double rx_bytes = 0;
};

std::string format_run_state(const RunState& r);
bool parse_run_state(const std::string& text, RunState* r);
bool read_run_state(const std::string& path, RunState* r);
bool write_run_state(const std::string& path, const RunState& r);

}  // namespace standin

#endif  // TESTBED_VBOX_RUN_STATE_H_
