// The driver's and the VM layer's only log call: one line on standard error,
// "YYYY-MM-DD HH:MM:SS (pid): message".
#ifndef VMPILOT_LIB_WRAPPER_LOG_H
#define VMPILOT_LIB_WRAPPER_LOG_H

#include <cstdarg>

// Writes one log line built from a printf-style format. Returns the number of
// characters of the message part, or 0 (writing nothing) when format is null.
int wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int wrapper_vlog(const char* format, va_list args);

#endif
