#include "lib/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "lib/wrapper_log.h"

namespace {

void log_replacement_once(const char* path, IN_THE_WAY found) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!logged.insert(path).second) return;
    }
    wrapper_log(
        "WARNING: '%s' in the slot was %s; vmpilot replaced it with a file of its own and left "
        "what it led to untouched.",
        path, in_the_way_text(found));
}

// What is at path now, judged on the opened descriptor (fd >= 0) or, when
// the open failed with open_errno, on the entry itself.
IN_THE_WAY judge(const char* path, int fd, int open_errno) {
    struct stat sb {};
    if (fd >= 0) {
        if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return IN_THE_WAY::NOT_REGULAR;
        return sb.st_nlink > 1 ? IN_THE_WAY::HARD_LINK : IN_THE_WAY::NOTHING;
    }
    if (lstat(path, &sb) != 0) return IN_THE_WAY::NOTHING;
    if (S_ISLNK(sb.st_mode)) return IN_THE_WAY::SYMBOLIC_LINK;
    // A FIFO without a reader (ENXIO), a socket, a device that refused.
    if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode) && open_errno != EACCES) {
        return IN_THE_WAY::NOT_REGULAR;
    }
    return IN_THE_WAY::NOTHING;
}

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

void report_own_file_in_the_way(const char* path) {
    struct stat sb {};
    if (!path || lstat(path, &sb) != 0) return;
    IN_THE_WAY found = IN_THE_WAY::NOTHING;
    if (S_ISLNK(sb.st_mode)) {
        found = IN_THE_WAY::SYMBOLIC_LINK;
    } else if (S_ISREG(sb.st_mode)) {
        if (sb.st_nlink > 1) found = IN_THE_WAY::HARD_LINK;
    } else if (!S_ISDIR(sb.st_mode)) {
        found = IN_THE_WAY::NOT_REGULAR;
    }
    if (found != IN_THE_WAY::NOTHING) log_replacement_once(path, found);
}

const char* in_the_way_text(IN_THE_WAY found) {
    switch (found) {
        case IN_THE_WAY::SYMBOLIC_LINK:
            return "a symbolic link";
        case IN_THE_WAY::HARD_LINK:
            return "a hard link shared with another name";
        case IN_THE_WAY::NOT_REGULAR:
            return "not a regular file";
        case IN_THE_WAY::NOTHING:
            break;
    }
    return "nothing";
}

int open_own_file(const char* path, int flags, mode_t mode, IN_THE_WAY* found) {
    if (found) *found = IN_THE_WAY::NOTHING;
    const bool truncate = (flags & O_TRUNC) != 0;
    // Truncating through a hard link would empty the other name's file too:
    // the file is truncated only once it is known to be this one's own.
    int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open_retrying(path, open_flags, mode);
        int open_errno = errno;
        IN_THE_WAY in_the_way = judge(path, fd, open_errno);
        if (fd >= 0 && in_the_way == IN_THE_WAY::NOTHING) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (truncate && ftruncate(fd, 0) != 0) {
                int error = errno;
                close(fd);
                errno = error;
                return -1;
            }
            return fd;
        }
        if (fd >= 0) close(fd);
        if (in_the_way == IN_THE_WAY::NOTHING) {
            errno = open_errno;
            return -1;
        }
        // Refused without O_CREAT: a fresh file could not stand for the
        // contents the caller expects to find.
        if (!(flags & O_CREAT) || attempt > 0) {
            errno = in_the_way == IN_THE_WAY::SYMBOLIC_LINK ? ELOOP : EINVAL;
            return -1;
        }
        // The entry goes, never what it leads to; the new file is made here,
        // so whatever is planted under the name meanwhile makes it fail.
        if (unlink(path) != 0 && errno != ENOENT) return -1;
        if (found) {
            *found = in_the_way;
        } else {
            log_replacement_once(path, in_the_way);
        }
        open_flags |= O_EXCL;
    }
    errno = EEXIST;
    return -1;
}

FILE* fopen_own_file(const char* path, const char* mode) {
    int flags;
    const char* stream_mode;
    if (mode[0] == 'w') {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        stream_mode = "w";
    } else if (mode[0] == 'a') {
        flags = O_WRONLY | O_CREAT | O_APPEND;
        stream_mode = "a";
    } else if (mode[0] == 'r' && strchr(mode, '+')) {
        flags = O_RDWR;
        stream_mode = "r+";
    } else {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open_own_file(path, flags);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, stream_mode);
    if (!f) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}
