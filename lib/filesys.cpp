#include "lib/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/own_file.h"
#include "lib/util.h"

char kelpa_failed_file[KELPA_FAILED_FILE_SIZE];

namespace {

// Retries come on top of the first attempt, so an open that keeps being interrupted is tried six
// times.
constexpr int kOpenRetries = 5;
constexpr double kDeleteRetrySeconds = 5;
constexpr size_t kCopyChunk = 65536;

// A uniformly random time between 0 and max_seconds.
double random_pause(double max_seconds) {
    // The product is a double before the division, so no fraction is lost: with max_seconds 2 and
    // rand() at 1073741823 the result is just under 1.
    return max_seconds * rand() / 2147483647.0;
}

void set_close_on_exec(int fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

bool kelpa_file_exists(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0;
}

bool is_dir(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool is_symlink(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(sb.st_size);
    return 0;
}

int kelpa_mkdir(const char* path) {
    // A link to a directory does not pass this test. It goes on to mkdir, which fails because the
    // name is taken.
    if (is_dir(path)) return 0;
    // The mask belongs to the whole process, so it is put back right after the call. With a mask
    // of 022 the directory would get 0751 instead of 0771.
    mode_t old_mask = umask(0);
    int retval = mkdir(path, 0771);
    umask(old_mask);
    return retval == 0 ? 0 : ERR_MKDIR;
}

FILE* kelpa_fopen(const char* path, const char* mode) {
    // A read of a missing file cannot succeed by waiting.
    if (strchr(mode, 'r') && !kelpa_file_exists(path)) return nullptr;
    FILE* f = fopen(path, mode);
    for (int retry = 0; !f && retry < kOpenRetries; retry++) {
        // The pause itself may be interrupted by a signal and set errno to
        // EINTR, so the cause of the failed open is taken before it.
        int open_errno = errno;
        kelpa_sleep(random_pause(1));
        // Only an interrupted open is worth repeating. For other causes errno is put back, since
        // the pause may have overwritten it.
        if (open_errno != EINTR) {
            errno = open_errno;
            return nullptr;
        }
        f = fopen(path, mode);
    }
    if (f) set_close_on_exec(fileno(f));
    return f;
}

FILE* fopen_regular(const char* path, bool follow_links) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!follow_links) flags |= O_NOFOLLOW;
    int fd = open(path, flags);
    if (fd < 0) return nullptr;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // Reads of a regular file never block; the flag is cleared so that the
    // stream behaves as any other.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

int kelpa_copy(const char* from, const char* to) {
    // Only a regular file is copied: a FIFO in its place would block.
    FILE* in = fopen_regular(from, true);
    if (!in) return ERR_FOPEN;
    // The copy is this program's own file: never written through a link
    // that is in its place (lib/own_file.h).
    FILE* out = fopen_own_file(to, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    char buffer[kCopyChunk];
    for (;;) {
        // A read error ends the copy like the end of the file.
        size_t n = fread(buffer, 1, sizeof(buffer), in);
        if (n == 0) break;
        if (fwrite(buffer, 1, n, out) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    struct stat sb;
    if (fstat(fileno(in), &sb) == 0) {
        // Ownership and permissions are best effort, and set on the file
        // written, not on whatever its name leads to by now.
        (void)!fchown(fileno(out), sb.st_uid, sb.st_gid);
        (void)!fchmod(fileno(out), sb.st_mode & 07777);
    }
    fclose(in);
    // Buffered bytes that cannot be written show up only here.
    if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;
    return retval;
}

int kelpa_delete_file(const char* path) {
    if (!kelpa_file_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    double start = monotonic_time();
    do {
        kelpa_sleep(random_pause(2));
        if (unlink(path) == 0) return 0;
    } while (monotonic_time() < start + kDeleteRetrySeconds);
    size_t length = strnlen(path, KELPA_FAILED_FILE_SIZE - 1);
    memcpy(kelpa_failed_file, path, length);
    kelpa_failed_file[length] = '\0';
    return ERR_UNLINK;
}

void make_absolute_path(const char* relname, std::string& out) {
    char cwd[4096];
    out = getcwd(cwd, sizeof(cwd)) ? cwd : "";
    if (relname && *relname) {
        out += "/";
        out += relname;
    }
}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

namespace {

// True while path names the file open on fd.
bool names_open_file(const char* path, int fd) {
    struct stat by_name, open_file;
    return lstat(path, &by_name) == 0 && fstat(fd, &open_file) == 0 &&
           by_name.st_dev == open_file.st_dev && by_name.st_ino == open_file.st_ino;
}

}  // namespace

int FILE_LOCK::lock(const char* filename) {
    problem = 0;
    holder_pid = 0;
    // The lock is on whatever file the name holds when it is taken: an
    // owner that deletes the file at its exit may do so between another
    // process's open and its lock, which then holds a lock on a file no
    // longer in the slot. A few tries find the file that is there.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (fd < 0) {
            // Neither a link (whose target may lie anywhere) nor a FIFO
            // (whose open would wait for a reader) is taken for the file.
            fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                      0664);
            if (fd < 0) {
                problem = errno;
                return ERR_OPEN;
            }
            struct stat sb;
            if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
                close(fd);
                fd = -1;
                problem = EINVAL;
                return ERR_OPEN;
            }
        }
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (fcntl(fd, F_SETLK, &fl) != 0) {
            problem = errno;
            struct flock probe;
            memset(&probe, 0, sizeof(probe));
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
                holder_pid = probe.l_pid;
            }
            return ERR_FCNTL;
        }
        if (names_open_file(filename, fd)) {
            locked = true;
            return 0;
        }
        close(fd);
        fd = -1;
    }
    problem = EAGAIN;
    return ERR_FCNTL;
}

int FILE_LOCK::unlock(const char* filename) {
    // The name goes first: once the lock is released, the file may be
    // another process's, which it must keep.
    if (fd >= 0 && names_open_file(filename, fd)) kelpa_delete_file(filename);
    if (fd >= 0) close(fd);
    fd = -1;
    locked = false;
    return 0;
}

DIR_SCANNER::DIR_SCANNER(const std::string& path) : dirp_(opendir(path.c_str())) {}

DIR_SCANNER::~DIR_SCANNER() {
    if (dirp_) closedir(dirp_);
}

bool DIR_SCANNER::scan(std::string& name) {
    if (!dirp_) return false;
    // readdir returns null at the end and also on an error, so both end the scan. In either case
    // name keeps its previous value.
    while (struct dirent* entry = readdir(dirp_)) {
        if (entry->d_name[0] == '.') continue;
        name = entry->d_name;
        return true;
    }
    return false;
}
