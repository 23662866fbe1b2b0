/*
 * Exercises the diagnostics by letting forked children start them, log and crash, while the parent
 * judges the outcome. The child reports through its exit status, where small numbers name the
 * check that failed, and through the files it leaves in the slot directory. The parent reads those
 * files only after run_in_child has returned. Crash cases expect the handler's status instead of
 * the body's, and expect_crash_record then examines the log they left.
 */
#include "lib/diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/wait_for.h"

namespace {

// Every case runs in a child process in a fresh slot directory, because
// the diagnostics redirect standard error and install signal handlers for
// the life of the process.
class DiagnosticsTest : public test_support::TempDirTest {
  protected:
    // Runs body in a child whose working directory is the slot; returns the
    // wait status. body returns the child's exit status (0: all checks held,
    // otherwise the number of the failed check).
    int run_in_child(const std::function<int()>& body) {
        // Without this flush, text waiting in the parent's buffers would be copied by fork and
        // written a second time when the child flushes.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // Status 100 stays apart from the small check numbers the bodies return, so a failed
            // chdir is recognisable.
            if (chdir(dir_.c_str()) != 0) _exit(100);
            int code = body();
            // _exit keeps the child from running the parent's exit handlers, but it also skips
            // stdio flushing, so buffered stdout text has to be pushed out first.
            fflush(nullptr);
            _exit(code);
        }
        // -1 does not count as a normal exit: its low seven bits are 127, not 0, so exited_with
        // rejects it if no real status is stored.
        int status = -1;
        // A body that does not end within 60 s is killed: the status says so.
        test_support::reap_within(pid, &status, 60);
        return status;
    }
    // The exit code is meaningful only after a normal exit; a child killed by a signal fails here
    // whatever code is asked for.
    static bool exited_with(int status, int code) {
        return WIFEXITED(status) && WEXITSTATUS(status) == code;
    }

    std::string read(const std::string& name) const { return test_support::read_file(path(name)); }
    // Inside the tests this member hides the POSIX call of the same name, which is why the pipe
    // cases spell out ::write.
    void write(const std::string& name, const std::string& data) const {
        test_support::write_file(path(name), data);
    }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }
};

TEST_F(DiagnosticsTest, StderrAppendsToStderrTxt) {
    write("stderr.txt", "earlier run\n");
    int status = run_in_child([] {
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != 0) return 1;
        if (!diagnostics_is_initialized()) return 2;
        // "earlier run\n" is 12 bytes: 11 characters and the newline, measured before this run's
        // line is appended.
        if (diagnostics_settings().stderr_size != 12) return 3;
        fprintf(stderr, "log line\n");
        // The default flags do not redirect stdout, so this goes to the inherited stream and no
        // stdout.txt may appear.
        printf("to stdout\n");
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != ERR_INVALID_PARAM) return 4;
        diagnostics_finish();
        if (diagnostics_is_initialized()) return 5;
        return 0;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read("stderr.txt"), "earlier run\nlog line\n");
    EXPECT_FALSE(exists("stdout.txt"));
    EXPECT_FALSE(exists("stderr.old"));
}

TEST_F(DiagnosticsTest, ContradictingFlagsTouchNothing) {
    // 0xa0 is 0x20 | 0x80, append and truncate for stderr; 0x140 is 0x40 | 0x100, the same clash
    // for stdout. The flags are checked before any file is opened, hence no files afterwards.
    for (int flags : {0xa0, 0x140}) {
        int status = run_in_child([flags] {
            if (diagnostics_init(flags, "stdout", "stderr") != ERR_INVALID_PARAM) return 1;
            // A refused start still counts as started.
            if (diagnostics_init(0x20, "stdout", "stderr") != ERR_INVALID_PARAM) return 2;
            return 0;
        });
        EXPECT_TRUE(exited_with(status, 0)) << flags << " " << status;
        EXPECT_FALSE(exists("stderr.txt"));
        EXPECT_FALSE(exists("stdout.txt"));
    }
}

// Appending and truncating are tried on both streams, crosswise. In the first run stdout.old can
// hold the old text only if the copy is made before stdout.txt is truncated, while stderr keeps
// its old text in both files.
TEST_F(DiagnosticsTest, ArchiveOverwriteAndStdout) {
    write("stderr.txt", "old log\n");
    write("stdout.txt", "old out\n");
    int status = run_in_child([] {
        if (diagnostics_init(DIAG_ARCHIVE_STDERR | DIAG_ARCHIVE_STDOUT | DIAG_REDIRECT_STDERR |
                                 DIAG_OVERWRITE_STDOUT,
                             "stdout", "stderr") != 0)
            return 1;
        fprintf(stderr, "new log\n");
        printf("new out\n");
        return 0;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read("stderr.old"), "old log\n");
    EXPECT_EQ(read("stderr.txt"), "old log\nnew log\n");
    EXPECT_EQ(read("stdout.old"), "old out\n");
    EXPECT_EQ(read("stdout.txt"), "new out\n");

    // The second run uses other prefixes whose files do not exist yet, so both modes must also
    // create their file.
    status = run_in_child([] {
        if (diagnostics_init(DIAG_OVERWRITE_STDERR | DIAG_REDIRECT_STDOUT, "out", "err") != 0)
            return 1;
        fprintf(stderr, "only\n");
        printf("more\n");
        return 0;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read("err.txt"), "only\n");
    EXPECT_EQ(read("out.txt"), "more\n");
}

// HOME points into the slot, where .KELPA does not exist yet, so the start has to create it.
// Changing the environment in the child leaves the parent's untouched.
TEST_F(DiagnosticsTest, PerUserDirectory) {
    std::string home = dir_;
    int status = run_in_child([home] {
        setenv("HOME", home.c_str(), 1);
        if (diagnostics_init(DIAG_PER_USER_DIR | DIAG_REDIRECT_STDERR, "stdout", "stderr") != 0)
            return 1;
        fprintf(stderr, "per user\n");
        return 0;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read(".KELPA/stderr.txt"), "per user\n");

    status = run_in_child([] {
        unsetenv("HOME");
        return diagnostics_init(DIAG_PER_USER_DIR | DIAG_REDIRECT_STDERR, "stdout", "stderr") ==
                       ERR_INVALID_PARAM
                   ? 0
                   : 1;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
}

TEST_F(DiagnosticsTest, FailedReopenIsFopenErrorAndKeepsStderr) {
    // Opening a directory for writing fails even for a privileged user, which a file without write
    // permission would not ensure.
    ASSERT_EQ(mkdir(path("stderr.txt").c_str(), 0700), 0);  // cannot be opened as a file
    int status = run_in_child([] {
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != ERR_FOPEN) return 1;
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != ERR_INVALID_PARAM) return 2;
        // Standard error still works.
        return fprintf(stderr, "still here\n") > 0 && fflush(stderr) == 0 ? 0 : 3;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
}

// Checks the crash record: the signal line, the stack-trace heading with
// its frame count followed by that many lines, and "Exiting...".
void expect_crash_record(const std::string& log, const std::string& signal_line) {
    size_t at = log.find(signal_line + "\n");
    ASSERT_NE(at, std::string::npos) << log;
    // The record is checked from just after the signal line, so that text logged before the crash
    // does not matter.
    std::string rest = log.substr(at + signal_line.size() + 1);
    int frames = -1;
    ASSERT_EQ(sscanf(rest.c_str(), "Stack trace (%d frames):\n", &frames), 1) << rest;
    EXPECT_GT(frames, 0);
    EXPECT_LE(frames, 64);
    // The first ":\n" ends the heading; adding 2 steps over it to the first frame line.
    size_t body = rest.find(":\n") + 2;
    // Each frame line ends in its own newline and the closing text begins with another, so the log
    // reads "frame\n\nExiting...\n". The search matches at the second newline, which leaves the
    // last frame's newline inside frame_lines and makes newlines and frames equal in number.
    size_t end = rest.find("\nExiting...\n", body);
    ASSERT_NE(end, std::string::npos) << rest;
    // Nothing may follow the closing text, because the handler ends the process right after it.
    EXPECT_EQ(rest.substr(end), "\nExiting...\n");
    std::string frame_lines = rest.substr(body, end - body);
    int lines = 0;
    for (char c : frame_lines) lines += c == '\n';
    EXPECT_EQ(lines, frames) << frame_lines;
}

TEST_F(DiagnosticsTest, SegmentationFaultLeavesRecordAndStatus193) {
    int status = run_in_child([] {
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != 0) return 1;
        fprintf(stderr, "before the crash\n");
        // A real fault: a store into a page that allows no access.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return 2;
        *static_cast<volatile int*>(page) = 1;
        return 3;
    });
    EXPECT_TRUE(exited_with(status, KELPA_CRASH_EXIT_STATUS)) << status;
    std::string log = read("stderr.txt");
    // rfind with position 0 matches only at the start, so the log must open with the message and
    // then the signal line. The message is there without a flush because stderr is unbuffered.
    EXPECT_EQ(log.rfind("before the crash\nSIGSEGV: segmentation violation\n", 0), 0u) << log;
    expect_crash_record(log, "SIGSEGV: segmentation violation");
}

TEST_F(DiagnosticsTest, AbortEndsWithTheSetStatus) {
    int status = run_in_child([] {
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != 0) return 1;
        // Replaces the default 193, so a status of 42 shows that the handler, and not abort
        // itself, ended the process.
        set_signal_exit_code(42);
        abort();
    });
    EXPECT_TRUE(exited_with(status, 42)) << status;
    expect_crash_record(read("stderr.txt"), "SIGABRT: abort called");
}

// Built to use up the stack: each call holds a volatile 1 KiB array and still needs it after the
// inner call returns, so the recursion cannot become a loop. With an 8 MiB stack fewer than 8,192
// calls fit.
__attribute__((noinline)) int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return 0;  // never: the stack runs out first
    return recurse(depth + 1) + pad[0];
}

// With the normal stack exhausted, the handler can run only on the alternate one. Without it the
// kernel would kill the child with SIGSEGV, and exited_with would be false.
TEST_F(DiagnosticsTest, StackOverflowIsCaughtToo) {
    int status = run_in_child([] {
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != 0) return 1;
        return recurse(0) == 0 ? 2 : 3;
    });
    EXPECT_TRUE(exited_with(status, KELPA_CRASH_EXIT_STATUS)) << status;
    expect_crash_record(read("stderr.txt"), "SIGSEGV: segmentation violation");
}

TEST_F(DiagnosticsTest, BrokenPipeIsLoggedAndTheWriteFails) {
    int status = run_in_child([] {
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != 0) return 1;
        int fds[2];
        if (pipe(fds) != 0) return 2;
        // With the only read end closed, the write below raises SIGPIPE, whose default action
        // would end the child. Reaching the EPIPE check proves that the handler returned.
        close(fds[0]);
        errno = 0;
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) return 3;
        return 0;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
    // The exact comparison also shows that no stack trace is written for a signal that returns.
    EXPECT_EQ(read("stderr.txt"), "SIGPIPE: write on a pipe with no reader\n");
}

TEST_F(DiagnosticsTest, IgnoredSignalStaysIgnored) {
    int status = run_in_child([] {
        // Ignored before the start, as a parent process might have arranged. SIGSEGV is checked as
        // well, to show that skipping one signal does not stop the installation for the rest.
        signal(SIGPIPE, SIG_IGN);
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != 0) return 1;
        struct sigaction action;
        sigaction(SIGPIPE, nullptr, &action);
        if (action.sa_handler != SIG_IGN) return 2;
        sigaction(SIGSEGV, nullptr, &action);
        if (action.sa_handler != kelpa_catch_signal) return 3;
        int fds[2];
        if (pipe(fds) != 0) return 4;
        close(fds[0]);
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) return 5;
        return 0;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read("stderr.txt"), "");
}

// The handler is called directly, since the start does not install it for SIGHUP, SIGINT or
// SIGUSR2. SIGUSR2 stands for signals without a text of their own; its number differs between
// platforms, so the expected line is built from the constant.
TEST_F(DiagnosticsTest, OtherSignalTexts) {
    struct {
        int signal_number;
        std::string line;
        bool returns;
    } cases[] = {
        {SIGHUP, "SIGHUP: terminal line hangup", true},
        {SIGINT, "SIGINT: interrupt program", false},
        {SIGILL, "SIGILL: illegal instruction", false},
        {SIGBUS, "SIGBUS: bus error", false},
        {SIGSYS, "SIGSYS: system call given invalid argument", false},
        {SIGUSR2, "unknown signal " + std::to_string(SIGUSR2), false},
    };
    for (const auto& c : cases) {
        const std::string& line = c.line;
        // The default flags append, so a log left by the previous case would spoil the exact
        // comparison.
        unlink(path("stderr.txt").c_str());
        int sig = c.signal_number;
        int status = run_in_child([sig] {
            if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != 0) return 1;
            kelpa_catch_signal(sig);
            return 0;
        });
        std::string log = read("stderr.txt");
        if (c.returns) {
            EXPECT_TRUE(exited_with(status, 0)) << line;
            EXPECT_EQ(log, line + "\n");
        } else {
            EXPECT_TRUE(exited_with(status, KELPA_CRASH_EXIT_STATUS)) << line;
            expect_crash_record(log, line);
        }
    }
}

TEST_F(DiagnosticsTest, ReadsSettingsFromInitData) {
    // The port after the closing tag must be ignored: the address has to be "proxy:3128", not
    // "proxy:9999".
    write("init_data.xml",
          "<app_init_data>\n"
          "<kelpa_dir>/var/lib/kelpa</kelpa_dir>\n"
          "<symstore>http://symbols.example/</symstore>\n"
          "<proxy_info>\n"
          "    <use_http_proxy/>\n"
          "    <http_server_name>proxy</http_server_name>\n"
          "    <http_server_port>3128</http_server_port>\n"
          "</proxy_info>\n"
          "</app_init_data>\n"
          "<http_server_port>9999</http_server_port>\n");
    int status = run_in_child([] {
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != 0) return 1;
        const DIAGNOSTICS_SETTINGS& s = diagnostics_settings();
        if (strcmp(s.kelpa_dir, "/var/lib/kelpa") != 0) return 2;
        if (strcmp(s.symstore, "http://symbols.example/") != 0) return 3;
        if (!s.use_http_proxy) return 4;
        if (strcmp(s.proxy_address, "proxy:3128") != 0) return 5;
        if (diagnostics_set_aborted() != 0 || !diagnostics_settings().aborted) return 6;
        return 0;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;

    // Here the closing tag is absent, so reading stops at the end of the file. A host without
    // <use_http_proxy/> must leave the proxy address empty.
    write("init_data.xml", "<app_init_data>\n<http_server_name>p</http_server_name>\n");
    status = run_in_child([] {
        if (kelpa_init_diagnostics(KELPA_DIAG_DEFAULTS) != 0) return 1;
        const DIAGNOSTICS_SETTINGS& s = diagnostics_settings();
        return !s.use_http_proxy && s.proxy_address[0] == '\0' ? 0 : 2;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
}

}  // namespace
