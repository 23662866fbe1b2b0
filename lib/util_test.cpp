/*
 * Tests the clocks, the sleeps, the process probes and the file readers of lib/util against the
 * real kernel: real time passes, children are forked and files are written to a temporary
 * directory. The timing tests measure with monotonic_time(), so they rest on the clock test near
 * the top. Every forked child leaves through _exit or a signal, and the parent waits for it with a
 * time limit.
 */
#include "lib/util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>

#include "lib/error_numbers.h"
#include "tests/support/interval_timer.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/wait_for.h"

namespace {

using test_support::IntervalTimer;

TEST(Dtime, IsWallClockWithSubSecondResolution) {
    double t = dtime();
    // time() cuts off the fraction, so it may lag dtime() by almost a second: 100.9 against 100
    // differs by 0.9. The rest of the 1.5 is slack.
    EXPECT_NEAR(t, static_cast<double>(time(nullptr)), 1.5);
    bool fraction_seen = false;
    // A reading can fall exactly on a whole second, so one without a fraction proves nothing; up
    // to ten are taken, 1 ms apart.
    for (int i = 0; i < 10 && !fraction_seen; i++) {
        fraction_seen = dtime() != std::floor(dtime());
        usleep(1000);
    }
    EXPECT_TRUE(fraction_seen);
}

TEST(MonotonicTime, NeverGoesBackAndCountsSeconds) {
    double last = monotonic_time();
    for (int i = 0; i < 1000; i++) {
        double t = monotonic_time();
        ASSERT_GE(t, last);
        last = t;
    }
    double start = monotonic_time();
    usleep(20000);
    // Only a lower bound: a busy machine may oversleep by any amount.
    EXPECT_GE(monotonic_time() - start, 0.02);
}

TEST(KelpaSleep, KeepsItsLengthUnderTimerSignals) {
    IntervalTimer timer;
    // Under ThreadSanitizer a wait goes in steps of at most 1 s, so 2.3 covers several steps (1, 1
    // and 0.3 when no signal cuts in) and 0.5 a single one.
    for (double seconds : {0.5, 2.3}) {
        double start = monotonic_time();
        kelpa_sleep(seconds);
        double slept = monotonic_time() - start;
        EXPECT_GE(slept, seconds - 0.01) << seconds;
        EXPECT_LT(slept, seconds + 0.1) << seconds;
    }
}

TEST(SleepUntilSignal, EndsAtTheFirstSignalOrAtTheEnd) {
    double start = monotonic_time();
    EXPECT_FALSE(sleep_until_signal(start + 0.05));
    EXPECT_GE(monotonic_time(), start + 0.05);
    EXPECT_FALSE(sleep_until_signal(start - 1));  // already passed
    // Started only now, as a timer signal during the first wait would turn its expected false into
    // true.
    IntervalTimer timer;
    double end = monotonic_time() + 30;
    EXPECT_TRUE(sleep_until_signal(end));  // the timer's next signal
    EXPECT_LT(monotonic_time(), end);
}

TEST(KelpaSleep, NegativeAndNonFiniteReturnAtOnce) {
    double start = monotonic_time();
    kelpa_sleep(-5);
    kelpa_sleep(0);
    // NaN fails every comparison, so !(seconds > 0) catches it; positive infinity passes that test
    // and is stopped by isfinite.
    kelpa_sleep(std::numeric_limits<double>::quiet_NaN());
    kelpa_sleep(-std::numeric_limits<double>::infinity());
    kelpa_sleep(std::numeric_limits<double>::infinity());
    EXPECT_LT(monotonic_time() - start, 0.05);
}

// A child that has ended and been reaped: its id is unused now.
pid_t reaped_child() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    // Until it is reaped, an ended child is a zombie that kill(pid, 0) still finds, so
    // process_exists would say true.
    EXPECT_TRUE(test_support::reap_within(pid, &status, 30))
        << "the child did not exit within 30 s";
    return pid;
}

TEST(ProcessProbes, Exists) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_FALSE(process_exists(reaped_child()));
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
    // A process owned by someone else (EPERM) exists: probe pid 1 from a
    // child that is not root.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root may signal pid 1, which would leave the EPERM case untested. Exit code 2 tells a
        // failed setuid from a wrong answer, which is 1.
        if (getuid() == 0 && setuid(65534) != 0) _exit(2);
        _exit(process_exists(1) ? 0 : 1);
    }
    int status;
    ASSERT_TRUE(test_support::reap_within(pid, &status, 30))
        << "the probe did not exit within 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcessProbes, Kill) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pause();
        _exit(0);
    }
    EXPECT_EQ(kill_process(pid), 0);
    int status;
    // Reaped before the second kill_process, so that the second call meets ESRCH and not a zombie,
    // for which kill succeeds.
    ASSERT_EQ(test_support::waitpid_within(pid, &status, 0, 10), pid)
        << "the killed child was not reaped within 10 s";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(kill_process(pid), 0) << "already gone";
    // Ids that would address process groups are refused, not signalled.
    EXPECT_EQ(kill_process(0), ERR_KILL);
    EXPECT_EQ(kill_process(-1), ERR_KILL);
}

class ReadFileTest : public test_support::TempDirTest {
  protected:
    std::string write_file(const std::string& name, const std::string& data) {
        std::string path = dir_ + "/" + name;
        // The qualified name is needed: a plain write_file would call this method again without
        // end.
        test_support::write_file(path, data);
        return path;
    }
};

TEST_F(ReadFileTest, WholeHeadAndTail) {
    // With max_len 10 and tail set, reading starts at offset 25 - 10 = 15, the letter p. A max_len
    // of 25 is not below the size, so the file is read whole.
    std::string path = write_file("f", "abcdefghijklmnopqrstuvwxy");  // 25 bytes
    struct {
        size_t max_len;
        bool tail;
        const char* expected;
    } cases[] = {
        {10, true, "pqrstuvwxy"},
        {10, false, "abcdefghij"},
        {0, false, "abcdefghijklmnopqrstuvwxy"},
        {0, true, "abcdefghijklmnopqrstuvwxy"},
        {25, true, "abcdefghijklmnopqrstuvwxy"},
        {100, true, "abcdefghijklmnopqrstuvwxy"},
        {1, true, "y"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(read_file_string(path, out, c.max_len, c.tail), 0);
        EXPECT_EQ(out, c.expected) << c.max_len << " " << c.tail;

        char* buffer = nullptr;
        EXPECT_EQ(read_file_malloc(path.c_str(), buffer, c.max_len, c.tail), 0);
        ASSERT_NE(buffer, nullptr);
        EXPECT_STREQ(buffer, c.expected);
        free(buffer);
    }
}

TEST_F(ReadFileTest, MissingEmptyAndNul) {
    std::string out = "stale";
    EXPECT_EQ(read_file_string(dir_ + "/missing", out), ERR_NOT_FOUND);
    EXPECT_EQ(out, "");
    // A non-null start value shows that the null seen afterwards was set by the call.
    char* buffer = reinterpret_cast<char*>(1);
    EXPECT_EQ(read_file_malloc((dir_ + "/missing").c_str(), buffer), ERR_NOT_FOUND);
    EXPECT_EQ(buffer, nullptr);

    out = "stale";
    EXPECT_EQ(read_file_string(write_file("empty", ""), out), 0);
    EXPECT_EQ(out, "");

    // The explicit length 5 keeps the bytes after the NUL, which a plain literal would lose.
    EXPECT_EQ(read_file_string(write_file("nul", std::string("ab\0cd", 5)), out), 0);
    EXPECT_EQ(out, "ab");
}

}  // namespace
