// Standard error (and on request standard output) redirected to files in the
// slot directory, and a crash handler that records the signal and a stack
// trace there before ending the process with a known status.
#ifndef VMPILOT_LIB_DIAGNOSTICS_H_
#define VMPILOT_LIB_DIAGNOSTICS_H_

// Flags of diagnostics_init. 0x1, 0x2, 0x4, DIAG_TRACE_TO_STDERR and
// DIAG_TRACE_TO_STDOUT are accepted and have no effect.
constexpr int DIAG_ARCHIVE_STDERR = 0x8;      // copy the stderr file to its ".old" name
constexpr int DIAG_ARCHIVE_STDOUT = 0x10;     // the same for stdout
constexpr int DIAG_REDIRECT_STDERR = 0x20;    // stderr appends to its file
constexpr int DIAG_REDIRECT_STDOUT = 0x40;    // stdout appends to its file
constexpr int DIAG_OVERWRITE_STDERR = 0x80;   // stderr truncates its file
constexpr int DIAG_OVERWRITE_STDOUT = 0x100;  // stdout truncates its file
constexpr int DIAG_TRACE_TO_STDERR = 0x200;
constexpr int DIAG_TRACE_TO_STDOUT = 0x400;
constexpr int DIAG_READ_INIT_DATA = 0x1000;  // read a few settings from init_data.xml
constexpr int DIAG_PER_USER_DIR = 0x2000;    // files in $HOME/.KELPA instead of "."

// The flags the system starts with: stderr appended to stderr.txt.
constexpr int KELPA_DIAG_DEFAULTS = 0x227;

// Exit status of kelpa_catch_signal when none was set.
constexpr int KELPA_CRASH_EXIT_STATUS = 193;

// diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdout", "stderr").
int kelpa_init_diagnostics(int flags);

// Sets up the redirection and the crash handler, once per process. 0;
// ERR_INVALID_PARAM when already started or for contradicting flags;
// ERR_FOPEN when a file does not reopen.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);

// Clears the started flag (called on the way out). 0.
int diagnostics_finish();

// Whether diagnostics_init has run (and diagnostics_finish has not).
bool diagnostics_is_initialized();

// The status with which kelpa_catch_signal ends the process.
void set_signal_exit_code(int code);

// Records that the client aborted the task. 0.
int diagnostics_set_aborted();

// Settings read from init_data.xml with DIAG_READ_INIT_DATA (nothing else in
// the system reads them) and the remaining diagnostics state.
struct DIAGNOSTICS_SETTINGS {
    char kelpa_dir[4096];
    char symstore[256];
    bool use_http_proxy;
    char proxy_address[256];  // "host:port" when use_http_proxy
    bool aborted;             // diagnostics_set_aborted was called
    double stdout_size;       // size of the stdout file at start
    double stderr_size;       // size of the stderr file at start
};
const DIAGNOSTICS_SETTINGS& diagnostics_settings();

// The crash handler: writes the signal's line to standard error; for
// SIGHUP and SIGPIPE it returns, for every other signal it writes a stack
// trace and "Exiting..." and ends the process with the set exit status.
extern "C" void kelpa_catch_signal(int signal_number);

#endif  // VMPILOT_LIB_DIAGNOSTICS_H_
