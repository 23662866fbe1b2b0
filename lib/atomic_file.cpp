#include "lib/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"

namespace {

// The directory holding path, so that the rename itself can be made durable.
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void sync_directory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);  // best effort: the data itself is already on disk
    close(fd);
}

int write_and_close(FILE* f, const std::function<void(MIOFILE&)>& body) {
    MIOFILE out;
    out.init_file(f);
    body(out);
    int rc = 0;
    if (ferror(f)) {
        rc = ERR_FWRITE;
    } else if (fflush(f) != 0) {
        rc = ERR_FFLUSH;
    } else if (fsync(fileno(f)) != 0) {
        rc = ERR_FSYNC;
    }
    if (fclose(f) != 0 && rc == 0) rc = ERR_FWRITE;
    return rc;
}

}  // namespace

int write_file_atomically(const char* path, const std::function<void(MIOFILE&)>& body) {
    std::string temp = std::string(path) + ".tmp";
    // A leftover from an interrupted write is removed rather than opened:
    // were it a symbolic link, opening it would write through the link.
    unlink(temp.c_str());
    FILE* f = kelpa_fopen(temp.c_str(), "w");
    if (!f) return ERR_FOPEN;
    int rc = write_and_close(f, body);
    if (rc == 0 && rename(temp.c_str(), path) != 0) rc = ERR_RENAME;
    if (rc != 0) {
        unlink(temp.c_str());
        return rc;
    }
    sync_directory(directory_of(path));
    return 0;
}
