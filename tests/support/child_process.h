// Child processes for tests and the fault campaign: a program started in a
// directory of its own choosing with a few environment variables replaced,
// its standard output and error in a file, in a process group of its own so
// that a bounded wait can end it and everything it started.
#ifndef VMPILOT_TESTS_SUPPORT_CHILD_PROCESS_H
#define VMPILOT_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

struct CHILD_SPEC {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string dir;                // working directory ("" keeps ours)
    // "NAME=value" entries that replace (or add to) our environment, and
    // bare "NAME" entries that take a variable out; of two with the same
    // name the later one wins.
    std::vector<std::string> env;
    std::string output_path;  // standard output and error ("" keeps ours)
    bool append_output = false;
    int output_fd = -1;        // instead of output_path: a descriptor (a pipe's end)
    bool merge_stderr = true;  // false: standard error stays ours
};

// How a child ended.
struct CHILD_END {
    bool exited = false;
    int status = -1;  // exit status when exited
    int signal = 0;   // terminating signal when killed by one
    bool timed_out = false;
};

// Starts the child with standard input on /dev/null; -1 when fork fails.
// Everything is prepared before fork, so that the child only makes
// async-signal-safe calls. A child that cannot enter its directory exits
// 126, one whose program cannot be run 127.
pid_t start_child(const CHILD_SPEC& spec);

// Waits at most timeout_seconds for the child; past that its process group
// is killed and the end reads timed_out.
CHILD_END wait_child(pid_t pid, double timeout_seconds);

// Runs the program to its end and returns its standard output and error.
std::string run_captured(const CHILD_SPEC& spec);

// What a child printed on its standard output, line by line, and how it ended.
struct CAPTURED_RUN {
    int status = -1;  // exit status, 128 + signal, or -1 when it could not run
    std::vector<std::string> lines;
    double seconds = 0;

    // Index of the first line starting with prefix at or after from, or -1.
    int find(const std::string& prefix, int from = 0) const;
    bool has(const std::string& prefix) const { return find(prefix) >= 0; }
    std::vector<std::string> starting_with(const std::string& prefix) const;
    std::string text() const;
};

// A child whose standard output is read through a pipe (its standard error
// stays ours); killed and reaped at the latest when this ends.
class CAPTURED_CHILD {
  public:
    CAPTURED_CHILD() = default;
    ~CAPTURED_CHILD();
    CAPTURED_CHILD(const CAPTURED_CHILD&) = delete;
    CAPTURED_CHILD& operator=(const CAPTURED_CHILD&) = delete;

    // argv[0] is the program's path; cwd "" keeps ours. False when it could
    // not be started.
    bool start(const std::vector<std::string>& argv, const std::string& cwd = "");
    // Reads the output to its end (every writer gone) and reaps the process;
    // kills it when timeout seconds have passed since the start.
    CAPTURED_RUN finish(double timeout);

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    double start_ = 0;
};

// Runs a shell command line ("/bin/sh -c"); its standard output and error.
// status, when given, gets its exit status (-1 when it did not exit).
std::string shell_output(const std::string& command, int* status = nullptr);

double monotonic_now();
void sleep_for(double seconds);

// True while the process exists and is not a zombie waiting to be reaped.
bool process_running(pid_t pid);

}  // namespace test_support

#endif
