// `vmpilot --check [DIR]`: the job check of DIR's vbox_job.xml (and
// init_data.xml when present), printed for a person. It runs no VirtualBox
// command and writes no file: no log, no lock, standard error untouched.
#ifndef VMPILOT_DRIVER_CHECK_MODE_H
#define VMPILOT_DRIVER_CHECK_MODE_H

#include <string>

struct WRAPPER_OPTIONS;

// Exit statuses of the check.
constexpr int kCheckClean = 0;       // no error (warnings may be printed)
constexpr int kCheckErrors = 1;      // at least one error
constexpr int kCheckUnreadable = 2;  // a file could not be read

// Prints one finding a line on standard output, then a summary line; the
// options give the image (--vmimage) and the CPU count (--nthreads) as the
// job would see them. Returns one of the statuses above.
int run_check_mode(const std::string& dir, const WRAPPER_OPTIONS& options);

#endif
