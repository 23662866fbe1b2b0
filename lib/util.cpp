#include "lib/util.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double monotonic_time() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

#if defined(__SANITIZE_THREAD__)
#define VMP_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VMP_THREAD_SANITIZER 1
#endif
#endif

namespace {

#if !defined(VMP_THREAD_SANITIZER)
// The absolute end as a timespec; false when end is not a time to wait for
// (NaN, or before the clock's start). Past what a time_t can count (a 32-bit
// one ends after 68 years), the end is the last second it can.
bool end_as_timespec(double end, struct timespec& until) {
    if (std::isnan(end)) return false;
    double whole = std::floor(end);
    if (whole >= static_cast<double>(std::numeric_limits<time_t>::max())) {
        until.tv_sec = std::numeric_limits<time_t>::max();
        until.tv_nsec = 0;
        return true;
    }
    if (whole < 0) return false;
    until.tv_sec = static_cast<time_t>(whole);
    until.tv_nsec = static_cast<long>((end - whole) * 1e9);
    if (until.tv_nsec > 999999999L) until.tv_nsec = 999999999L;
    return true;
}
#endif

// How one wait towards an end ended.
enum class WAIT_END {
    DONE,    // the end was reached (or the wait could not be made)
    SIGNAL,  // a signal cut it short
    STEP,    // a step of a longer wait ended; the end is still ahead
};

WAIT_END wait_once_until(double end) {
#if defined(VMP_THREAD_SANITIZER)
    // ThreadSanitizer runs a signal handler inside the calls it knows to
    // block, and clock_nanosleep is not one of them: the runtime's SIGALRM
    // handler (and with it an exit the client asked for) would wait for the
    // whole sleep. The same end, reached in relative steps of nanosleep.
    double left = end - monotonic_time();
    if (!(left > 0)) return WAIT_END::DONE;
    if (left > 1) left = 1;
    struct timespec step {};
    step.tv_sec = static_cast<time_t>(left);
    step.tv_nsec = static_cast<long>((left - static_cast<double>(step.tv_sec)) * 1e9);
    if (nanosleep(&step, nullptr) != 0) return errno == EINTR ? WAIT_END::SIGNAL : WAIT_END::DONE;
    return WAIT_END::STEP;
#else
    struct timespec until {};
    if (!end_as_timespec(end, until)) return WAIT_END::DONE;
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR
               ? WAIT_END::SIGNAL
               : WAIT_END::DONE;
#endif
}

}  // namespace

void sleep_until(double end) {
    // An absolute end: a signal only restarts the wait for what is left.
    while (wait_once_until(end) != WAIT_END::DONE) {
    }
}

bool sleep_until_signal(double end) {
    WAIT_END how;
    do {
        how = wait_once_until(end);
    } while (how == WAIT_END::STEP);
    return how == WAIT_END::SIGNAL;
}

void kelpa_sleep(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return;
    sleep_until(monotonic_time() + seconds);
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    return !(kill(pid, 0) != 0 && errno == ESRCH);
}

int kill_process(int pid) {
    if (pid <= 0) return ERR_KILL;
    if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
    return ERR_KILL;
}

int read_file_malloc(const char* path, char*& buffer, size_t max_len, bool tail) {
    buffer = nullptr;
    double size;
    int retval = file_size(path, size);
    if (retval) return retval;
    // Close-on-exec, so that no child process inherits the stream; only a
    // regular file is read, so that a FIFO in its place cannot block.
    FILE* f = fopen_regular(path, true);
    if (!f) return ERR_FOPEN;
    // The size is only a hint: the file may grow or shrink while it is read,
    // and a special file (such as one under /proc) reports 0.
    size_t amount = static_cast<size_t>(size);
    if (max_len && size > static_cast<double>(max_len)) {
        amount = max_len;
        if (tail) fseeko(f, static_cast<off_t>(size - static_cast<double>(max_len)), SEEK_SET);
    }
    buffer = static_cast<char*>(malloc(amount + 1));
    if (!buffer) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(buffer, 1, amount, f);
    buffer[n] = '\0';
    fclose(f);
    return 0;
}

int read_file_string(const char* path, std::string& out, size_t max_len, bool tail) {
    out.clear();
    char* buffer;
    int retval = read_file_malloc(path, buffer, max_len, tail);
    if (retval) return retval;
    out = buffer;
    free(buffer);
    return 0;
}
