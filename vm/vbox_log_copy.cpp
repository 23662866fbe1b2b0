#include "vm/vbox_log_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/own_file.h"
#include "lib/unique_fd.h"

namespace {

// The log's last bytes before the copied length, kept to tell a log that
// only grew from one that was written anew.
constexpr size_t kWindow = 4096;
constexpr size_t kChunk = 65536;
// A log modified this long before it was last checked cannot have been
// modified again without a new modification time (file times lag the clock
// by at most a scheduler tick).
constexpr int64_t kTimeSlackNs = 50 * 1000 * 1000;

using FileId = LOG_COPIES::FILE_ID;
using CopyState = LOG_COPIES::COPY_STATE;

UNIQUE_FD open_descriptor(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return UNIQUE_FD(fd);
}

int64_t mtime_ns(const struct stat& sb) {
    return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
}

int64_t wall_clock_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

FileId id_of(const struct stat& sb) {
    FileId id;
    id.device = sb.st_dev;
    id.inode = sb.st_ino;
    return id;
}

ssize_t read_at(int fd, char* data, size_t size, int64_t offset) {
    ssize_t n;
    do {
        n = pread(fd, data, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

bool read_exactly(int fd, char* data, size_t size, int64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read_at(fd, data + done, size - done, offset + static_cast<int64_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_exactly(int fd, const char* data, size_t size, int64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void keep_window(std::string& window, const char* data, size_t size) {
    if (size >= kWindow) {
        window.assign(data + size - kWindow, kWindow);
        return;
    }
    window.append(data, size);
    if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
}

void add_growth(CopyState& state, const char* data, size_t size) {
    if (state.rewritten) return;
    if (state.appended.size() + size > kMaxLogGrowth) {
        state.rewritten = true;
        state.appended.clear();
        state.appended.shrink_to_fit();
        return;
    }
    state.appended.append(data, size);
}

// Whether the log still holds, just before `state.copied`, the bytes copied
// last.
bool window_matches(int fd, const CopyState& state) {
    if (state.window.empty()) return state.copied == 0;
    std::vector<char> bytes(state.window.size());
    if (!read_exactly(fd, bytes.data(), bytes.size(),
                      state.copied - static_cast<int64_t>(bytes.size()))) {
        return false;
    }
    return memcmp(bytes.data(), state.window.data(), bytes.size()) == 0;
}

enum class APPEND { kDone, kCopyAnew, kCutBack };

// Appends what the log gained since the last copy.
APPEND append_new_bytes(CopyState& state) {
    struct stat source_now {
    }, copy_now{};
    if (stat(state.source.c_str(), &source_now) != 0) return APPEND::kCopyAnew;
    if (!(id_of(source_now) == state.source_id)) return APPEND::kCopyAnew;
    // The copy deleted, replaced or written by someone else.
    if (!state.copy_fd.valid() || fstat(state.copy_fd.get(), &copy_now) != 0 ||
        copy_now.st_nlink == 0 || copy_now.st_size != state.copy_size) {
        return APPEND::kCopyAnew;
    }
    int64_t size = static_cast<int64_t>(source_now.st_size);
    if (size < state.copied) return APPEND::kCopyAnew;
    if (size == state.copied && mtime_ns(source_now) == state.source_mtime_ns &&
        state.source_mtime_ns + kTimeSlackNs < state.verified_ns) {
        return APPEND::kDone;  // nothing new: two status calls
    }
    int64_t checked_at = wall_clock_ns();
    UNIQUE_FD in = open_descriptor(state.source, O_RDONLY);
    if (!in.valid() || !window_matches(in.get(), state)) return APPEND::kCopyAnew;
    if (state.copy_size + (size - state.copied) > kMaxLogCopyBytes + kMaxLogCopyBytes / 2) {
        return APPEND::kCutBack;
    }
    std::vector<char> buffer(kChunk);
    for (;;) {
        ssize_t n = read_at(in.get(), buffer.data(), buffer.size(), state.copied);
        if (n < 0) return APPEND::kCopyAnew;
        if (n == 0) break;
        size_t got = static_cast<size_t>(n);
        if (!write_exactly(state.copy_fd.get(), buffer.data(), got, state.copy_size)) {
            return APPEND::kCopyAnew;
        }
        add_growth(state, buffer.data(), got);
        keep_window(state.window, buffer.data(), got);
        state.copied += n;
        state.copy_size += n;
        // A log written faster than it is read is cut back at the bound.
        if (state.copy_size > kMaxLogCopyBytes + kMaxLogCopyBytes / 2) return APPEND::kCutBack;
    }
    state.source_mtime_ns = mtime_ns(source_now);
    state.verified_ns = checked_at;
    return APPEND::kDone;
}

// How many bytes at the start of a log of `size` bytes a copy leaves out:
// all but the last kMaxLogCopyBytes, and then up to the next line start
// where one comes within a chunk.
int64_t bytes_left_out(int fd, int64_t size, std::vector<char>& buffer) {
    if (size <= kMaxLogCopyBytes) return 0;
    int64_t left_out = size - kMaxLogCopyBytes;
    ssize_t n = read_at(fd, buffer.data(), buffer.size(), left_out);
    const char* newline =
        n > 0 ? static_cast<const char*>(memchr(buffer.data(), '\n', n)) : nullptr;
    if (newline) left_out += newline - buffer.data() + 1;
    return left_out;
}

// Copies the log from state.copied on to the copy's end, until the log's
// end or the bound; with continue_from >= 0 (a copy cut back from the same
// log) the bytes past it count as the log's growth. False on a failed read
// or write.
bool copy_kept_bytes(int in, int out, CopyState& state, int64_t continue_from,
                     std::vector<char>& buffer) {
    for (;;) {
        ssize_t n = read_at(in, buffer.data(), buffer.size(), state.copied);
        if (n < 0 && errno == EAGAIN) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        size_t got = static_cast<size_t>(n);
        if (!write_exactly(out, buffer.data(), got, state.copy_size)) return false;
        if (continue_from >= 0 && state.copied + n > continue_from) {
            int64_t skip = continue_from > state.copied ? continue_from - state.copied : 0;
            add_growth(state, buffer.data() + skip, got - static_cast<size_t>(skip));
        }
        keep_window(state.window, buffer.data(), got);
        state.copied += n;
        state.copy_size += n;
        // A log that grows while it is copied is copied up to the bound.
        if (state.copied - state.left_out >= kMaxLogCopyBytes + kMaxLogCopyBytes / 2) return true;
    }
}

// A copy cut back from the same log keeps telling its growth: what the
// previous copy had told is taken over, and the log's offset from which on
// bytes are growth is returned; -1 for a copy that starts afresh.
int64_t continue_growth(int fd, CopyState& state, CopyState* previous) {
    if (!previous || previous->source != state.source ||
        !(previous->source_id == state.source_id) || !window_matches(fd, *previous)) {
        return -1;
    }
    state.rewritten = previous->rewritten;
    state.appended.swap(previous->appended);
    return previous->copied;
}

}  // namespace

std::string log_copy_marker(int64_t left_out_bytes) {
    char line[160];
    snprintf(line, sizeof line,
             "[vmpilot: the first %lld bytes of this log are left out of this copy; it keeps "
             "the last %lld bytes at most]\n",
             static_cast<long long>(left_out_bytes), static_cast<long long>(kMaxLogCopyBytes));
    return line;
}

int LOG_COPIES::copy_anew(const std::string& source, const std::string& copy,
                          COPY_STATE* previous) {
    CopyState state;
    state.source = source;
    UNIQUE_FD in = open_descriptor(source, O_RDONLY | O_NONBLOCK);
    struct stat sb {};
    if (!in.valid() || fstat(in.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        states_.erase(copy);
        return ERR_FOPEN;
    }
    state.source_id = id_of(sb);
    state.source_mtime_ns = mtime_ns(sb);
    state.verified_ns = wall_clock_ns();
    int64_t continue_from = continue_growth(in.get(), state, previous);

    std::vector<char> buffer(kChunk);
    state.left_out = bytes_left_out(in.get(), static_cast<int64_t>(sb.st_size), buffer);

    // Made beside the copy and renamed over it: a link left in the copy's
    // place is replaced, never written through.
    std::string temporary = copy + ".vmpilot-new";
    unlink(temporary.c_str());
    UNIQUE_FD out = open_descriptor(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                    (sb.st_mode & 0666) | 0600);
    if (!out.valid()) {
        states_.erase(copy);
        return ERR_FOPEN;
    }
    auto fail = [&]() {
        unlink(temporary.c_str());
        states_.erase(copy);
        return ERR_FWRITE;
    };
    std::string marker = state.left_out > 0 ? log_copy_marker(state.left_out) : std::string();
    if (!write_exactly(out.get(), marker.data(), marker.size(), 0)) return fail();
    state.copy_size = static_cast<int64_t>(marker.size());
    state.copied = state.left_out;
    if (!copy_kept_bytes(in.get(), out.get(), state, continue_from, buffer)) {
        return fail();
    }
    report_own_file_in_the_way(copy.c_str());
    if (rename(temporary.c_str(), copy.c_str()) != 0) return fail();
    fchmod(out.get(), (sb.st_mode & 0666) | 0600);
    state.copy_fd = std::move(out);

    // Remember the copy only when the log was not replaced meanwhile.
    struct stat after {};
    if (stat(source.c_str(), &after) != 0 || !(id_of(after) == state.source_id)) {
        states_.erase(copy);
        return 0;
    }
    states_[copy] = std::move(state);
    return 0;
}

int LOG_COPIES::update(const std::string& source, const std::string& copy) {
    auto known = states_.find(copy);
    if (known != states_.end() && known->second.source == source) {
        APPEND result = append_new_bytes(known->second);
        if (result == APPEND::kDone) return 0;
        if (result == APPEND::kCutBack) return copy_anew(source, copy, &known->second);
    }
    return copy_anew(source, copy, nullptr);
}

LOG_GROWTH LOG_COPIES::take_growth(const std::string& copy) {
    LOG_GROWTH growth;
    auto known = states_.find(copy);
    if (known == states_.end()) {
        growth.rewritten = true;
        return growth;
    }
    growth.rewritten = known->second.rewritten;
    // The new growth object's empty string is swapped in, so collecting starts afresh.
    growth.appended.swap(known->second.appended);
    known->second.rewritten = false;
    return growth;
}
