// Clocks, sleep, small process probes and whole-file readers.
#ifndef VMPILOT_LIB_UTIL_H_
#define VMPILOT_LIB_UTIL_H_

#include <cstddef>
#include <string>

// Wall-clock seconds since the epoch, microsecond resolution. For time
// stamps only: the wall clock may be stepped back or forward at any moment
// (by an operator, an NTP client, a suspended laptop), so no wait, deadline
// or duration is ever measured on it.
double dtime();

// Seconds on the monotonic clock (CLOCK_MONOTONIC), from an arbitrary start.
// The one clock for waiting: every sleep, deadline, timeout and duration.
double monotonic_time();

// Sleeps for the given time on the monotonic clock, continuing after signals
// (the runtime's interval timer interrupts every 0.1 s) until the end time;
// a step of the wall clock neither lengthens nor shortens it. Negative or
// non-finite times return at once.
void kelpa_sleep(double seconds);

// Sleeps until monotonic_time() reaches end (at once when it has), through
// signals.
void sleep_until(double end);

// Sleeps until monotonic_time() reaches end, or the first signal, whichever
// comes first (at once when end has passed): true when a signal ended it.
bool sleep_until_signal(double end);

// False only when kill(pid, 0) fails with ESRCH (a process of another user
// exists). Ids of 0 or below name process groups, not a process: false.
bool process_exists(int pid);

// SIGKILL. 0 on success or when the process is already gone; ERR_KILL
// otherwise, and for ids of 0 or below (which would signal a process group).
int kill_process(int pid);

// The whole file, or its first (tail false) or last (tail true) max_len
// bytes when max_len is not 0 and the file is larger, into a new
// NUL-terminated heap buffer that the caller frees with free(). 0,
// ERR_NOT_FOUND, ERR_FOPEN or ERR_MALLOC; buffer is null on failure.
int read_file_malloc(const char* path, char*& buffer, size_t max_len = 0, bool tail = false);

// The same into a string, which is emptied first and ends at the first NUL
// byte of the data.
int read_file_string(const char* path, std::string& out, size_t max_len = 0, bool tail = false);
inline int read_file_string(const std::string& path, std::string& out, size_t max_len = 0,
                            bool tail = false) {
    return read_file_string(path.c_str(), out, max_len, tail);
}

#endif  // VMPILOT_LIB_UTIL_H_
