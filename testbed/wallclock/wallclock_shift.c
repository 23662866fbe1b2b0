/* A preload library that shifts the wall clock of one program, for tests of
 * what a step of the wall clock does to it: clock_gettime of the real-time
 * clocks, gettimeofday and time return the true time plus an offset read
 * from a file at every call, so that a test steps the clock of a running
 * process by rewriting that file. The monotonic clocks are never shifted.
 *
 * Environment:
 *   WALLCLOCK_SHIFT_FILE     the offset file: whole seconds, optionally
 *                            negative ("-3600"); missing or unreadable = 0.
 *                            A test replaces it whole (temporary name and
 *                            rename), so no half-written number is read.
 *   WALLCLOCK_SHIFT_PROGRAM  the shift applies only in a process whose
 *                            program name starts with this text (so that a
 *                            parent that starts the program can carry the
 *                            library without being shifted itself); unset:
 *                            every process.
 *   WALLCLOCK_SHIFT_PROBE    a file created when the library is loaded into
 *                            a shifted process: a program that never loads
 *                            it (a static executable) leaves it missing.
 * A shifted process takes LD_PRELOAD and these variables out of its
 * environment, so that the programs it starts run on the true clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static char offset_file[4096];
static int active;

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*gettimeofday_fn)(struct timeval*, void*);

static clock_gettime_fn real_clock_gettime(void) {
    static clock_gettime_fn fn;
    if (!fn) fn = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    return fn;
}

static gettimeofday_fn real_gettimeofday(void) {
    static gettimeofday_fn fn;
    if (!fn) fn = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    return fn;
}

/* Seconds to add, read afresh: the test may have stepped it. */
static long long offset_seconds(void) {
    if (!active) return 0;
    int saved_errno = errno;
    long long value = 0;
    int fd = open(offset_file, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32];
        ssize_t n = read(fd, text, sizeof(text) - 1);
        close(fd);
        if (n > 0) {
            text[n] = '\0';
            const char* p = text;
            int negative = *p == '-';
            if (*p == '-' || *p == '+') p++;
            while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
            if (negative) value = -value;
        }
    }
    errno = saved_errno;
    return value;
}

static int is_realtime(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE
#ifdef CLOCK_REALTIME_ALARM
           || id == CLOCK_REALTIME_ALARM
#endif
        ;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    clock_gettime_fn real = real_clock_gettime();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    int rc = real(id, ts);
    if (rc == 0 && is_realtime(id)) ts->tv_sec += (time_t)offset_seconds();
    return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
    gettimeofday_fn real = real_gettimeofday();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    int rc = real(tv, tz);
    if (rc == 0) tv->tv_sec += (time_t)offset_seconds();
    return rc;
}

time_t time(time_t* out) {
    struct timespec ts;
    time_t now = (time_t)-1;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) now = ts.tv_sec;
    if (out) *out = now;
    return now;
}

extern char* program_invocation_short_name;

__attribute__((constructor)) static void wallclock_shift_init(void) {
    const char* file = getenv("WALLCLOCK_SHIFT_FILE");
    const char* program = getenv("WALLCLOCK_SHIFT_PROGRAM");
    if (!file || strlen(file) >= sizeof(offset_file)) return;
    if (program && *program &&
        strncmp(program_invocation_short_name, program, strlen(program)) != 0) {
        return;
    }
    strcpy(offset_file, file);
    active = 1;
    const char* probe = getenv("WALLCLOCK_SHIFT_PROBE");
    if (probe) {
        int fd = open(probe, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    unsetenv("LD_PRELOAD");
    unsetenv("WALLCLOCK_SHIFT_FILE");
    unsetenv("WALLCLOCK_SHIFT_PROGRAM");
    unsetenv("WALLCLOCK_SHIFT_PROBE");
}
