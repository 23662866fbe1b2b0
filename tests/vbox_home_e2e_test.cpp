// Where VirtualBox keeps its home when the environment gives little: a task
// without HOME and without a project directory keeps the home it was given,
// and one with no home at all waits instead of sharing one at the root of
// the file system with every other such task.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/e2e_slot.h"
#include "tests/support/files.h"

namespace {

const int kTimeout = 120;

bool root_home_exists() {
    struct stat info {};
    return lstat("/virtualbox", &info) == 0;
}

TEST(VirtualBoxHome, WithoutHomeOrProjectTheGivenHomeIsKept) {
    bool existed = root_home_exists();
    E2E_SLOT slot;
    slot.unset_env("HOME");
    slot.write_job(runnable_job());
    slot.write_guest("sleep 1\ncomplete shared/finished 0 0");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    // The stand-in's registry lives in the home the task was given.
    EXPECT_TRUE(test_support::file_exists(slot.vbox_home() + "/VirtualBox.xml"))
        << ::testing::PrintToString(test_support::dir_entries(slot.vbox_home()));
    EXPECT_EQ(log.find("/../virtualbox"), std::string::npos) << log;
    if (!existed) {
        EXPECT_FALSE(root_home_exists());
    }
}

TEST(VirtualBoxHome, WithNoHomeAtAllTheTaskWaitsAndSaysWhy) {
    bool existed = root_home_exists();
    E2E_SLOT slot;
    slot.unset_env("HOME");
    slot.unset_env("VBOX_USER_HOME");
    slot.write_job(runnable_job());
    slot.write_guest("complete shared/finished 0 0");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(slot.read("kelpa_temporary_exit"),
              "86400\nNo home directory for VirtualBox: VBOX_USER_HOME and HOME are unset.\n");
    EXPECT_NE(log.find("ERROR: VirtualBox has no home directory: neither VBOX_USER_HOME nor HOME "
                       "is set, and the client gave no project directory to keep one beside. Set "
                       "VBOX_USER_HOME (or HOME) in the environment that starts vmpilot.\n"),
              std::string::npos)
        << log;
    // Nothing was asked of VirtualBox.
    EXPECT_FALSE(slot.exists("vbox_replay.txt"));
    EXPECT_EQ(log.find("Could not detect VM Hypervisor"), std::string::npos) << log;
    if (!existed) {
        EXPECT_FALSE(root_home_exists());
    }
}

}  // namespace
