#include "lib/procinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/util.h"
#include "tests/support/wait_for.h"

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
    proc.add_line("40", "40 (short) S 10 40\n");
    proc.add_line("self", "");
    PROC_MAP table;
    EXPECT_EQ(procinfo_setup_from(proc.dir(), table), 0);
    ASSERT_EQ(table.size(), 3u);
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

// Command names as the kernel shows them: the name ends at the line's last
// ")", whatever it holds itself.
const char* const kAwkwardNames[] = {
    "job) x", ")", "(", "a (b) c", "trailing)", ") S 1 2 3", "", " ", "two  blanks", "line\nbreak",
};

TEST(Procinfo, NamesWithParenthesesAndBlanksAreRead) {
    for (const char* name : kAwkwardNames) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        FakeProc proc;
        proc.add(10, "parent", 1);
        proc.add(11, name, 10, 150, 50, 39, 7, 2);
        proc.add(12, "grandchild", 11, 100, 0);
        PROC_MAP table;
        procinfo_setup_from(proc.dir(), table);
        ASSERT_EQ(table.count(11), 1u);
        const PROCINFO& p = table[11];
        EXPECT_STREQ(p.command, name);
        EXPECT_EQ(p.parent_id, 10);
        EXPECT_DOUBLE_EQ(p.user_time, 1.5);
        EXPECT_DOUBLE_EQ(p.kernel_time, 0.5);
        EXPECT_EQ(p.page_fault_count, 9u);
        EXPECT_TRUE(p.is_low_priority);
        std::vector<int> list;
        get_descendants(table, 10, list);
        EXPECT_EQ(list, (std::vector<int>{11, 12}));
        PROC_MAP fresh;
        procinfo_setup_from(proc.dir(), fresh);
        EXPECT_DOUBLE_EQ(process_tree_cpu_time(fresh, 10), 3.0);
    }
}

TEST(Procinfo, LinesWithoutTheirParenthesesAreSkipped) {
    FakeProc proc;
    proc.add(10, "kelpa) client", 1);
    proc.add_line("20", "20 (no close S 10 20 20 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0\n");
    proc.add_line("30", "30 no open) S 10 30 30 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0\n");
    proc.add_line("40", "(x) S 10\n");
    PROC_MAP table;
    procinfo_setup_from(proc.dir(), table);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_TRUE(table[10].is_platform_process);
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

TEST(Procinfo, CommandLineIsReadAsArgumentsWithinItsBound) {
    // A child whose arguments are known, among them an empty one and one
    // longer than a read.
    std::string long_arg(6000, 'x');
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[0], 0);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", "read line", "kelpa_vm", "", long_arg.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    const std::vector<std::string> expected = {"sh", "-c", "read line", "kelpa_vm", "", long_arg};
    std::vector<std::string> args;
    EXPECT_TRUE(test_support::wait_until(
        30, [&] { return process_command_line(child, args) && args == expected; }));
    // Bounded: an argument cut at the bound is dropped.
    EXPECT_TRUE(process_command_line(child, args, 20));
    EXPECT_EQ(args, (std::vector<std::string>{"sh", "-c", "read line"}));
    close(fds[1]);  // the read ends, and so does the shell
    ASSERT_EQ(test_support::waitpid_within(child, nullptr, 0, 30), child);

    EXPECT_FALSE(process_command_line(child, args));  // gone
    EXPECT_TRUE(args.empty());
    EXPECT_FALSE(process_command_line(0, args));
    EXPECT_FALSE(process_command_line(-1, args));
}

// Burns CPU for about the given seconds of process time.
void burn(double seconds) {
    clock_t until = clock() + static_cast<clock_t>(seconds * CLOCKS_PER_SEC);
    volatile unsigned x = 0;
    while (clock() < until) x = x * 3 + 1;
}

// What each process of a tree sends once it is ready: who it is and a pid
// (the grandchild's, from either of them). One write of a small record is
// atomic on a pipe, so the two never mix.
struct READY {
    char who;
    pid_t grandchild;
};

constexpr double kReadySeconds = 60;  // a loaded machine may take long to fork

// A child that burns CPU, starts a grandchild that does the same, reports
// both as ready on a pipe and then waits to be terminated. Given a name,
// the child takes it (PR_SET_NAME) before it forks, so both carry it.
// Both run in a process group of their own with their output on /dev/null:
// the group lets the fixture end the grandchild whatever a test did, and no
// process left behind can hold the test runner's output pipe open.
struct ProcessTree {
    pid_t child = -1;
    pid_t grandchild = -1;

    bool start(double burn_each, const char* name = nullptr) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        child = fork();
        if (child < 0) return false;
        if (child == 0) {
            close(fds[0]);
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null_fd = open("/dev/null", O_RDWR);
            for (int fd : {0, 1, 2}) dup2(null_fd, fd);
            if (name) prctl(PR_SET_NAME, name);
            pid_t g = fork();
            if (g == 0) {
                burn(burn_each);
                READY r{'g', getpid()};
                if (write(fds[1], &r, sizeof(r)) != sizeof(r)) _exit(1);
                for (;;) pause();
            }
            burn(burn_each);
            READY r{'c', g};
            if (write(fds[1], &r, sizeof(r)) != sizeof(r)) _exit(1);
            for (;;) pause();
        }
        setpgid(child, child);  // also here, so that no kill races the child's own call
        close(fds[1]);
        bool child_ready = false, grandchild_ready = false;
        double end = dtime() + kReadySeconds;
        while (!(child_ready && grandchild_ready) && dtime() < end) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            READY r;
            if (read(fds[0], &r, sizeof(r)) != sizeof(r)) break;
            grandchild = r.grandchild;
            (r.who == 'c' ? child_ready : grandchild_ready) = true;
        }
        close(fds[0]);
        return child_ready && grandchild_ready;
    }

    ~ProcessTree() { end(); }

    // Kills both and reaps the child; nothing once done.
    void end() {
        if (child <= 0) return;
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
        if (grandchild > 0) kill(grandchild, SIGKILL);
        int status;
        test_support::waitpid_within(child, &status, 0, 10);
        child = grandchild = -1;
    }
};

// The scheduling state letter of pid ('T' stopped, 'Z' zombie), or 0 when
// it is gone. The state follows the line's last ")".
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos || text.size() <= close_paren + 2) return 0;
    return text[close_paren + 2];
}

// Whether pid is gone or a zombie.
bool ended(pid_t pid) {
    char state = state_of(pid);
    return state == 0 || state == 'Z';
}

// Waits up to seconds for pid to end, reaping it when it is a child.
bool wait_ended(pid_t pid, double seconds) {
    return test_support::wait_until(seconds, [&] {
        int status;
        waitpid(pid, &status, WNOHANG);
        return ended(pid);
    });
}

bool stopped(pid_t pid) {
    char state = state_of(pid);
    return state == 'T' || state == 't';
}

class RealTreeTest : public ::testing::Test {
  protected:
    void TearDown() override {
        tree_.end();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    ProcessTree tree_;
};

TEST_F(RealTreeTest, CpuTimeAndDescendantsOfARealTree) {
    ASSERT_TRUE(tree_.start(0.4)) << "the process tree did not report ready";
    double total = process_tree_cpu_time(tree_.child);
    EXPECT_GE(total, 0.6);
    EXPECT_LT(total, 5);
    EXPECT_GE(process_tree_cpu_time(tree_.child), process_tree_cpu_time(tree_.grandchild) + 0.2);

    std::vector<int> list;
    get_descendants(getpid(), list);
    EXPECT_EQ(list, (std::vector<int>{tree_.child, tree_.grandchild}));

    kill_descendants(0);
    EXPECT_TRUE(wait_ended(tree_.child, 5)) << "child did not end within 5 s of SIGTERM";
    EXPECT_TRUE(wait_ended(tree_.grandchild, 5)) << "grandchild did not end within 5 s of SIGTERM";
    kill_descendants(0);  // none left: nothing happens
}

// The stop and the continue are checked on both processes through their
// state, and on the child also through waitpid, each wait bounded.
TEST_F(RealTreeTest, SuspendAndResume) {
    ASSERT_TRUE(tree_.start(0)) << "the process tree did not report ready";
    suspend_or_resume_descendants(false);
    int status = 0;
    ASSERT_EQ(test_support::waitpid_within(tree_.child, &status, WUNTRACED, 30), tree_.child)
        << "the child did not report its stop within 30 s";
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_TRUE(test_support::wait_until(30, [&] { return stopped(tree_.grandchild); }))
        << "the grandchild did not stop within 30 s";
    suspend_or_resume_descendants(true);
    ASSERT_EQ(test_support::waitpid_within(tree_.child, &status, WCONTINUED, 30), tree_.child)
        << "the child did not report its continue within 30 s";
    EXPECT_TRUE(WIFCONTINUED(status));
    EXPECT_TRUE(test_support::wait_until(30, [&] { return !stopped(tree_.grandchild); }))
        << "the grandchild did not continue within 30 s";
}

// A child that keeps forking while it is stopped: whatever it forked before
// its stop took hold is stopped too.
TEST_F(RealTreeTest, SuspendStopsWhatWasForkedDuringTheScan) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    tree_.child = fork();
    ASSERT_GE(tree_.child, 0);
    if (tree_.child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) dup2(null_fd, fd);
        for (int i = 0; i < 400; i++) {
            if (fork() == 0) {
                for (;;) pause();
            }
            if (i == 5 && write(fds[1], "r", 1) != 1) _exit(1);
        }
        for (;;) pause();
    }
    setpgid(tree_.child, tree_.child);
    close(fds[1]);
    struct pollfd p = {fds[0], POLLIN, 0};
    char c;
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kReadySeconds * 1000)), 1)
        << "the forking child did not start within " << kReadySeconds << " s";
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    suspend_or_resume_descendants(false);
    std::vector<int> list;
    bool all_stopped = test_support::wait_until(30, [&] {
        get_descendants(getpid(), list);
        return std::all_of(list.begin(), list.end(), [](int pid) { return stopped(pid); });
    });
    EXPECT_TRUE(all_stopped) << "not all of " << list.size() << " descendants stopped within 30 s";
    EXPECT_GT(list.size(), 6u);
    suspend_or_resume_descendants(true);
}

// The same forking child: once the stop returns, every descendant already
// shows as stopped, without waiting on the test's side; once the resume
// returns, none does.
TEST_F(RealTreeTest, SuspendAndResumeReturnOnlyOnceTheyHaveTakenHold) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    tree_.child = fork();
    ASSERT_GE(tree_.child, 0);
    if (tree_.child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) dup2(null_fd, fd);
        for (int i = 0; i < 400; i++) {
            if (fork() == 0) {
                for (;;) pause();
            }
            if (i == 5 && write(fds[1], "r", 1) != 1) _exit(1);
        }
        for (;;) pause();
    }
    setpgid(tree_.child, tree_.child);
    close(fds[1]);
    struct pollfd p = {fds[0], POLLIN, 0};
    char c;
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kReadySeconds * 1000)), 1)
        << "the forking child did not start within " << kReadySeconds << " s";
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);

    suspend_or_resume_descendants(false);
    std::vector<int> list;
    get_descendants(getpid(), list);
    EXPECT_GT(list.size(), 6u);
    std::vector<int> running;
    for (int pid : list) {
        if (!stopped(pid)) running.push_back(pid);
    }
    EXPECT_TRUE(running.empty()) << running.size() << " of " << list.size()
                                 << " descendants not stopped when the stop returned";

    suspend_or_resume_descendants(true);
    std::vector<int> still_stopped;
    for (int pid : list) {
        if (state_of(pid) == 'T') still_stopped.push_back(pid);
    }
    EXPECT_TRUE(still_stopped.empty()) << still_stopped.size() << " of " << list.size()
                                       << " descendants still stopped when the resume returned";
}

// A parent waiting for its vfork child to exec cannot act on SIGSTOP: the
// stop gives up waiting for it after its bound and returns, with the child
// stopped.
TEST_F(RealTreeTest, SuspendWaitsForAStopThatNeverComesOnlyForAWhile) {
    tree_.child = fork();
    ASSERT_GE(tree_.child, 0);
    if (tree_.child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (vfork() == 0) {
            for (;;) pause();
        }
        _exit(0);
    }
    setpgid(tree_.child, tree_.child);
    std::vector<int> list;
    ASSERT_TRUE(test_support::wait_until(kReadySeconds,
                                         [&] {
                                             get_descendants(getpid(), list);
                                             return list.size() == 2 &&
                                                    state_of(tree_.child) == 'D';
                                         }))
        << "the child did not wait for its vfork child within " << kReadySeconds << " s";
    tree_.grandchild = list[1];

    double start = dtime();
    suspend_or_resume_descendants(false);
    EXPECT_LT(dtime() - start, 30) << "the stop did not give up waiting";
    EXPECT_TRUE(stopped(tree_.grandchild));
    EXPECT_EQ(state_of(tree_.child), 'D');
    suspend_or_resume_descendants(true);
    EXPECT_FALSE(stopped(tree_.grandchild));
}

// A renamed child and the grandchild it forks are found by every walk of
// the table, whatever the name holds.
TEST_F(RealTreeTest, RenamedTreeIsFoundByEveryWalk) {
    for (const char* name : kAwkwardNames) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        ProcessTree tree;
        ASSERT_TRUE(tree.start(0.2, name)) << "the process tree did not report ready";
        PROC_MAP table;
        procinfo_setup(table);
        ASSERT_EQ(table.count(tree.child), 1u);
        // The kernel keeps 15 bytes of a name.
        EXPECT_EQ(std::string(table[tree.child].command), std::string(name).substr(0, 15));
        EXPECT_EQ(table[tree.grandchild].parent_id, tree.child);

        std::vector<int> list;
        get_descendants(getpid(), list);
        EXPECT_EQ(list, (std::vector<int>{tree.child, tree.grandchild}));
        EXPECT_GE(process_tree_cpu_time(tree.child), 0.3);

        suspend_or_resume_descendants(false);
        EXPECT_TRUE(test_support::wait_until(30, [&] {
            return stopped(tree.child) && stopped(tree.grandchild);
        })) << "the tree did not stop within 30 s";
        suspend_or_resume_descendants(true);
        EXPECT_TRUE(test_support::wait_until(30, [&] {
            return !stopped(tree.child) && !stopped(tree.grandchild);
        })) << "the tree did not continue within 30 s";

        kill_descendants(0);
        EXPECT_TRUE(wait_ended(tree.child, 10)) << "child did not end within 10 s of SIGTERM";
        EXPECT_TRUE(wait_ended(tree.grandchild, 10))
            << "grandchild did not end within 10 s of SIGTERM";
        tree.end();
    }
}

TEST_F(RealTreeTest, KillDescendantsWaitsForTheChild) {
    ASSERT_TRUE(tree_.start(0, "job) x")) << "the process tree did not report ready";
    double start = dtime();
    kill_descendants(tree_.child);
    EXPECT_LT(dtime() - start, 4);
    EXPECT_TRUE(ended(tree_.child));
    // The grandchild was not signalled while the child went quietly.
    EXPECT_FALSE(ended(tree_.grandchild));
}

TEST_F(RealTreeTest, KillDescendantsEscalatesAfterTenSeconds) {
    // A child that ignores SIGTERM keeps the wait going; afterwards every
    // descendant gets SIGTERM, though its name holds a ")".
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    tree_.child = fork();
    ASSERT_GE(tree_.child, 0);
    if (tree_.child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) dup2(null_fd, fd);
        signal(SIGTERM, SIG_IGN);
        prctl(PR_SET_NAME, "stubborn)");
        pid_t g = fork();
        if (g == 0) {
            signal(SIGTERM, SIG_DFL);
            for (;;) pause();
        }
        if (write(fds[1], &g, sizeof(g)) != sizeof(g)) _exit(1);
        for (;;) pause();
    }
    setpgid(tree_.child, tree_.child);
    close(fds[1]);
    struct pollfd p = {fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kReadySeconds * 1000)), 1)
        << "the child did not send the grandchild's pid within " << kReadySeconds << " s";
    ASSERT_EQ(read(fds[0], &tree_.grandchild, sizeof(pid_t)), static_cast<ssize_t>(sizeof(pid_t)));
    close(fds[0]);
    double start = dtime();
    kill_descendants(tree_.child);
    EXPECT_GE(dtime() - start, 9.5);
    EXPECT_TRUE(wait_ended(tree_.grandchild, 5)) << "grandchild did not end within 5 s of SIGTERM";
    EXPECT_FALSE(ended(tree_.child));
}

}  // namespace
