// The command line: the informational requests ("--help", "--version",
// "--check", "--check-host") and the job's options.
#ifndef VMPILOT_DRIVER_COMMAND_LINE_H
#define VMPILOT_DRIVER_COMMAND_LINE_H

#include <string>
#include <vector>

#include "driver/wrapper_state.h"

enum class INFO_REQUEST { NONE, HELP, VERSION, CHECK, CHECK_HOST, PLAN };

// The first "--help" (or "-h"), "--version", "--check", "--check-host" or
// "--plan" among the options,
// read by the same rule as the other options (a value taken by an option is
// never one). These only print; the client never passes them. For "--check"
// and "--plan" check_dir gets the argument after it when that does not start
// with "-", else ".".
INFO_REQUEST informational_request(int argc, const char* const* argv,
                                   std::string* check_dir = nullptr);

// The arguments that start with "-" and are no option, each once, in the
// order given; a value taken by an option is never one.
std::vector<std::string> unknown_options(int argc, const char* const* argv);

// What "--check" is to check and how it reports it.
struct CHECK_REQUEST {
    // Directories, or job files themselves, as given; "." when none is.
    std::vector<std::string> paths;
    bool json = false;      // --format=json: one JSON object a finding
    bool strict = false;    // --strict: a warning fails the check too
    bool no_files = false;  // --no-files: the images and copied files need not exist yet
    std::string error;      // a usage error, in words; empty when none
};

// Reads the arguments of "--check": every argument that is neither an option
// nor the value an option takes is a path. "--format=text|json", "--strict"
// and "--no-files" are the check's own options; the job's options are read
// by parse_command_line; any other argument that starts with "-" is a usage
// error.
CHECK_REQUEST read_check_request(int argc, const char* const* argv);

// Reads the options.
// An option that needs a value but comes last is ignored. A "--trickle"
// value that is not a finite number of 0 or more is logged and read as 0. An
// argument that starts with "-" and is no option is skipped and, when
// unknown is given, listed in it (unknown_options).
void parse_command_line(int argc, const char* const* argv, WRAPPER_OPTIONS& options,
                        std::vector<std::string>* unknown = nullptr);

#endif
