#include "lib/wrapper_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "lib/log_text.h"

namespace {

// Set on the main thread before any other thread logs (--plan only).
LOG_SINK g_sink = nullptr;
void* g_sink_context = nullptr;

}  // namespace

LOG_SINK set_log_sink(LOG_SINK sink, void* context, void** previous_context) {
    LOG_SINK previous = g_sink;
    if (previous_context) *previous_context = g_sink_context;
    g_sink = sink;
    g_sink_context = context;
    return previous;
}

int wrapper_vlog(const char* format, va_list args) {
    if (!format) return 0;

    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[256];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) length = 0;

    std::string message(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&message[0], message.size(), format, args);
    message.resize(static_cast<size_t>(length));
    if (g_sink) {
        g_sink(g_sink_context, message.data(), message.size());
        return length;
    }

    // The whole line goes out in one call so that lines from concurrent
    // writers to the same stderr.txt never interleave.
    char prefix[300];
    snprintf(prefix, sizeof(prefix), "%s (%d): ", stamp, static_cast<int>(getpid()));
    // Control characters never reach the log raw, whoever supplied the text:
    // a carriage return or an escape sequence could make a terminal show
    // something else than the file holds. Line ends stay (some messages are
    // blocks); text from outside is put on one line by its caller
    // (lib/log_text.h).
    std::string line = prefix + escape_controls(message) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
    return length;
}

int wrapper_log(const char* format, ...) {
    if (!format) return 0;
    va_list args;
    va_start(args, format);
    int written = wrapper_vlog(format, args);
    va_end(args);
    return written;
}
