// The program's build identity: its version, the source revision it was
// built from, and the texts of --version and --help.
#ifndef VMPILOT_DRIVER_BUILD_INFO_H
#define VMPILOT_DRIVER_BUILD_INFO_H

struct BUILD_INFO {
    int major;
    int minor;
    int release;
    const char* revision;  // short commit hash, or "unknown"
};

const BUILD_INFO& build_info();

// Writes "vmpilot MAJOR.MINOR.RELEASE (revision REVISION)" and a newline;
// false when the text could not be written.
bool print_version();
// Writes the usage text; false when it could not be written.
bool print_usage();

#endif
