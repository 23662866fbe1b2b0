// The exit files on a full disk: written whole or not at all, and written
// after vmpilot frees the copies it can do without. The slot is a small
// tmpfs of its own, mounted by the test (which needs the right to mount).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"
#include "tests/support/files.h"

namespace {

const int kTimeout = 200;

// Mounts a tmpfs of `bytes` on the slot; empty when done, else why not.
std::string mount_small_slot(E2E_SLOT& slot, long bytes) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", slot.dir().c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return std::string("cannot mount a tmpfs on the slot: ") + strerror(errno);
    }
    std::string dir = slot.dir();
    slot.at_teardown([dir] { umount2(dir.c_str(), MNT_DETACH); });
    return "";
}

// Fills the file system of path until a write fails for want of space.
bool fill(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> chunk(65536, 'x');
    for (size_t size = chunk.size(); size > 0; size /= 2) {
        while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    bool full = errno == ENOSPC;
    close(fd);
    return full;
}

struct FULL_DISK_CASE {
    const char* name;
    const char* event;      // the client's request once the disk is full
    int status;             // vmpilot's exit status
    const char* exit_file;  // the file it must write whole
    const char* starts;     // what that file begins with
    // Whether the disk is surely still full when the exit file is written.
    // An abort's clean-up deletes the VM's disk image in the slot, which
    // frees space once the VM process has let go of it; a quit keeps the VM.
    bool still_full;
};

void PrintTo(const FULL_DISK_CASE& c, std::ostream* os) {
    *os << c.name;
}

class FullDisk : public ::testing::TestWithParam<FULL_DISK_CASE> {};

// The client asks the task to end once the disk is full: its exit file is
// still written whole (the delay or status on its own line), not left empty.
TEST_P(FullDisk, ExitFileIsWrittenWhole) {
    const FULL_DISK_CASE& c = GetParam();
    E2E_SLOT slot;
    std::string why = mount_small_slot(slot, 4 << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    slot.write_job(runnable_job());
    slot.write_guest("write shared/up 1\nsleep 600");
    std::string now = slot.root() + "/disk_full";
    slot.start(client_binary(),
               slot.client_args(client_options(kTimeout - 10, {"--on-file", now + "=" + c.event})));
    ASSERT_TRUE(slot.wait_for_file("shared/up", kTimeout)) << slot.log();
    // The loop has copied VBox.log into the slot by now.
    ASSERT_TRUE(slot.wait_for_file("VBox.log", 60)) << slot.log();
    ASSERT_TRUE(fill(slot.path("filler")));
    test_support::write_file(now, "");
    RUN_RESULT r = slot.finish(kTimeout);
    ASSERT_TRUE(r.exited) << slot.log() << slot.run_output();
    EXPECT_EQ(r.status, c.status) << slot.log();
    std::string exit_file = slot.read(c.exit_file);
    std::string starts = c.starts;
    EXPECT_EQ(exit_file.substr(0, starts.size()), starts) << exit_file;
    EXPECT_EQ(exit_file.back(), '\n');
    EXPECT_FALSE(slot.exists(std::string(c.exit_file) + ".tmp"));
    std::string log = slot.log();
    // The log shares the full disk: the VM process writes into the slot too,
    // so the space the retry freed may be taken again before the log line
    // that tells of it, which can then be cut short or missing. That the log
    // copies are gone shows the retry ran; the exit file above, that it
    // was written.
    bool freed = !slot.exists("VBox.log");
    if (c.still_full) {
        EXPECT_TRUE(freed) << log;
    }
    if (log.find(std::string("Can't write ") + c.exit_file + " (") != std::string::npos) {
        EXPECT_TRUE(freed) << log;
        EXPECT_EQ(log.find("and still can't"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exits, FullDisk,
    ::testing::Values(FULL_DISK_CASE{"Quit", "quit", 0, "kelpa_temporary_exit", "86400\n", true},
                      FULL_DISK_CASE{"Abort", "abort", 194, "kelpa_finish_called", "194\n", false}),
    [](const ::testing::TestParamInfo<FULL_DISK_CASE>& info) { return info.param.name; });

}  // namespace
