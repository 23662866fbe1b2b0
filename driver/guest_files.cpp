#include "driver/guest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "lib/wrapper_log.h"

namespace {

const size_t kTriggerLineMax = 1023;
const size_t kProgressLineMax = 255;
const size_t kTriggerFileMax = 1 << 20;

// Each refused path is logged once per run, not in every loop pass.
void log_refusal(const std::string& path, const char* why) {
    static std::set<std::string> refused;
    if (!refused.insert(path).second) return;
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
    // The source is the slot's own file (often a link into the project).
    UNIQUE_FD in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid() || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return GUEST_COPY::FAILED;
    }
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

namespace {

// Reads up to max_bytes; sets too_long when the file holds more.
bool read_up_to(const std::string& name, std::string& text, size_t max_bytes, bool& too_long) {
    text.clear();
    too_long = false;
    UNIQUE_FD fd = open_guest_file(name);
    if (!fd.valid()) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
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

}  // namespace

bool read_guest_file(const std::string& name, std::string& text, size_t max_bytes) {
    bool too_long = false;
    if (!read_up_to(name, text, max_bytes, too_long)) return false;
    if (too_long) text.clear();
    return !too_long;
}

bool read_guest_file_prefix(const std::string& name, std::string& text, size_t max_bytes) {
    bool too_long = false;
    return read_up_to(name, text, max_bytes, too_long);
}

void parse_trigger_text(const std::string& text, bool completion, int& value, bool& is_notice,
                        std::string& message) {
    value = 0;
    message.clear();
    int line = 0;
    for_each_line(text, kTriggerLineMax, [&](const std::string& piece) {
        line++;
        if (line == 1) {
            int number = atoi(piece.c_str());
            value = completion ? (number != 0 ? 1 : 0) : number;
        } else if (line == 2) {
            is_notice = atoi(piece.c_str()) != 0;
        } else {
            message += piece;
        }
    });
}

static void read_trigger(const std::string& name, bool completion, int& value, bool& is_notice,
                         std::string& message) {
    // Only the message of a huge file is cut: its first lines still count.
    std::string text;
    if (!read_guest_file_prefix(name, text, kTriggerFileMax)) text.clear();
    parse_trigger_text(text, completion, value, is_notice, message);
}

void read_completion_trigger(const std::string& name, int& exit_code, bool& is_notice,
                             std::string& message) {
    read_trigger(name, true, exit_code, is_notice, message);
}

void read_temporary_exit_trigger(const std::string& name, int& delay, bool& is_notice,
                                 std::string& message) {
    read_trigger(name, false, delay, is_notice, message);
}

double parse_progress_tail(const std::string& tail) {
    double value = 0;
    for_each_line(tail, kProgressLineMax, [&](const std::string& piece) {
        double number;
        if (sscanf(piece.c_str(), "%lf", &number) == 1) value = number;
    });
    if (!(value >= 0)) value = 0;  // also a "nan" written by the guest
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
    fraction = parse_progress_tail(tail);
    return true;
}
