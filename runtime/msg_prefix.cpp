/*
 * Builds a log prefix of local time and process id, such as "12:34:56 (77):", or a short error
 * text when a time call fails.
 */
#include "runtime/msg_prefix.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "lib/str_util.h"

char* kelpa_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    size_t size = static_cast<size_t>(len);
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        strlcpy(buf, "time() failed", size);
        return buf;
    }
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        strlcpy(buf, "localtime() failed", size);
        return buf;
    }
    char timebuf[256];
    if (strftime(timebuf, sizeof(timebuf), "%H:%M:%S", &tm) == 0) {
        strlcpy(buf, "strftime() failed", size);
        return buf;
    }
    // A prefix that is too long is cut to fit; only a negative result counts as failure.
    if (snprintf(buf, size, "%s (%d):", timebuf, static_cast<int>(getpid())) < 0) {
        strlcpy(buf, "sprintf() failed", size);
    }
    buf[size - 1] = 0;
    return buf;
}
