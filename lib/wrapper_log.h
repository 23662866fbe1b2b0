// The driver's and the VM layer's only log call: one line on standard error,
// "YYYY-MM-DD HH:MM:SS (pid): message".
#ifndef VMPILOT_LIB_WRAPPER_LOG_H
#define VMPILOT_LIB_WRAPPER_LOG_H

#include <cstdarg>
#include <cstddef>

// Writes one log line built from a printf-style format. Returns the number of
// characters of the message part, or 0 (writing nothing) when format is null.
int wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int wrapper_vlog(const char* format, va_list args);

// Where the log lines go instead of standard error: called with each
// message (without time stamp, pid and newline) and `context`. A null sink
// restores standard error. Returns the sink that was set before. For the
// plan of --plan, which shows the log lines without writing a log.
using LOG_SINK = void (*)(void* context, const char* message, size_t length);
LOG_SINK set_log_sink(LOG_SINK sink, void* context, void** previous_context = nullptr);

#endif
