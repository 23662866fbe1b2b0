#include "driver/guest_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "lib/log_text.h"
#include "lib/wrapper_log.h"

namespace {

// The notes in force: the latest that lives (main thread only).
GUEST_NOTES* g_notes = nullptr;

}  // namespace

GUEST_NOTES::GUEST_NOTES() : previous_(g_notes) {
    g_notes = this;
}

GUEST_NOTES::~GUEST_NOTES() {
    if (g_notes == this) g_notes = previous_;
}

bool GUEST_NOTES::first_time(const std::string& key) {
    return !g_notes || g_notes->noted_.insert(key).second;
}

namespace {

const size_t kTriggerLineMax = 1023;
const size_t kProgressLineMax = 255;
const size_t kTriggerFileMax = 1 << 20;

// Each refused path is logged once per run, not in every loop pass.
void log_refusal(const std::string& path, const char* why) {
    if (!GUEST_NOTES::first_time("refused\n" + path)) return;
    wrapper_log("WARNING: Ignoring '%s' written by the guest: %s.", path.c_str(), why);
}

// Opens the directory that holds the name's last component, walking down
// from "shared" one component at a time without following a link, so that a
// link the guest planted anywhere on the way cannot lead out of the folder.
// Returns the directory's descriptor (the caller closes it) and the last
// component; not valid when refused or missing.
UNIQUE_FD open_guest_parent(const std::string& name, std::string& leaf) {
    std::string path = guest_path(name);
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(pos, slash - pos);
        if (part == "..") {
            log_refusal(path, "its name leads out of the shared folder");
            return UNIQUE_FD();
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = slash + 1;
    }
    if (parts.empty()) return UNIQUE_FD();
    UNIQUE_FD dir(open("shared", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; dir.valid() && i + 1 < parts.size(); i++) {
        int next =
            openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        dir.reset(next);
        if (next < 0 && error != ENOENT)
            log_refusal(path, "a folder on its way is a symbolic link");
    }
    leaf = parts.back();
    return dir;
}

// Splits text into lines the way fgets with a buffer of max+1 bytes does:
// each piece ends at a newline (kept) or after max characters.
template <typename Fn>
void for_each_line(const std::string& text, size_t max, Fn fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t len = end == std::string::npos ? text.size() - pos : end - pos + 1;
        if (len > max) len = max;
        fn(text.substr(pos, len));
        pos += len;
    }
}

}  // namespace

std::string guest_path(const std::string& name) {
    std::string path = "shared/" + name;
    if (path.size() > 4095) path.resize(4095);
    return path;
}

bool guest_file_present(const std::string& name) {
    return open_guest_file(name).valid();
}

UNIQUE_FD open_guest_file(const std::string& name) {
    if (name.empty()) return UNIQUE_FD();
    std::string path = guest_path(name);
    std::string leaf;
    UNIQUE_FD dir = open_guest_parent(name, leaf);
    if (!dir.valid()) return UNIQUE_FD();
    // O_NONBLOCK keeps a planted FIFO from blocking the open; the fstat
    // below refuses it anyway.
    UNIQUE_FD fd(openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ELOOP) log_refusal(path, "it is a symbolic link");
        return fd;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        log_refusal(path, "it is not a regular file");
        return UNIQUE_FD();
    }
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool delete_guest_file(const std::string& name) {
    std::string leaf;
    UNIQUE_FD dir = open_guest_parent(name, leaf);
    return dir.valid() && unlinkat(dir.get(), leaf.c_str(), 0) == 0;
}

GUEST_COPY copy_into_guest_folder(const std::string& source, const std::string& name) {
    std::string leaf;
    UNIQUE_FD dir = open_guest_parent(name, leaf);
    if (!dir.valid()) return GUEST_COPY::FAILED;
    struct stat info {};
    if (fstatat(dir.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(info.st_mode)) return GUEST_COPY::ALREADY_THERE;
        log_refusal(guest_path(name),
                    S_ISLNK(info.st_mode) ? "it is a symbolic link" : "it is not a regular file");
        return GUEST_COPY::FAILED;
    }
    // The source is the slot's own file (often a link into the project). A
    // FIFO or device under its name must not block the start-up: it is
    // opened without waiting and copied only when it is a regular file.
    UNIQUE_FD in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in.valid()) return GUEST_COPY::FAILED;
    if (fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        wrapper_log("WARNING: Not copying '%s' to the shared directory: it is not a regular file.",
                    source.c_str());
        return GUEST_COPY::FAILED;
    }
    int flags = fcntl(in.get(), F_GETFL);
    if (flags >= 0) fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    UNIQUE_FD out(openat(dir.get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         info.st_mode & 0777));
    if (!out.valid()) return GUEST_COPY::FAILED;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) return GUEST_COPY::COPIED;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                n = -1;
                break;
            }
            done += w;
        }
        if (n < 0) break;
    }
    // A partial copy would be taken for a finished one by the next run.
    unlinkat(dir.get(), leaf.c_str(), 0);
    return GUEST_COPY::FAILED;
}

bool read_descriptor(int fd, std::string& text, size_t max_bytes, bool& too_long) {
    text.clear();
    too_long = false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();
            return false;
        }
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > max_bytes) {
            text.resize(max_bytes);
            too_long = true;
            return true;
        }
    }
}

namespace {

// Copies what fd holds, from its start, into the new file path.
bool copy_descriptor(int fd, const std::string& path, mode_t mode) {
    UNIQUE_FD out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return false;
    char buf[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof(buf), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return close(out.release()) == 0;
        offset += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

}  // namespace

GUEST_FILE_MARK guest_file_mark(int fd) {
    GUEST_FILE_MARK mark;
    struct stat info {};
    if (fstat(fd, &info) != 0) return mark;
    mark.dev = info.st_dev;
    mark.ino = info.st_ino;
    mark.size = info.st_size;
    mark.mtime_ns = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    return mark;
}

bool guest_file_is(const std::string& name, int fd) {
    std::string leaf;
    UNIQUE_FD dir = open_guest_parent(name, leaf);
    struct stat now {
    }, open_file{};
    if (!dir.valid() || fstatat(dir.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    return fstat(fd, &open_file) == 0 && now.st_dev == open_file.st_dev &&
           now.st_ino == open_file.st_ino;
}

bool hand_over_guest_file(int fd, const std::string& dest) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // Beside dest, so that the rename stays on one file system.
    size_t slash = dest.rfind('/');
    std::string temporary =
        (slash == std::string::npos ? std::string() : dest.substr(0, slash + 1)) +
        ".vmpilot-hand-over.tmp";
    unlink(temporary.c_str());
    // A link made from the open descriptor is the very file that was checked,
    // whatever the guest has put under its name since.
    char proc_path[64];
    snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
    bool made = linkat(AT_FDCWD, proc_path, AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!made) {
        made = copy_descriptor(fd, temporary, info.st_mode & 0666);
        if (!made) unlink(temporary.c_str());
    }
    if (made && rename(temporary.c_str(), dest.c_str()) == 0) return true;
    int error = errno;
    unlink(temporary.c_str());
    errno = error;
    return false;
}

namespace {

// A guest's value as it goes into a log line: one line, at most 40 bytes.
std::string shown_value(const std::string& piece) {
    std::string value = piece.substr(0, piece.find_first_of("\r\n"));
    if (value.size() > 40) value = value.substr(0, 40) + "...";
    for (char& c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return value;
}

bool blank(const std::string& piece) {
    return piece.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// The integer at the start of a line, read as atoi reads it (leading blanks,
// a sign, digits; what follows is ignored) but never wrapped: magnitude is
// capped at LLONG_MAX. False when the line holds no such integer.
bool leading_integer(const std::string& piece, long long& value) {
    size_t i = piece.find_first_not_of(" \t\r\n\v\f");
    if (i == std::string::npos) return false;
    bool negative = piece[i] == '-';
    if (piece[i] == '+' || piece[i] == '-') i++;
    if (i >= piece.size() || piece[i] < '0' || piece[i] > '9') return false;
    long long magnitude = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; i++) {
        int digit = piece[i] - '0';
        magnitude = magnitude > (LLONG_MAX - digit) / 10 ? LLONG_MAX : magnitude * 10 + digit;
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace

void parse_trigger_text(const std::string& text, bool completion, int& value, bool& is_notice,
                        std::string& message, const std::string& path) {
    value = 0;
    message.clear();
    int line = 0;
    for_each_line(text, kTriggerLineMax, [&](const std::string& piece) {
        line++;
        long long number = 0;
        bool is_number = leading_integer(piece, number);
        if (line == 1) {
            if (blank(piece)) return;  // as a missing line
            if (completion) {
                value = !is_number || number != 0 ? 1 : 0;
                if (!is_number) {
                    wrapper_log(
                        "WARNING: The status '%s' in '%s' is not an integer; the job ends as "
                        "failed (status 1).",
                        shown_value(piece).c_str(), path.c_str());
                }
            } else if (is_number && number >= 0 && number <= INT_MAX) {
                value = static_cast<int>(number);
            } else {
                value = kDefaultTemporaryExitDelay;
                wrapper_log(
                    "WARNING: The delay '%s' in '%s' is not a number of seconds from 0 to %d; "
                    "using %d.",
                    shown_value(piece).c_str(), path.c_str(), INT_MAX, kDefaultTemporaryExitDelay);
            }
        } else if (line == 2) {
            if (blank(piece)) return;
            is_notice = is_number && number != 0;
            if (!is_number) {
                wrapper_log("WARNING: The notice flag '%s' in '%s' is not an integer; no notice.",
                            shown_value(piece).c_str(), path.c_str());
            }
        } else {
            message += piece;
        }
    });
}

std::string guest_message_for_log(const std::string& message) {
    return escape_line(without_trailing_line_ends(message), kLogTextMax);
}

std::string guest_message_for_client(const std::string& message) {
    return escape_line(without_trailing_line_ends(message), kExitTextMax);
}

TRIGGER_LOOK look_at_trigger(TRIGGER_WATCH& watch, const std::string& name, std::string& text) {
    text.clear();
    UNIQUE_FD fd = open_guest_file(name);
    struct stat before {};
    if (!fd.valid() || fstat(fd.get(), &before) != 0) {
        watch = TRIGGER_WATCH();
        return TRIGGER_LOOK::ABSENT;
    }
    auto same_as_watch = [&watch](const struct stat& info) {
        return watch.seen && watch.dev == info.st_dev && watch.ino == info.st_ino &&
               watch.size == info.st_size &&
               watch.mtime_ns == info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    };
    auto remember = [&watch](const struct stat& info) {
        watch.seen = true;
        watch.dev = info.st_dev;
        watch.ino = info.st_ino;
        watch.size = info.st_size;
        watch.mtime_ns = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    };
    // An empty file is most often one the guest has created and not yet
    // filled: it waits like a changing one.
    bool settled = same_as_watch(before) && before.st_size > 0;
    remember(before);
    watch.looks++;
    bool overdue = watch.looks > kTriggerSettleLooks;
    if (!settled && !overdue) return TRIGGER_LOOK::SETTLING;
    bool too_long = false;
    if (!read_descriptor(fd.get(), text, kTriggerFileMax, too_long)) text.clear();
    struct stat after {};
    bool changed_while_read = fstat(fd.get(), &after) != 0 || !same_as_watch(after);
    if (changed_while_read && !overdue) {
        remember(after);
        text.clear();
        return TRIGGER_LOOK::SETTLING;
    }
    std::string path = guest_path(name);
    if (!settled) {
        if (before.st_size == 0) {
            wrapper_log(
                "WARNING: '%s' written by the guest is still empty after %d seconds; "
                "reading it as empty.",
                path.c_str(), kTriggerSettleLooks);
        } else {
            wrapper_log(
                "WARNING: '%s' written by the guest is still changing after %d seconds; "
                "reading it as it is now.",
                path.c_str(), kTriggerSettleLooks);
        }
    }
    if (too_long) {
        wrapper_log(
            "WARNING: '%s' written by the guest is larger than 1 MiB; only its first "
            "1 MiB is read.",
            path.c_str());
    }
    return TRIGGER_LOOK::READY;
}

namespace {

// A progress problem is logged once per file and kind: the guest rewrites
// the file all the time.
void log_progress_problem(const std::string& path, const std::string& value, bool not_a_number) {
    if (!GUEST_NOTES::first_time((not_a_number ? "not a number\n" : "outside\n") + path)) return;
    if (not_a_number) {
        wrapper_log("WARNING: The progress '%s' in '%s' is not a number; it is skipped.",
                    value.c_str(), path.c_str());
    } else {
        wrapper_log("WARNING: The progress '%s' in '%s' is outside 0 to 1; it is clamped.",
                    value.c_str(), path.c_str());
    }
}

}  // namespace

double parse_progress_tail(const std::string& tail, const std::string& path) {
    double value = 0;
    for_each_line(tail, kProgressLineMax, [&](const std::string& piece) {
        double number;
        if (sscanf(piece.c_str(), "%lf", &number) != 1) return;
        if (!std::isfinite(number)) {
            log_progress_problem(path, shown_value(piece), true);
            return;
        }
        value = number;
    });
    if (value < 0 || value > 1) {
        char shown[64];
        snprintf(shown, sizeof(shown), "%g", value);
        log_progress_problem(path, shown, false);
    }
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    return value;
}

bool read_progress_file(const std::string& name, double& fraction) {
    UNIQUE_FD fd = open_guest_file(name);
    if (!fd.valid()) return false;
    off_t size = lseek(fd.get(), 0, SEEK_END);
    off_t start = size > 32 ? size - 32 : 0;
    lseek(fd.get(), start, SEEK_SET);
    std::string tail;
    char buf[64];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof(buf))) > 0) {
        tail.append(buf, static_cast<size_t>(n));
        if (tail.size() > 4096) break;
    }
    fraction = parse_progress_tail(tail, guest_path(name));
    return true;
}

namespace {

// Entries beyond this many make the listing unknown (every name may be there).
const size_t kListingMaxNames = 4096;
// A folder changed this close to its last read may have changed again
// without a new modification time (file times lag the clock by a tick).
const long long kListingSlackNs = 50LL * 1000 * 1000;

long long wall_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

bool GUEST_LISTING::refresh() {
    struct stat info {};
    if (lstat("shared", &info) != 0 || !S_ISDIR(info.st_mode)) {
        // No folder, no files in it; a link in its place is not followed.
        read_ = lstat("shared", &info) != 0;
        names_.clear();
        return true;
    }
    long long mtime = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    if (read_ && info.st_dev == dev_ && info.st_ino == ino_ && mtime == mtime_ns_ &&
        mtime + kListingSlackNs < read_at_ns_) {
        return false;
    }
    read_ = false;
    names_.clear();
    long long now = wall_ns();
    int fd = open("shared", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return true;
    }
    bool complete = true;
    while (struct dirent* entry = readdir(dir)) {
        if (names_.size() >= kListingMaxNames) {
            complete = false;
            break;
        }
        names_.push_back(entry->d_name);
    }
    closedir(dir);
    if (!complete) {
        names_.clear();
        return true;
    }
    std::sort(names_.begin(), names_.end());
    read_ = true;
    dev_ = info.st_dev;
    ino_ = info.st_ino;
    mtime_ns_ = mtime;
    read_at_ns_ = now;
    return true;
}

bool GUEST_LISTING::may_hold(const std::string& name) const {
    if (!read_) return true;
    size_t start = name.find_first_not_of("/");
    if (start == std::string::npos) return false;
    std::string first = name.substr(start, name.find('/', start) - start);
    // "." and ".." lead elsewhere: the full look refuses or resolves them.
    if (first == "." || first == "..") return true;
    return std::binary_search(names_.begin(), names_.end(), first);
}

TRIGGER_LOOK look_at_listed_trigger(const GUEST_LISTING& listing, TRIGGER_WATCH& watch,
                                    const std::string& name, std::string& text) {
    if (name.empty() || !listing.may_hold(name)) {
        text.clear();
        watch = TRIGGER_WATCH();
        return TRIGGER_LOOK::ABSENT;
    }
    return look_at_trigger(watch, name, text);
}
