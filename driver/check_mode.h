// `vmpilot --check [PATH...]`: the job check of each PATH (a job's
// directory, or its vbox_job.xml itself) and of the init_data.xml beside it
// when present, printed for a person or, with --format=json, for a program.
// It writes no file: no log, no lock, standard error untouched. Its one
// VirtualBox command is a query, `VBoxManage list ostypes`, when VBoxManage
// is on PATH.
#ifndef VMPILOT_DRIVER_CHECK_MODE_H
#define VMPILOT_DRIVER_CHECK_MODE_H

#include <string>

struct CHECK_REQUEST;
struct OS_TYPES;
struct WRAPPER_OPTIONS;

// Exit statuses of the check.
constexpr int kCheckClean = 0;       // no error (warnings may be printed)
constexpr int kCheckErrors = 1;      // at least one error (or warning, with --strict)
constexpr int kCheckUnreadable = 2;  // a file could not be read, or the command line is wrong

// Seconds `VBoxManage list ostypes` is given.
constexpr double kOsTypesTimeout = 30;

// This host's VirtualBox's OS types when VBoxManage is on PATH and lists
// them within kOsTypesTimeout; else the list kept in the source.
OS_TYPES check_os_types();

// Prints one finding a line on standard output (a summary line after each
// job's, and a total after several), or one JSON object a finding. The
// options give the image (--vmimage), the CPU count (--nthreads) and the
// memory (--memory_size_mb) as the job would see them. Returns one of the
// statuses above.
int run_check_mode(const CHECK_REQUEST& request, const WRAPPER_OPTIONS& options);

#endif
