#include "lib/procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/util.h"

namespace {

// A directory laid out like /proc with hand-written stat lines.
class FakeProc {
  public:
    FakeProc() {
        char tmpl[] = "/tmp/procinfo_test.XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~FakeProc() {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str())) {
        }
    }
    const char* dir() const { return dir_.c_str(); }

    void add_line(const std::string& entry, const std::string& line) {
        std::string sub = dir_ + "/" + entry;
        mkdir(sub.c_str(), 0700);
        std::ofstream(sub + "/stat") << line;
    }
    // A stat line with the fields this system reads; utime and stime are
    // in ticks of 1/100 s.
    void add(int pid, const std::string& command, int ppid, unsigned long utime = 0,
             unsigned long stime = 0, int priority = 20, unsigned long minflt = 0,
             unsigned long majflt = 0, unsigned long vsize = 0, int rss = 0) {
        char line[1024];
        snprintf(line, sizeof(line),
                 "%d (%s) S %d %d %d 0 -1 4194304 %lu 0 %lu 0 %lu %lu 0 0 %d 0 1 0 12345 %lu %d "
                 "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n",
                 pid, command.c_str(), ppid, pid, pid, minflt, majflt, utime, stime, priority,
                 vsize, rss);
        add_line(std::to_string(pid), line);
    }

  private:
    std::string dir_;
};

TEST(Procinfo, ReadsTheStatFields) {
    FakeProc proc;
    proc.add(10, "init", 0, 5, 7, 20, 100, 3, 8192000, 50);
    proc.add(20, "KeLpA_client", 10, 0, 0, 39);
    proc.add(getpid(), "vmpilot", 10);
    proc.add(30, "odd)name", 10);  // a ")" in the name does not scan
    proc.add_line("40", "40 (short) S 10 40\n");
    proc.add_line("self", "");
    PROC_MAP table;
    EXPECT_EQ(procinfo_setup_from(proc.dir(), table), 0);
    ASSERT_EQ(table.size(), 3u);
    ASSERT_EQ(table.count(30), 0u);
    ASSERT_EQ(table.count(40), 0u);

    const PROCINFO& init = table[10];
    EXPECT_EQ(init.id, 10);
    EXPECT_EQ(init.parent_id, 0);
    EXPECT_STREQ(init.command, "init");
    EXPECT_DOUBLE_EQ(init.user_time, 0.05);
    EXPECT_DOUBLE_EQ(init.kernel_time, 0.07);
    EXPECT_EQ(init.page_fault_count, 103u);
    EXPECT_DOUBLE_EQ(init.swap_size, 8192000);
    EXPECT_DOUBLE_EQ(init.working_set_size, 50.0 * getpagesize());
    EXPECT_FALSE(init.is_low_priority);
    EXPECT_FALSE(init.is_platform_process);
    EXPECT_FALSE(init.scanned);
    std::vector<int> kids = init.children;
    std::sort(kids.begin(), kids.end());
    EXPECT_EQ(kids, (std::vector<int>{std::min(20, static_cast<int>(getpid())),
                                      std::max(20, static_cast<int>(getpid()))}));

    EXPECT_TRUE(table[20].is_low_priority);
    EXPECT_TRUE(table[20].is_platform_process);
    EXPECT_TRUE(table[getpid()].is_platform_process);
}

TEST(Procinfo, LongCommandNameIsCut) {
    FakeProc proc;
    proc.add(10, std::string(300, 'x'), 0);
    PROC_MAP table;
    procinfo_setup_from(proc.dir(), table);
    ASSERT_EQ(table.count(10), 1u);
    EXPECT_EQ(std::string(table[10].command), std::string(255, 'x'));
}

TEST(Procinfo, UnreadableProcLeavesTableAlone) {
    PROC_MAP table;
    testing::internal::CaptureStderr();
    EXPECT_EQ(procinfo_setup_from("/nonexistent/proc", table), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "procinfo_setup(): can't open /proc\n");
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(process_tree_cpu_time(table, 1), 0);
}

TEST(Procinfo, TreeCpuTimeSumsTheTree) {
    FakeProc proc;
    proc.add(100, "vboxheadless", 1, 100, 0);
    proc.add(101, "child_a", 100, 150, 50);
    proc.add(102, "child_b", 100, 250, 50);
    proc.add(103, "grandchild", 101, 10, 10);
    proc.add(200, "stranger", 1, 999, 999);
    PROC_MAP table;
    procinfo_setup_from(proc.dir(), table);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(table, 100), 6.2);
    EXPECT_TRUE(table[103].scanned);
    EXPECT_TRUE(table[103].is_platform_process);
    EXPECT_FALSE(table[200].scanned);

    PROC_MAP fresh;
    procinfo_setup_from(proc.dir(), fresh);
    EXPECT_EQ(process_tree_cpu_time(fresh, 999), 0);
}

TEST(Procinfo, DescendantsDepthFirstAndCycleSafe) {
    FakeProc proc;
    proc.add(10, "root", 1);
    proc.add(11, "a", 10);
    proc.add(12, "b", 10);
    proc.add(13, "a1", 11);
    proc.add(14, "a1x", 13);
    proc.add(15, "loop", 15);  // its own parent
    PROC_MAP table;
    procinfo_setup_from(proc.dir(), table);
    std::vector<int> list{99};
    get_descendants(table, 10, list);
    EXPECT_EQ(list, (std::vector<int>{11, 13, 14, 12}));

    PROC_MAP t2;
    procinfo_setup_from(proc.dir(), t2);
    get_descendants(t2, 15, list);
    EXPECT_TRUE(list.empty());
    get_descendants(t2, 777, list);
    EXPECT_TRUE(list.empty());
}

// Burns CPU for about the given seconds of process time.
void burn(double seconds) {
    clock_t until = clock() + static_cast<clock_t>(seconds * CLOCKS_PER_SEC);
    volatile unsigned x = 0;
    while (clock() < until) x = x * 3 + 1;
}

// A child that burns CPU, starts a grandchild that does the same, reports
// both as ready on a pipe and then waits to be terminated.
struct ProcessTree {
    pid_t child = -1;
    pid_t grandchild = -1;

    bool start(double burn_each) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        child = fork();
        if (child < 0) return false;
        if (child == 0) {
            close(fds[0]);
            pid_t g = fork();
            if (g == 0) {
                burn(burn_each);
                char c = 'g';
                if (write(fds[1], &c, 1) != 1) _exit(1);
                for (;;) pause();
            }
            burn(burn_each);
            if (write(fds[1], &g, sizeof(g)) != sizeof(g)) _exit(1);
            for (;;) pause();
        }
        close(fds[1]);
        char buf[sizeof(pid_t) + 1];
        size_t got = 0;
        while (got < sizeof(buf)) {
            ssize_t n = read(fds[0], buf + got, sizeof(buf) - got);
            if (n <= 0) break;
            got += n;
        }
        close(fds[0]);
        if (got != sizeof(buf)) return false;
        // The grandchild's byte may come first or last.
        if (buf[0] == 'g')
            memcpy(&grandchild, buf + 1, sizeof(pid_t));
        else
            memcpy(&grandchild, buf, sizeof(pid_t));
        return true;
    }
};

// Whether pid is gone or a zombie.
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    size_t close_paren = line.rfind(')');
    return close_paren != std::string::npos && line.size() > close_paren + 2 &&
           line[close_paren + 2] == 'Z';
}

bool wait_ended(pid_t pid, double seconds) {
    double end = dtime() + seconds;
    while (dtime() < end) {
        int status;
        waitpid(pid, &status, WNOHANG);
        if (ended(pid)) return true;
        usleep(20000);
    }
    return false;
}

class RealTreeTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (pid_t pid : {tree_.child, tree_.grandchild}) {
            if (pid > 0) kill(pid, SIGKILL);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    ProcessTree tree_;
};

TEST_F(RealTreeTest, CpuTimeAndDescendantsOfARealTree) {
    ASSERT_TRUE(tree_.start(0.4));
    double total = process_tree_cpu_time(tree_.child);
    EXPECT_GE(total, 0.6);
    EXPECT_LT(total, 5);
    EXPECT_GE(process_tree_cpu_time(tree_.child), process_tree_cpu_time(tree_.grandchild) + 0.2);

    std::vector<int> list;
    get_descendants(getpid(), list);
    EXPECT_EQ(list, (std::vector<int>{tree_.child, tree_.grandchild}));

    kill_descendants(0);
    EXPECT_TRUE(wait_ended(tree_.child, 5));
    EXPECT_TRUE(wait_ended(tree_.grandchild, 5));
    kill_descendants(0);  // none left: nothing happens
}

TEST_F(RealTreeTest, SuspendAndResume) {
    ASSERT_TRUE(tree_.start(0));
    suspend_or_resume_descendants(false);
    int status;
    ASSERT_EQ(waitpid(tree_.child, &status, WUNTRACED), tree_.child);
    EXPECT_TRUE(WIFSTOPPED(status));
    suspend_or_resume_descendants(true);
    ASSERT_EQ(waitpid(tree_.child, &status, WCONTINUED), tree_.child);
    EXPECT_TRUE(WIFCONTINUED(status));
}

TEST_F(RealTreeTest, KillDescendantsWaitsForTheChild) {
    ASSERT_TRUE(tree_.start(0));
    double start = dtime();
    kill_descendants(tree_.child);
    EXPECT_LT(dtime() - start, 4);
    EXPECT_TRUE(ended(tree_.child));
    // The grandchild was not signalled while the child went quietly.
    EXPECT_FALSE(ended(tree_.grandchild));
}

TEST_F(RealTreeTest, KillDescendantsEscalatesAfterTenSeconds) {
    // A child that ignores SIGTERM keeps the wait going; afterwards every
    // descendant gets SIGTERM.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    tree_.child = fork();
    ASSERT_GE(tree_.child, 0);
    if (tree_.child == 0) {
        signal(SIGTERM, SIG_IGN);
        pid_t g = fork();
        if (g == 0) {
            signal(SIGTERM, SIG_DFL);
            for (;;) pause();
        }
        if (write(fds[1], &g, sizeof(g)) != sizeof(g)) _exit(1);
        for (;;) pause();
    }
    close(fds[1]);
    ASSERT_EQ(read(fds[0], &tree_.grandchild, sizeof(pid_t)), static_cast<ssize_t>(sizeof(pid_t)));
    close(fds[0]);
    double start = dtime();
    kill_descendants(tree_.child);
    EXPECT_GE(dtime() - start, 9.5);
    EXPECT_TRUE(wait_ended(tree_.grandchild, 5));
    EXPECT_FALSE(ended(tree_.child));
}

}  // namespace
