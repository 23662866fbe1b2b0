// The guest's completion file: the job's result, whether found by the loop
// or at start-up, left by a run that ended before it could report it.
#ifndef VMPILOT_DRIVER_COMPLETION_H
#define VMPILOT_DRIVER_COMPLETION_H

#include <string>

#include "driver/outcome.h"

struct DRIVER;

// Takes the completion file's text (read once it had settled), logs it,
// removes the VM when it is still registered, and returns the finish with the
// guest's status and message.
OUTCOME handle_completion_trigger(DRIVER& d, bool vm_registered, const std::string& text);

// At start-up: looks at the completion file until it has settled (a second
// between looks, bounded). True with its text when it is there.
bool completion_file_left(DRIVER& d, std::string& text);

#endif
