// One vmpilot per slot: a second one started in a slot where one runs ends
// at once with its own status and one log line, whatever the slot holds,
// and touches neither the VM nor the exit files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/kelpa_api.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_slot.h"
#include "tests/support/wait_for.h"

namespace {

const int kTimeout = 200;

struct SECOND_RUN {
    test_support::CHILD_END end;
    pid_t pid = -1;
};

// Runs another vmpilot in the slot, with the same environment as the first.
SECOND_RUN run_second(const E2E_SLOT& slot) {
    test_support::CHILD_SPEC spec;
    spec.argv = {vmpilot_binary()};
    spec.dir = slot.dir();
    spec.env = {"PATH=" + slot.vboxmanage_dir() + ":" + (getenv("PATH") ? getenv("PATH") : ""),
                "VBOX_USER_HOME=" + slot.vbox_home()};
    spec.output_path = slot.root() + "/second.out";
    SECOND_RUN run;
    run.pid = test_support::start_child(spec);
    if (run.pid > 0) run.end = test_support::wait_child(run.pid, 60);
    return run;
}

// The log lines written by process pid.
std::vector<std::string> lines_of(const std::string& log, pid_t pid) {
    std::vector<std::string> lines;
    std::string mark = " (" + std::to_string(pid) + ")";
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (line.find(mark) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

struct SLOT_CASE {
    const char* name;
    // What the slot holds besides the first instance's files.
    const char* directory;  // a directory of this name, or null
};

void PrintTo(const SLOT_CASE& c, std::ostream* os) {
    *os << c.name;
}

class SecondInstance : public ::testing::TestWithParam<SLOT_CASE> {};

TEST_P(SecondInstance, EndsAtOnceAndLeavesTheVmAndTheExitFilesAlone) {
    const SLOT_CASE& c = GetParam();
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("write shared/up 1\nwait shared/go\ncomplete shared/finished 0 0");
    slot.start(vmpilot_binary(), {});
    ASSERT_TRUE(slot.wait_for_file("shared/up", kTimeout)) << slot.log();
    ASSERT_EQ(slot.vm_state(), "running");
    if (c.directory) {
        ASSERT_EQ(mkdir(slot.path(c.directory).c_str(), 0755), 0);
    }

    SECOND_RUN second = run_second(slot);
    ASSERT_TRUE(second.end.exited) << "the second vmpilot did not end within 60 s\n" << slot.log();
    EXPECT_EQ(second.end.status, KELPA_EXIT_SLOT_LOCKED) << slot.log();
    std::vector<std::string> said = lines_of(slot.log(), second.pid);
    ASSERT_EQ(said.size(), 1u) << slot.log();
    EXPECT_NE(said[0].find("Can't acquire lockfile (-154) - exiting: process "), std::string::npos)
        << said[0];
    EXPECT_NE(said[0].find("another instance runs in this slot"), std::string::npos) << said[0];
    // Nothing of the second's: no exit file, the VM as it was.
    struct stat info {};
    bool exit_file = stat(slot.path("kelpa_temporary_exit").c_str(), &info) == 0;
    EXPECT_EQ(exit_file, c.directory != nullptr);
    if (exit_file) {
        EXPECT_TRUE(S_ISDIR(info.st_mode));
    }
    EXPECT_FALSE(slot.exists("kelpa_finish_called"));
    EXPECT_EQ(slot.vm_state(), "running");
    EXPECT_EQ(slot.replay_count("startvm"), 1) << slot.read("vbox_replay.txt");
    EXPECT_EQ(slot.replay_count("poweroff"), 0) << slot.read("vbox_replay.txt");
    EXPECT_TRUE(slot.exists("kelpa_lockfile"));

    // The first goes on and ends its job as if nothing had happened.
    if (c.directory) rmdir(slot.path(c.directory).c_str());
    slot.write("shared/go", "");
    RUN_RESULT first = slot.finish(kTimeout);
    ASSERT_TRUE(first.exited) << slot.log();
    EXPECT_EQ(first.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    EXPECT_FALSE(slot.exists("kelpa_temporary_exit"));
    EXPECT_FALSE(slot.exists("kelpa_lockfile"));
    EXPECT_EQ(slot.replay_count("startvm"), 1) << slot.read("vbox_replay.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Slots, SecondInstance,
    ::testing::Values(SLOT_CASE{"Plain", nullptr},
                      // The second could never write its exit file here.
                      SLOT_CASE{"DirectoryNamedTemporaryExit", "kelpa_temporary_exit"}),
    [](const ::testing::TestParamInfo<SLOT_CASE>& info) { return info.param.name; });

// No instance can hold a lock on a directory: vmpilot refuses to run
// without one, says what to remove and touches nothing else.
TEST(SlotLock, NameHeldByADirectoryStopsTheStartWithAFix) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    ASSERT_EQ(mkdir(slot.path("kelpa_lockfile").c_str(), 0755), 0);
    RUN_RESULT r = slot.run_vmpilot({}, 60);
    ASSERT_TRUE(r.exited) << slot.log();
    EXPECT_EQ(r.status, KELPA_EXIT_SLOT_LOCKED) << slot.log();
    std::string log = slot.log();
    EXPECT_NE(log.find("/kelpa_lockfile cannot be locked (Is a directory); remove whatever "
                       "holds that name (exit status 198)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("vmpilot (7.7."), std::string::npos) << log;
    EXPECT_FALSE(slot.exists("vbox_trace.txt"));
    EXPECT_FALSE(slot.exists("kelpa_temporary_exit"));
    EXPECT_FALSE(slot.exists("kelpa_finish_called"));
    EXPECT_FALSE(slot.any_vm_registered());
}

}  // namespace
