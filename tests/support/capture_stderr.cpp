/*
 * Points descriptor 2 at a temporary file while a callback runs, then restores it and returns the
 * file's text.
 */
#include "tests/support/capture_stderr.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/files.h"

namespace test_support {

std::string capture_stderr(const std::function<void()>& fn) {
    fflush(stderr);
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmpilot_stderr_XXXXXX";
    int fd = mkstemp(&path[0]);
    // Without a temporary file fn still runs, but its output is not captured.
    if (fd < 0) {
        fn();
        return "";
    }
    int saved = dup(2);
    dup2(fd, 2);
    close(fd);
    fn();
    // Buffered text must reach the file before descriptor 2 is switched back.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text = read_file(path);
    unlink(path.c_str());
    return text;
}

}  // namespace test_support
