/*
 * Gives a fuzz target a private directory to work in and a loud way to stop. enter_scratch_slot
 * must run before write_file is given a relative path, since it moves the process into the new
 * directory. One static string holds the directory's name; while empty it means that no directory
 * exists yet, and at exit it tells the handler what to delete.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

namespace {

std::string& scratch_dir() {
    static std::string dir;
    return dir;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

void remove_scratch_dir() {
    const std::string& dir = scratch_dir();
    if (dir.empty()) return;
    if (chdir("/") != 0) return;
    // Depth first, because remove() needs a directory to be empty; symbolic links are removed, not
    // followed.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void enter_scratch_slot() {
    if (!scratch_dir().empty()) return;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmpilot-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        perror("mkdtemp");
        abort();
    }
    if (chdir(pattern.c_str()) != 0) {
        perror("chdir");
        abort();
    }
    scratch_dir() = pattern;
    atexit(remove_scratch_dir);
}

void write_file(const char* path, const uint8_t* data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path);
        abort();
    }
    size_t done = 0;
    while (done < size) {
        // write() may take fewer bytes than asked, hence the loop.
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            perror(path);
            abort();
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void fail(const char* file, int line, const char* what) {
    // Standard output too: a fuzzing run may have closed standard error.
    fprintf(stdout, "%s:%d: check failed: %s\n", file, line, what);
    fflush(stdout);
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    abort();
}

}  // namespace fuzz
