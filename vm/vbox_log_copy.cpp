#include "vm/vbox_log_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "lib/filesys.h"
#include "lib/own_file.h"
#include "lib/unique_fd.h"

namespace {

// Bytes before the copied length that must still agree between log and copy.
constexpr int64_t kCompareWindow = 4096;
constexpr size_t kChunk = 65536;

using FileId = LOG_COPIES::FILE_ID;
using CopyState = LOG_COPIES::COPY_STATE;

UNIQUE_FD open_descriptor(const std::string& path, int flags) {
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return UNIQUE_FD(fd);
}

bool file_status(int fd, FileId& id, int64_t& size) {
    struct stat sb;
    if (fstat(fd, &sb) != 0) return false;
    id.device = sb.st_dev;
    id.inode = sb.st_ino;
    size = static_cast<int64_t>(sb.st_size);
    return true;
}

bool path_id(const std::string& path, FileId& id) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return false;
    id.device = sb.st_dev;
    id.inode = sb.st_ino;
    return true;
}

bool read_exactly(int fd, char* data, size_t size, int64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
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

bool same_bytes_before(int source_fd, int copy_fd, int64_t end) {
    int64_t length = end < kCompareWindow ? end : kCompareWindow;
    std::vector<char> a(static_cast<size_t>(length)), b(static_cast<size_t>(length));
    if (!read_exactly(source_fd, a.data(), a.size(), end - length)) return false;
    if (!read_exactly(copy_fd, b.data(), b.size(), end - length)) return false;
    return a == b;
}

// Appends what the log gained since the last copy; false when the copy
// cannot be brought up to date that way.
bool append_new_bytes(const std::string& source, const std::string& copy, CopyState& state) {
    UNIQUE_FD in = open_descriptor(source, O_RDONLY);
    UNIQUE_FD out(open_own_file(copy.c_str(), O_RDWR));
    if (!in.valid() || !out.valid()) return false;
    FileId source_id, copy_id;
    int64_t source_size = 0, copy_size = 0;
    if (!file_status(in.get(), source_id, source_size)) return false;
    if (!file_status(out.get(), copy_id, copy_size)) return false;
    if (!(source_id == state.source_id) || !(copy_id == state.copy_id)) return false;
    if (source_size < state.copied || copy_size != state.copied) return false;
    if (!same_bytes_before(in.get(), out.get(), state.copied)) return false;

    std::vector<char> buffer(kChunk);
    int64_t offset = state.copied;
    for (;;) {
        ssize_t n = pread(in.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!write_exactly(out.get(), buffer.data(), static_cast<size_t>(n), offset)) return false;
        if (!state.rewritten) {
            if (state.appended.size() + static_cast<size_t>(n) > kMaxLogGrowth) {
                state.rewritten = true;
                state.appended.clear();
            } else {
                state.appended.append(buffer.data(), static_cast<size_t>(n));
            }
        }
        offset += n;
    }
    state.copied = offset;
    return true;
}

}  // namespace

int LOG_COPIES::copy_whole_file(const std::string& source, const std::string& copy) {
    std::map<std::string, CopyState>& states = states_;
    states.erase(copy);
    FileId before;
    if (!path_id(source, before)) return kelpa_copy(source, copy);
    int result = kelpa_copy(source, copy);
    if (result != 0) return result;

    // Remember the copy only when the log was not replaced meanwhile.
    CopyState state;
    state.source = source;
    UNIQUE_FD out = open_descriptor(copy, O_RDONLY);
    int64_t copy_size = 0;
    if (!path_id(source, state.source_id) || !(state.source_id == before)) return 0;
    if (!out.valid() || !file_status(out.get(), state.copy_id, copy_size)) return 0;
    state.copied = copy_size;
    states[copy] = state;
    return 0;
}

int LOG_COPIES::update(const std::string& source, const std::string& copy) {
    std::map<std::string, CopyState>& states = states_;
    auto known = states.find(copy);
    if (known != states.end() && known->second.source == source &&
        append_new_bytes(source, copy, known->second)) {
        return 0;
    }
    return copy_whole_file(source, copy);
}

LOG_GROWTH LOG_COPIES::take_growth(const std::string& copy) {
    LOG_GROWTH growth;
    auto known = states_.find(copy);
    if (known == states_.end()) {
        growth.rewritten = true;
        return growth;
    }
    growth.rewritten = known->second.rewritten;
    growth.appended.swap(known->second.appended);
    known->second.rewritten = false;
    return growth;
}
