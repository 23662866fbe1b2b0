// Thin, error-number-returning file operations on the slot directory, with
// the retry policies of opening and deleting, the slot lock and a directory
// iterator.
#ifndef VMPILOT_LIB_FILESYS_H_
#define VMPILOT_LIB_FILESYS_H_

#include <dirent.h>

#include <cstdio>
#include <string>

// Size of kelpa_failed_file.
constexpr int KELPA_FAILED_FILE_SIZE = 4096;

// Path of the last file that kelpa_delete_file gave up deleting (truncated to
// 4095 characters). Nothing reads it back; it is there for a debugger or a
// crash report, so it is exported under this unmangled name.
extern "C" char kelpa_failed_file[KELPA_FAILED_FILE_SIZE];

// stat succeeds (symbolic links are followed).
bool kelpa_file_exists(const char* path);
inline bool kelpa_file_exists(const std::string& path) {
    return kelpa_file_exists(path.c_str());
}

// lstat succeeds and the entry itself is a directory (a link to a directory
// is not).
bool is_dir(const char* path);
inline bool is_dir(const std::string& path) {
    return is_dir(path.c_str());
}

// lstat succeeds and the entry is a symbolic link.
bool is_symlink(const char* path);
inline bool is_symlink(const std::string& path) {
    return is_symlink(path.c_str());
}

// 0 and the size in bytes, or ERR_NOT_FOUND when stat fails.
int file_size(const char* path, double& size);
inline int file_size(const std::string& path, double& size) {
    return file_size(path.c_str(), size);
}

// 0 when the directory exists; otherwise creates it with mode 0771 under a
// cleared umask. ERR_MKDIR on failure.
int kelpa_mkdir(const char* path);
inline int kelpa_mkdir(const std::string& path) {
    return kelpa_mkdir(path.c_str());
}

// fopen with a close-on-exec descriptor, so that no child process inherits
// it. A read mode ("r" anywhere in mode) on a missing file returns null at
// once. Any other failure returns null after one random pause of up to a
// second; an interrupted call (EINTR) is retried up to five times.
FILE* kelpa_fopen(const char* path, const char* mode);
inline FILE* kelpa_fopen(const std::string& path, const char* mode) {
    return kelpa_fopen(path.c_str(), mode);
}

// Opens a file for reading only when it is a regular file: the open never
// blocks (a FIFO or device is refused before anything waits on it), and the
// check is made on the opened descriptor, so the file checked is the file
// read. With follow_links false a symbolic link is refused too (O_NOFOLLOW).
// Null on any refusal, with errno set (EINVAL for a file that is not
// regular, ELOOP for a link). The stream's descriptor is close-on-exec.
FILE* fopen_regular(const char* path, bool follow_links);
inline FILE* fopen_regular(const std::string& path, bool follow_links) {
    return fopen_regular(path.c_str(), follow_links);
}

// Copies a file's bytes, owner, group and permission bits. ERR_FOPEN when
// either file does not open (from must be a regular file; to is opened with
// fopen_own_file, never through a link), ERR_FWRITE on a short write; 0
// otherwise.
int kelpa_copy(const char* from, const char* to);
inline int kelpa_copy(const std::string& from, const std::string& to) {
    return kelpa_copy(from.c_str(), to.c_str());
}

// Deletes a file, retrying with random pauses for five seconds. 0 when the
// file is gone or never existed; ERR_UNLINK when giving up, with the path
// copied into kelpa_failed_file. May block for about 7 seconds.
int kelpa_delete_file(const char* path);
inline int kelpa_delete_file(const std::string& path) {
    return kelpa_delete_file(path.c_str());
}

// out = the current working directory, then, when relname is not empty, "/"
// and relname.
void make_absolute_path(const char* relname, std::string& out);

// An exclusive advisory lock (fcntl record lock) held on a lock file. The
// lock belongs to the process: it excludes other processes, not threads.
// Destroying the object closes the descriptor, which drops the lock; the file
// is left in place.
struct FILE_LOCK {
    int fd = -1;
    bool locked = false;
    // After a failed lock: the errno of the failed call (EINVAL when the
    // name holds something other than a regular file), and the process that
    // holds the lock when one was found (0 otherwise).
    int problem = 0;
    int holder_pid = 0;

    FILE_LOCK() = default;
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens (creating with mode 0664) and locks filename without waiting.
    // 0, ERR_OPEN when the file does not open or is not a regular file (a
    // link, a FIFO or a directory is never followed or created through),
    // ERR_FCNTL when another process holds the lock (fd stays open, locked
    // stays false). The lock taken is on the file the name holds afterwards.
    int lock(const char* filename);
    // Deletes filename (when it still names the locked file) and closes the
    // descriptor. Always 0.
    int unlock(const char* filename);
};

// Forward iterator over the names of a directory's entries, hiding every name
// that starts with "." (the directory itself, its parent, hidden files).
class DIR_SCANNER {
  public:
    explicit DIR_SCANNER(const std::string& path);
    ~DIR_SCANNER();
    DIR_SCANNER(const DIR_SCANNER&) = delete;
    DIR_SCANNER& operator=(const DIR_SCANNER&) = delete;

    // The next name; false at the end or when the directory did not open.
    bool scan(std::string& name);

  private:
    DIR* dirp_ = nullptr;
};

#endif  // VMPILOT_LIB_FILESYS_H_
