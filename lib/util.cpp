#include "lib/util.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

void kelpa_sleep(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return;
    double end = dtime() + seconds - 0.01;
    double s = seconds;
    while (s > 0) {
        if (s >= 1) {
            double whole = std::floor(s);
            sleep(whole > UINT_MAX ? UINT_MAX : static_cast<unsigned>(whole));
        } else {
            usleep(static_cast<useconds_t>(std::fmod(s * 1000000, 1000000)));
        }
        s = end - dtime();
    }
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    return !(kill(pid, 0) != 0 && errno == ESRCH);
}

int kill_process(int pid) {
    if (pid <= 0) return ERR_KILL;
    if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
    return ERR_KILL;
}

int read_file_malloc(const char* path, char*& buffer, size_t max_len, bool tail) {
    buffer = nullptr;
    double size;
    int retval = file_size(path, size);
    if (retval) return retval;
    // Close-on-exec, so that no child process inherits the stream; only a
    // regular file is read, so that a FIFO in its place cannot block.
    FILE* f = fopen_regular(path, true);
    if (!f) return ERR_FOPEN;
    // The size is only a hint: the file may grow or shrink while it is read,
    // and a special file (such as one under /proc) reports 0.
    size_t amount = static_cast<size_t>(size);
    if (max_len && size > static_cast<double>(max_len)) {
        amount = max_len;
        if (tail) fseeko(f, static_cast<off_t>(size - static_cast<double>(max_len)), SEEK_SET);
    }
    buffer = static_cast<char*>(malloc(amount + 1));
    if (!buffer) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(buffer, 1, amount, f);
    buffer[n] = '\0';
    fclose(f);
    return 0;
}

int read_file_string(const char* path, std::string& out, size_t max_len, bool tail) {
    out.clear();
    char* buffer;
    int retval = read_file_malloc(path, buffer, max_len, tail);
    if (retval) return retval;
    out = buffer;
    free(buffer);
    return 0;
}
