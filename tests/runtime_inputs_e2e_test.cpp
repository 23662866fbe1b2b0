// The runtime's inputs in the slot that are not regular files: the timer
// thread opens each without waiting and passes over what is not a regular
// file with a warning naming it, so the client is still heard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 200;

// A FIFO among the upload status files would block the timer thread in its
// open when the client announces upload outcomes; the client's quit, sent
// right after, would then go unheard.
TEST(RuntimeInputs, FifoAmongUploadStatusFilesDoesNotBlockTheClientsQuit) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<intermediate_upload_file>result.dat</intermediate_upload_file>"));
    slot.write_guest("upload shared/result.dat 100\nsleep 600");
    ASSERT_EQ(symlink("shared/result.dat", slot.path("result.dat").c_str()), 0);
    ASSERT_EQ(mkfifo(slot.path("kelpa_ufs_stray").c_str(), 0644), 0);
    // The client writes the real outcome, announces it, then quits.
    RUN_RESULT r =
        slot.run_client(slot.client_args(client_options(
                            150, {"--on-file", slot.path("kelpa_ufs_result.dat") + "=quit"})),
                        kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log << slot.run_output();
    EXPECT_EQ(r.status, 0) << log << slot.run_output();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\n") << log;
    EXPECT_NE(
        log.find(" WARNING: Ignoring upload status file kelpa_ufs_stray: not a regular file\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Intermediate file uploaded. (result.dat)"), std::string::npos) << log;
    struct stat info {};
    ASSERT_EQ(lstat(slot.path("kelpa_ufs_stray").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
