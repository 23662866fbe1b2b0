// Running the client stand-in and the test task from end-to-end tests:
// temporary slots, child processes with captured output, and line lookups.
#ifndef VMPILOT_TESTBED_CLIENT_E2E_SUPPORT_H_
#define VMPILOT_TESTBED_CLIENT_E2E_SUPPORT_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/util.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace e2e {

inline std::string client_path() {
    return std::string(VMPILOT_BINARY_DIR) + "/bin/kelpa_client";
}
inline std::string app_path() {
    return std::string(VMPILOT_BINARY_DIR) + "/bin/kelpa_test_app";
}

// A temporary directory holding the slot and its outbox; removed at the end.
class SLOT {
  public:
    SLOT() : temp_("kelpa_e2e_") {
        if (temp_.ok()) root_ = temp_.dir();
    }
    SLOT(const SLOT&) = delete;
    SLOT& operator=(const SLOT&) = delete;

    bool ok() const { return !root_.empty(); }
    std::string dir() const { return root_ + "/slot"; }
    std::string outbox() const { return root_ + "/outbox"; }
    std::string root() const { return root_; }
    std::string path(const std::string& name) const { return dir() + "/" + name; }
    std::string read(const std::string& name) const { return read_path(path(name)); }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }

    static std::string read_path(const std::string& path) { return test_support::read_file(path); }
    // Writes a file under the root (outside the slot).
    std::string write_root_file(const std::string& name, const std::string& text) const {
        std::string p = root_ + "/" + name;
        test_support::write_file(p, text);
        return p;
    }

  private:
    test_support::TEMP_DIR temp_;
    std::string root_;
};

struct RUN {
    int status = -1;  // exit status, 128 + signal, or -1 when it could not run
    std::vector<std::string> lines;
    double seconds = 0;

    // Index of the first line starting with prefix at or after from, or -1.
    int find(const std::string& prefix, int from = 0) const {
        for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines.size(); ++i) {
            if (lines[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
        }
        return -1;
    }
    bool has(const std::string& prefix) const { return find(prefix) >= 0; }
    std::vector<std::string> starting_with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        }
        return out;
    }
    std::string text() const {
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        return all;
    }
};

// A child process whose standard output is captured.
class PROCESS {
  public:
    PROCESS() = default;
    ~PROCESS() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            test_support::waitpid_within(pid_, nullptr, 0, 10);
        }
        if (fd_ >= 0) close(fd_);
    }
    PROCESS(const PROCESS&) = delete;
    PROCESS& operator=(const PROCESS&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& cwd = "") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC)) return false;
        start_ = dtime();
        test_support::CHILD_SPEC spec;
        spec.argv = argv;
        spec.dir = cwd;
        spec.output_fd = fds[1];
        spec.merge_stderr = false;
        pid_ = test_support::start_child(spec);
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return false;
        }
        fd_ = fds[0];
        return true;
    }

    // Reads the output to its end (every writer gone) and reaps the process;
    // kills it after timeout seconds.
    RUN finish(double timeout) {
        RUN run;
        std::string out;
        char buf[4096];
        while (fd_ >= 0) {
            double left = start_ + timeout - dtime();
            if (left <= 0) {
                kill(pid_, SIGKILL);
                break;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
            if (n <= 0) continue;
            ssize_t got = read(fd_, buf, sizeof(buf));
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        // Output closed early does not mean ended: the wait keeps to the
        // same deadline, then kills.
        int wait_status = 0;
        double left = std::max(start_ + timeout - dtime(), 0.0);
        if (pid_ > 0 &&
            (test_support::reap_within(pid_, &wait_status, left) || WIFSIGNALED(wait_status))) {
            run.status =
                WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        }
        pid_ = -1;
        run.seconds = dtime() - start_;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) run.lines.push_back(line);
        return run;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    double start_ = 0;
};

// Starts the client on the slot with the test task and its actions.
inline bool start_client(PROCESS& process, const SLOT& slot,
                         const std::vector<std::string>& client_args,
                         const std::vector<std::string>& app_args) {
    std::vector<std::string> argv = {client_path(), "--slot", slot.dir(), "--outbox",
                                     slot.outbox()};
    argv.insert(argv.end(), client_args.begin(), client_args.end());
    argv.push_back("--");
    argv.push_back(app_path());
    argv.insert(argv.end(), app_args.begin(), app_args.end());
    return process.start(argv);
}

inline RUN run_client(const SLOT& slot, const std::vector<std::string>& client_args,
                      const std::vector<std::string>& app_args, double timeout = 120) {
    PROCESS process;
    if (!start_client(process, slot, client_args, app_args)) return RUN();
    return process.finish(timeout);
}

// The double after "key=" in line, or -1.
inline double value_after(const std::string& line, const std::string& key) {
    size_t pos = line.find(key);
    if (pos == std::string::npos) return -1;
    return atof(line.c_str() + pos + key.size());
}

}  // namespace e2e

#endif  // VMPILOT_TESTBED_CLIENT_E2E_SUPPORT_H_
