/*
 * Sends the standard streams to files and arranges for a fatal signal to leave a trace in them.
 * diagnostics_init drives the work in a fixed order: it resets the settings, builds the file
 * names, archives old files, redirects the streams, installs the signal handler and finally reads
 * init_data.xml. The paths, flags and settings live in one static state object, which the
 * accessors at the end read or change. The handler stays apart from that object: it needs only the
 * standard-error descriptor and an atomic exit code, and it formats its text without stdio.
 */
#include "lib/diagnostics.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/own_file.h"
#include "lib/parse.h"
#include "lib/wrapper_log.h"

namespace {

constexpr int kMaxPath = 4096;
constexpr int kMaxFrames = 64;
constexpr int kInitDataLine = 256;

struct DIAGNOSTICS_STATE {
    bool started = false;
    int flags = 0;
    // The ".txt" names are the live files; the ".old" names receive the archive copies.
    char stdout_path[kMaxPath];
    char stdout_old[kMaxPath];
    char stderr_path[kMaxPath];
    char stderr_old[kMaxPath];
    char proxy_host[256];
    int proxy_port;
    DIAGNOSTICS_SETTINGS settings;
};

DIAGNOSTICS_STATE state;
// Atomic because the handler may read it at any moment, including in the middle of
// set_signal_exit_code.
std::atomic<int> signal_exit_code{KELPA_CRASH_EXIT_STATUS};

// The crash handler's own stack, so that a stack overflow is still caught.
char alternate_stack[64 * 1024];

// Empties what an earlier start left but carries the aborted mark over, so a
// diagnostics_set_aborted call made before diagnostics_init is not lost.
void clear_settings() {
    bool aborted = state.settings.aborted;
    memset(&state.settings, 0, sizeof(state.settings));
    state.settings.aborted = aborted;
    state.proxy_host[0] = '\0';
    state.proxy_port = 0;
    state.stdout_path[0] = state.stdout_old[0] = '\0';
    state.stderr_path[0] = state.stderr_old[0] = '\0';
}

// Builds the four names from the prefixes: "stderr" gives "stderr.txt" and "stderr.old", relative
// to the current directory or under $HOME/.KELPA. Without HOME the per-user form fails before any
// file is touched.
int set_paths(const char* stdout_prefix, const char* stderr_prefix) {
    if (state.flags & DIAG_PER_USER_DIR) {
        const char* home = getenv("HOME");
        if (!home) return ERR_INVALID_PARAM;
        char dir[kMaxPath];
        snprintf(dir, sizeof(dir), "%s/.KELPA", home);
        if (!is_dir(dir)) kelpa_mkdir(dir);
        snprintf(state.stdout_path, kMaxPath, "%s/%s.txt", dir, stdout_prefix);
        snprintf(state.stdout_old, kMaxPath, "%s/%s.old", dir, stdout_prefix);
        snprintf(state.stderr_path, kMaxPath, "%s/%s.txt", dir, stderr_prefix);
        snprintf(state.stderr_old, kMaxPath, "%s/%s.old", dir, stderr_prefix);
    } else {
        snprintf(state.stdout_path, kMaxPath, "%s.txt", stdout_prefix);
        snprintf(state.stdout_old, kMaxPath, "%s.old", stdout_prefix);
        snprintf(state.stderr_path, kMaxPath, "%s.txt", stderr_prefix);
        snprintf(state.stderr_old, kMaxPath, "%s.old", stderr_prefix);
    }
    return 0;
}

// Points the stream's descriptor at path, appending or truncating. The file
// is opened before anything is replaced, so a failure leaves the stream as
// it was instead of closed.
// A link at the name is replaced, never written through (lib/own_file.h);
// the replacement is logged once the stream writes to the new file.
int redirect(FILE* stream, const char* path, bool truncate) {
    IN_THE_WAY found = IN_THE_WAY::NOTHING;
    int fd =
        open_own_file(path, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), 0666, &found);
    if (fd < 0) return ERR_FOPEN;
    // Text still buffered belongs to the old target, so it has to leave before the descriptor
    // changes underneath the stream.
    fflush(stream);
    int target = fileno(stream);
    // dup2 keeps the descriptor number and changes only what it refers to, so code that writes to
    // the number directly, as the crash handler does, reaches the new file too.
    int retval = dup2(fd, target) == target ? 0 : ERR_FOPEN;
    close(fd);
    if (retval == 0 && found != IN_THE_WAY::NOTHING && stream == stderr) {
        wrapper_log(
            "WARNING: '%s' in the slot was %s; vmpilot replaced it with a file of its own and "
            "left what it led to untouched.",
            path, in_the_way_text(found));
    }
    return retval;
}

int redirect_outputs() {
    int retval;
    if (state.flags & DIAG_REDIRECT_STDERR) {
        // Measured before the file is opened for appending, so it counts only what earlier runs
        // left. The overwrite branches record no size, and the field keeps the 0 from
        // clear_settings.
        file_size(state.stderr_path, state.settings.stderr_size);
        if ((retval = redirect(stderr, state.stderr_path, false))) return retval;
        // Without a buffer, text sent through stderr keeps its order relative to the handler's
        // direct writes to the descriptor.
        setbuf(stderr, nullptr);
    }
    if (state.flags & DIAG_OVERWRITE_STDERR) {
        if ((retval = redirect(stderr, state.stderr_path, true))) return retval;
        setbuf(stderr, nullptr);
    }
    if (state.flags & DIAG_REDIRECT_STDOUT) {
        file_size(state.stdout_path, state.settings.stdout_size);
        if ((retval = redirect(stdout, state.stdout_path, false))) return retval;
    }
    if (state.flags & DIAG_OVERWRITE_STDOUT) {
        if ((retval = redirect(stdout, state.stdout_path, true))) return retval;
    }
    return 0;
}

void install_crash_handler() {
    // backtrace() loads its unwinder on first use; doing that now keeps the
    // handler from allocating while the process is crashing.
    void* frames[1];
    backtrace(frames, 1);

    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof(alternate_stack);
    // An alternate stack belongs to the calling thread alone; other threads do not get it from
    // this call.
    sigaltstack(&ss, nullptr);

    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0) continue;
        // A signal the process was told to ignore stays ignored. The flag is tested first because
        // sa_handler is meaningful only without SA_SIGINFO.
        if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) continue;
        action.sa_handler = kelpa_catch_signal;
        // kelpa_catch_signal takes just the signal number, so the three-argument form must be
        // switched off; the remaining flags and the mask are kept as found.
        action.sa_flags &= ~SA_SIGINFO;
        action.sa_flags |= SA_ONSTACK;
        sigaction(sig, &action, nullptr);
    }
}

void read_init_data() {
    // Only a regular file: a FIFO would block the start before anything else.
    FILE* f = fopen_regular("init_data.xml", true);
    if (!f) return;
    DIAGNOSTICS_SETTINGS& s = state.settings;
    char line[kInitDataLine];
    // fgets delivers at most 255 characters a time, so a longer line arrives in pieces that are
    // matched separately.
    while (fgets(line, sizeof(line), f)) {
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<kelpa_dir>", s.kelpa_dir, sizeof(s.kelpa_dir))) continue;
        if (parse_str(line, "<symstore>", s.symstore, sizeof(s.symstore))) continue;
        if (match_tag(line, "<use_http_proxy/>")) {
            s.use_http_proxy = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", state.proxy_host, sizeof(state.proxy_host)))
            continue;
        parse_int(line, "<http_server_port>", state.proxy_port);
    }
    fclose(f);
    // Joined only after the loop, so the proxy tags may come in any order: host "proxy" and port
    // 3128 give "proxy:3128".
    if (s.use_http_proxy) {
        snprintf(s.proxy_address, sizeof(s.proxy_address), "%s:%d", state.proxy_host,
                 state.proxy_port);
    }
}

// Async-signal-safe output on the standard-error descriptor.
void write_text(const char* text) {
    size_t left = strlen(text);
    // write may accept only part of the text, so the loop goes on from the first unwritten byte.
    // An error ends it silently, as there is nowhere left to report one.
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= n;
    }
}

// Fills the buffer from its end backwards, because digits come out lowest first: -42 stores '2',
// then '4', then '-'. This avoids snprintf, which is not async-signal-safe.
void write_number(int value) {
    char digits[16];
    char* p = digits + sizeof(digits) - 1;
    *p = '\0';
    // Negating in unsigned arithmetic also works for the smallest int, whose positive counterpart
    // does not fit in an int.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : value;
    // The body runs before the test so that 0 still prints one digit.
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) *--p = '-';
    write_text(p);
}

}  // namespace

int kelpa_init_diagnostics(int flags) {
    return diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (state.started) return ERR_INVALID_PARAM;
    // Set ahead of the checks, so a call that fails also counts as started until
    // diagnostics_finish.
    state.started = true;
    state.flags = flags;
    clear_settings();
    if (((flags & DIAG_REDIRECT_STDERR) && (flags & DIAG_OVERWRITE_STDERR)) ||
        ((flags & DIAG_REDIRECT_STDOUT) && (flags & DIAG_OVERWRITE_STDOUT))) {
        return ERR_INVALID_PARAM;
    }
    if (!stdout_prefix || !stderr_prefix) return ERR_INVALID_PARAM;
    int retval = set_paths(stdout_prefix, stderr_prefix);
    if (retval) return retval;
    // Archiving must precede redirect_outputs, which may truncate the very files being copied.
    if (flags & DIAG_ARCHIVE_STDERR) kelpa_copy(state.stderr_path, state.stderr_old);
    if (flags & DIAG_ARCHIVE_STDOUT) kelpa_copy(state.stdout_path, state.stdout_old);
    if ((retval = redirect_outputs())) return retval;
    // Installed after the redirection, so a trace lands in the stderr file if one was requested.
    install_crash_handler();
    if (flags & DIAG_READ_INIT_DATA) read_init_data();
    return 0;
}

// Only the flag changes: the streams stay redirected and the handler stays installed. A later
// diagnostics_init is accepted again.
int diagnostics_finish() {
    state.started = false;
    return 0;
}

bool diagnostics_is_initialized() {
    return state.started;
}

void set_signal_exit_code(int code) {
    signal_exit_code = code;
}

int diagnostics_set_aborted() {
    state.settings.aborted = true;
    return 0;
}

const DIAGNOSTICS_SETTINGS& diagnostics_settings() {
    return state.settings;
}

extern "C" void kelpa_catch_signal(int signal_number) {
    switch (signal_number) {
        case SIGHUP:
            write_text("SIGHUP: terminal line hangup\n");
            return;
        case SIGINT:
            write_text("SIGINT: interrupt program\n");
            break;
        case SIGILL:
            write_text("SIGILL: illegal instruction\n");
            break;
        case SIGABRT:
            write_text("SIGABRT: abort called\n");
            break;
        case SIGBUS:
            write_text("SIGBUS: bus error\n");
            break;
        case SIGSEGV:
            write_text("SIGSEGV: segmentation violation\n");
            break;
        case SIGPIPE:
            write_text("SIGPIPE: write on a pipe with no reader\n");
            // Returning lets the interrupted write fail with EPIPE, leaving the decision to its
            // caller.
            return;
        case SIGSYS:
            write_text("SIGSYS: system call given invalid argument\n");
            break;
        default:
            write_text("unknown signal ");
            write_number(signal_number);
            write_text("\n");
            break;
    }
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    write_text("Stack trace (");
    write_number(count);
    write_text(" frames):\n");
    // Writes straight to the descriptor, whereas backtrace_symbols would allocate memory, which
    // may hang or fail if the heap is damaged.
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    write_text("\nExiting...\n");
    // _exit skips atexit handlers and stdio flushing, which could deadlock or crash again in a
    // broken process.
    _exit(signal_exit_code);
}
