/*
 * Runs the file operations, the slot lock and the directory iterator against real files, links,
 * FIFOs and directories, which the fixture places under its own temporary directory through
 * path(). Random pauses are counted without timing them: a test seeds rand, calls the function and
 * looks at which number of the sequence comes next. Record locks belong to a process, so lock
 * conflicts are produced with forked children, which report through their exit status or a pipe.
 * Waits for children are bounded at 30 seconds, so a child that blocks fails the test instead of
 * hanging it.
 */
#include "lib/filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tests/support/interval_timer.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/wait_for.h"

namespace {

// Both helpers take a bare entry name and resolve it with path(), so tests name files relative to
// the temporary directory.
class FilesysTest : public test_support::TempDirTest {
  protected:
    void write_file(const std::string& name, const std::string& data) const {
        test_support::write_file(path(name), data);
    }
    std::string read_file(const std::string& name) const {
        return test_support::read_file(path(name));
    }
};

using test_support::IntervalTimer;

TEST_F(FilesysTest, Probes) {
    write_file("file", "12345");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("dir").c_str(), path("dirlink").c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    // The two links tell stat from lstat: "dirlink" exists but is no directory itself, and
    // "dangling" is a link although following it finds nothing.
    struct {
        const char* name;
        bool exists, dir, link;
    } cases[] = {
        {"file", true, false, false},     {"dir", true, true, false},
        {"dirlink", true, false, true},   {"dangling", false, false, true},
        {"missing", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelpa_file_exists(path(c.name)), c.exists) << c.name;
        EXPECT_EQ(is_dir(path(c.name)), c.dir) << c.name;
        EXPECT_EQ(is_symlink(path(c.name)), c.link) << c.name;
    }
    // Starts at a value no file can have, so the 5 below must have been stored by the call.
    double size = -1;
    EXPECT_EQ(file_size(path("file"), size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(file_size(path("missing"), size), ERR_NOT_FOUND);
}

TEST_F(FilesysTest, MkdirClearsUmaskAndRefusesLinks) {
    // With mask 022 in force, a plain mkdir with mode 0771 would give 0751; finding 0771 below
    // shows that the mask was cleared for the call.
    mode_t old_mask = umask(022);
    EXPECT_EQ(kelpa_mkdir(path("new")), 0);
    // umask returns the mask it replaces, so this one call checks that 022 was put back and also
    // restores the mask the test started with.
    EXPECT_EQ(umask(old_mask), 022) << "umask not restored";
    struct stat sb;
    ASSERT_EQ(stat(path("new").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0771u);
    EXPECT_EQ(kelpa_mkdir(path("new")), 0);
    ASSERT_EQ(symlink(path("new").c_str(), path("link").c_str()), 0);
    // A link to a directory is refused even though the directory itself was just accepted.
    EXPECT_EQ(kelpa_mkdir(path("link")), ERR_MKDIR);
    // Missing parents are not created; just the last component would be.
    EXPECT_EQ(kelpa_mkdir(path("missing/child")), ERR_MKDIR);
}

TEST_F(FilesysTest, FopenReadOfMissingFileDoesNotPause) {
    // Records the first number of seed 11 and then rewinds. If a call below drew a pause, the
    // check after the loop would see a later number of the sequence.
    srand(11);
    int first = rand();
    srand(11);
    // "r+" and "ar" are included because an "r" at any position makes the mode a read mode.
    for (const char* mode : {"r", "rb", "r+", "ar"}) {
        errno = 0;
        EXPECT_EQ(kelpa_fopen(path("missing"), mode), nullptr) << mode;
    }
    // No random pause was drawn and nothing was created.
    EXPECT_EQ(rand(), first);
    EXPECT_FALSE(kelpa_file_exists(path("missing")));
}

TEST_F(FilesysTest, FopenFailureReturnsAfterOnePause) {
    srand(12);
    rand();
    // The second number of seed 12. After exactly one draw it is the next to come; no draw would
    // leave the first number and two draws the third.
    int second = rand();
    srand(12);
    {
        // The timer's signals interrupt the pause; that must not turn the
        // failure into a retry.
        IntervalTimer timer;
        EXPECT_EQ(kelpa_fopen(path("nodir/file"), "w"), nullptr);
        // The errno must be that of the failed open, although an interrupted sleep in between may
        // set EINTR.
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(rand(), second) << "expected exactly one pause";
}

TEST_F(FilesysTest, FopenSetsCloseOnExec) {
    FILE* f = kelpa_fopen(path("out"), "w");
    ASSERT_NE(f, nullptr);
    int fd = fileno(f);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // A child program does not see the descriptor.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // $$ is the shell's own process number, so its /proc entry lists what survived the exec.
        // The test command succeeds when the descriptor is not among them.
        std::string probe = "[ ! -e /proc/$$/fd/" + std::to_string(fd) + " ]";
        execl("/bin/sh", "sh", "-c", probe.c_str(), static_cast<char*>(nullptr));
        // Reached when the exec fails; 127 keeps that from passing as a successful probe. _exit
        // also leaves the stdio buffers copied by fork unflushed.
        _exit(127);
    }
    int status;
    ASSERT_TRUE(test_support::reap_within(pid, &status, 30))
        << "the probe did not exit within 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fclose(f);

    f = kelpa_fopen(path("out"), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
}

// An empty handler is enough, but it must be installed: by default SIGUSR1 ends the process, and
// an ignored signal would not interrupt the open.
void note_signal(int) {}

TEST_F(FilesysTest, FopenRetriesAnInterruptedOpen) {
    // Opening a FIFO for writing blocks until a reader comes; a signal
    // interrupts it with EINTR, and the open must be tried again.
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction sa, old;
    // Zeroed flags leave SA_RESTART off. With it the kernel could resume the blocked open itself,
    // and EINTR would not reach kelpa_fopen.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = note_signal;
    sigaction(SIGUSR1, &sa, &old);
    pthread_t opener = pthread_self();
    int reader = -1;
    // The signal comes at about 200 ms, while the open is blocked, and the reader at about 500 ms,
    // which lets the second attempt complete.
    std::thread helper([&] {
        usleep(200000);
        pthread_kill(opener, SIGUSR1);
        usleep(300000);
        // O_NONBLOCK lets this open return even when no writer is waiting, so the join below
        // cannot hang when the retry fails.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    });
    FILE* f = kelpa_fopen(fifo, "w");
    // The join must come before reader is used, since the helper thread writes it.
    helper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_NE(f, nullptr);
    if (f) fclose(f);
    if (reader >= 0) close(reader);
}

TEST_F(FilesysTest, FopenRegularRefusesWhatIsNotARegularFile) {
    write_file("file", "content");
    // The relative target is resolved from the link's own directory, so it names the file written
    // above.
    ASSERT_EQ(symlink("file", path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    struct Row {
        const char* name;
        bool follow_links;
        bool opens;
        int error;
    };
    // A FIFO without a writer would block a plain open forever.
    const Row rows[] = {
        {"file", false, true, 0},      {"link", true, true, 0},
        {"link", false, false, ELOOP}, {"fifo", true, false, EINVAL},
        {"dir", true, false, EINVAL},  {"missing", true, false, ENOENT},
    };
    for (const Row& row : rows) {
        // Cleared so that an errno left by the previous row cannot satisfy the comparison below.
        errno = 0;
        FILE* f = fopen_regular(path(row.name), row.follow_links);
        EXPECT_EQ(f != nullptr, row.opens) << row.name << " follow=" << row.follow_links;
        if (f) {
            char buffer[16] = {};
            // "content" has 7 bytes; the rest of the zeroed buffer provides the terminator for the
            // string comparison.
            EXPECT_EQ(fread(buffer, 1, sizeof(buffer), f), 7u);
            EXPECT_STREQ(buffer, "content");
            EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
            fclose(f);
        } else {
            EXPECT_EQ(errno, row.error) << row.name;
        }
    }
}

TEST_F(FilesysTest, DeleteFile) {
    EXPECT_EQ(kelpa_delete_file(path("missing")), 0);
    write_file("victim", "x");
    EXPECT_EQ(kelpa_delete_file(path("victim")), 0);
    EXPECT_FALSE(kelpa_file_exists(path("victim")));
}

TEST_F(FilesysTest, DeleteFileGivesUpAfterFiveSeconds) {
    // unlink of a directory fails for every user, root included.
    std::string stubborn = path("stubborn");
    ASSERT_EQ(mkdir(stubborn.c_str(), 0700), 0);
    // Emptied first, so the path found there afterwards comes from this call.
    kelpa_failed_file[0] = '\0';
    double start = dtime();
    EXPECT_EQ(kelpa_delete_file(stubborn), ERR_UNLINK);
    double took = dtime() - start;
    EXPECT_GE(took, 5.0);
    // The last random pause may run past the five seconds, so the upper bound leaves room for it.
    EXPECT_LT(took, 7.5);
    EXPECT_STREQ(kelpa_failed_file, stubborn.c_str());
    EXPECT_TRUE(is_dir(stubborn));
}

TEST_F(FilesysTest, CopyKeepsBytesAndPermissions) {
    std::string data;
    // 7 shares no factor with 256, so each run of 256 bytes holds every byte value once, zero and
    // line ends included; i = 37 gives 259 % 256 = 3.
    for (int i = 0; i < 200000; i++) data += static_cast<char>(i * 7 % 256);
    write_file("big", data);
    ASSERT_EQ(chmod(path("big").c_str(), 0640), 0);
    write_file("empty", "");
    ASSERT_EQ(chmod(path("empty").c_str(), 0604), 0);
    // Longer than the 200000 bytes copied over it: a destination that was not truncated would keep
    // 100000 bytes of "z" at its end.
    write_file("old", std::string(300000, 'z'));

    EXPECT_EQ(kelpa_copy(path("big"), path("old")), 0);
    EXPECT_EQ(read_file("old"), data);
    EXPECT_EQ(kelpa_copy(path("empty"), path("empty.copy")), 0);
    EXPECT_EQ(read_file("empty.copy"), "");
    struct stat sb;
    ASSERT_EQ(stat(path("old").c_str(), &sb), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so a stray one would show.
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    ASSERT_EQ(stat(path("empty.copy").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0604u);

    EXPECT_EQ(kelpa_copy(path("missing"), path("dest")), ERR_FOPEN);
    // A source that does not open must leave no empty destination behind.
    EXPECT_FALSE(kelpa_file_exists(path("dest")));
    EXPECT_EQ(kelpa_copy(path("big"), path("nodir/dest")), ERR_FOPEN);
}

// The copy (VirtualBox's logs copied into the slot) is never written through
// a link at its name, and a source that is not a regular file is refused
// without waiting on it.
TEST_F(FilesysTest, CopyNeverWritesThroughALinkNorReadsAFifo) {
    write_file("VBoxSVC.log.src", "service log\n");
    write_file("outside", "precious\n");
    ASSERT_EQ(symlink(path("outside").c_str(), path("VBoxSVC.log").c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelpa_copy(path("VBoxSVC.log.src"), path("VBoxSVC.log")), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("outside"), "precious\n");
    EXPECT_EQ(read_file("VBoxSVC.log"), "service log\n");
    struct stat sb;
    // lstat, because stat would follow a link still standing at the name and report a regular
    // file.
    ASSERT_EQ(lstat(path("VBoxSVC.log").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));

    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(kelpa_copy(path("fifo"), path("fifo.copy")), ERR_FOPEN);
    EXPECT_FALSE(kelpa_file_exists(path("fifo.copy")));
}

TEST_F(FilesysTest, MakeAbsolutePath) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    std::string out;
    // An empty name adds no trailing slash.
    make_absolute_path("", out);
    EXPECT_EQ(out, cwd);
    // Reuses out with the earlier result in it, so the path must replace the old text and not be
    // appended.
    make_absolute_path("slot/file.txt", out);
    EXPECT_EQ(out, std::string(cwd) + "/slot/file.txt");
}

// Runs FILE_LOCK::lock on filename in a child process and returns its result.
int lock_in_child(const std::string& filename) {
    // A child does not inherit record locks through fork, so it competes for the file like an
    // unrelated process.
    pid_t pid = fork();
    if (pid == 0) {
        FILE_LOCK lock;
        // An exit status carries eight bits and no sign, so the error number is negated here and
        // negated back below; this holds for codes from -255 to 0. The positive results 1000 and
        // 1001 therefore cannot be mistaken for one.
        _exit(-lock.lock(filename.c_str()));
    }
    int status = 0;
    if (!test_support::reap_within(pid, &status, 30)) return 1001;  // no result within 30 s
    return WIFEXITED(status) ? -WEXITSTATUS(status) : 1000;
}

TEST_F(FilesysTest, SlotLockExcludesOtherProcesses) {
    std::string lockfile = path("kelpa_lockfile");
    {
        FILE_LOCK lock;
        EXPECT_EQ(lock.lock(lockfile.c_str()), 0);
        EXPECT_TRUE(lock.locked);
        // Locking again through the same object succeeds, since a process does not conflict with
        // its own record lock.
        EXPECT_EQ(lock.lock(lockfile.c_str()), 0);
        EXPECT_EQ(lock_in_child(lockfile), ERR_FCNTL);
        EXPECT_EQ(lock.unlock(lockfile.c_str()), 0);
        EXPECT_FALSE(lock.locked);
        EXPECT_EQ(lock.fd, -1);
        EXPECT_FALSE(kelpa_file_exists(lockfile));
        // The child creates the file anew; its lock ends with the process but the file stays, so
        // the next block locks an existing file.
        EXPECT_EQ(lock_in_child(lockfile), 0);
    }
    {
        // Destroying the holder drops the lock and keeps the file.
        FILE_LOCK lock;
        EXPECT_EQ(lock.lock(lockfile.c_str()), 0);
        EXPECT_EQ(lock_in_child(lockfile), ERR_FCNTL);
    }
    EXPECT_TRUE(kelpa_file_exists(lockfile));
    EXPECT_EQ(lock_in_child(lockfile), 0);

    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(path("nodir/lock").c_str()), ERR_OPEN);
}

TEST_F(FilesysTest, SlotLockHeldByAnotherProcess) {
    // The child takes the lock first; this process must be refused at once.
    std::string lockfile = path("kelpa_lockfile");
    // The two pipes replace sleeps: the child reports its result on one, then keeps the lock while
    // it blocks reading the other.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE_LOCK lock;
        char c = lock.lock(lockfile.c_str()) == 0 ? 'y' : 'n';
        if (write(from_child[1], &c, 1) != 1) _exit(1);
        if (read(to_child[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(from_child[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(lockfile.c_str()), ERR_FCNTL);
    EXPECT_FALSE(lock.locked);
    // A refused lock leaves the descriptor open, and the later attempt on this same object starts
    // from that state.
    EXPECT_GE(lock.fd, 0);
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    int status;
    ASSERT_TRUE(test_support::reap_within(pid, &status, 30))
        << "the lock holder did not exit within 30 s";
    // Once the holder has ended, the same object takes the lock.
    EXPECT_EQ(lock.lock(lockfile.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
}

TEST_F(FilesysTest, SlotLockNamesItsHolder) {
    std::string lockfile = path("kelpa_lockfile");
    FILE_LOCK held;
    ASSERT_EQ(held.lock(lockfile.c_str()), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE_LOCK lock;
        int rc = lock.lock(lockfile.c_str());
        // Expectations that fail in a child do not reach the parent's test result, so both
        // conditions are folded into the exit status. The parent process is the holder to be
        // named.
        _exit(rc == ERR_FCNTL && lock.holder_pid == static_cast<int>(getppid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(test_support::reap_within(pid, &status, 30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whatever else the name holds is refused, never followed or waited on: a
// FIFO would block the open until a reader came, a link would lock (and at
// the exit delete) a file elsewhere.
TEST_F(FilesysTest, SlotLockRefusesWhatIsNotARegularFile) {
    std::string lockfile = path("kelpa_lockfile");
    std::string target = path("elsewhere");
    struct Case {
        const char* what;
        // Returns void because the ASSERT macros need that; a failed one leaves just the lambda.
        std::function<void()> make;
    } cases[] = {
        {"directory", [&] { ASSERT_EQ(mkdir(lockfile.c_str(), 0755), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(lockfile.c_str(), 0644), 0); }},
        {"link to a missing file",
         [&] { ASSERT_EQ(symlink(target.c_str(), lockfile.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        c.make();
        FILE_LOCK lock;
        EXPECT_EQ(lock.lock(lockfile.c_str()), ERR_OPEN) << c.what;
        EXPECT_FALSE(lock.locked) << c.what;
        EXPECT_EQ(lock.fd, -1) << c.what;
        EXPECT_NE(lock.problem, 0) << c.what;
        // This matters for the link: creating through it would make the target appear.
        EXPECT_FALSE(kelpa_file_exists(target)) << c.what;
        // The name must be free for the next case. is_dir does not follow links, so a link goes to
        // rm.
        std::string removed = is_dir(lockfile.c_str()) ? "rmdir " : "rm ";
        ASSERT_EQ(system((removed + "'" + lockfile + "'").c_str()), 0);
    }
}

// The holder deletes the file at its exit; another process that opened it
// just before and locks it just after must not hold a lock on a file that is
// gone while a third creates a new one.
TEST_F(FilesysTest, SlotLockIsOnTheFileTheNameHolds) {
    std::string lockfile = path("kelpa_lockfile");
    FILE_LOCK first;
    ASSERT_EQ(first.lock(lockfile.c_str()), 0);
    // Stands for the other process, which opened the file while the first holder still had it. It
    // stays open past the unlock and so refers to a file without a name.
    int old_fd = open(lockfile.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    first.unlock(lockfile.c_str());
    EXPECT_FALSE(kelpa_file_exists(lockfile));
    // A process with the old file open locks it: the lock moves to a new file.
    FILE_LOCK late;
    // The object owns the descriptor from here on.
    late.fd = old_fd;
    ASSERT_EQ(late.lock(lockfile.c_str()), 0);
    EXPECT_TRUE(kelpa_file_exists(lockfile));
    // The child opens the file by name. Were the lock still on the deleted file, the child would
    // get 0 here.
    EXPECT_EQ(lock_in_child(lockfile), ERR_FCNTL);
}

TEST_F(FilesysTest, DirScannerHidesDotEntries) {
    write_file("b", "");
    write_file("a", "");
    write_file(".hidden", "");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    DIR_SCANNER scanner(dir_);
    // A set, because directory entries come in no fixed order.
    std::set<std::string> names;
    std::string name;
    while (scanner.scan(name)) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", "sub"}));
    // Scanning past the end keeps returning false.
    EXPECT_FALSE(scanner.scan(name));

    // A directory that does not open behaves like an empty one.
    DIR_SCANNER missing(path("missing"));
    EXPECT_FALSE(missing.scan(name));
}

}  // namespace
