#include "runtime/trickle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/kelpa_api.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime_state.h"
#include "tests/support/slot_dir_test.h"

namespace {

class RuntimeTrickleTest : public test_support::SlotDirTest {
  protected:
    // A runtime of the test's own, apart from the process's.
    RUNTIME_STATE state;

    void SetUp() override {
        SlotDirTest::SetUp();
        if (HasFatalFailure()) return;
        state.have_new_trickle_up = false;
        state.have_new_upload_file = false;
        state.have_trickle_down = true;
        MUTEX_LOCK lock(state.upload_mutex);
        state.upload_file_status.clear();
    }
    static std::string read(const char* name) { return test_support::read_file(name); }
    static void write(const std::string& name, const char* text) {
        test_support::write_file(name, text);
    }
};

TEST_F(RuntimeTrickleTest, TrickleUpFile) {
    EXPECT_EQ(send_trickle_up(state, "cpu_time", ""), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>cpu_time</variety>\n");
    EXPECT_TRUE(state.have_new_trickle_up);
    unlink("trickle_up.xml");  // the client took it
    EXPECT_EQ(send_trickle_up(state, "x", "<a>1</a>"), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>x</variety>\n<a>1</a>");
    unlink("trickle_up.xml");
    // A variety cannot add elements of its own.
    EXPECT_EQ(send_trickle_up(state, "a</variety><b>&", "z"), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>a&lt;/variety>&lt;b>&amp;</variety>\nz");
}

TEST_F(RuntimeTrickleTest, TrickleNotYetTakenIsNeverReplaced) {
    ASSERT_EQ(send_trickle_up(state, "first", "1"), 0);
    state.have_new_trickle_up = false;  // announced, the client has not taken it yet
    EXPECT_EQ(send_trickle_up(state, "second", "2"), -199);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>first</variety>\n1");
    EXPECT_TRUE(state.have_new_trickle_up);  // the waiting one is announced again
    unlink("trickle_up.xml");
    EXPECT_EQ(send_trickle_up(state, "second", "2"), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>second</variety>\n2");
    // Standalone no client takes the file: each trickle replaces the last.
    state.standalone = true;
    EXPECT_EQ(send_trickle_up(state, "third", "3"), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>third</variety>\n3");
    state.standalone = false;
}

TEST_F(RuntimeTrickleTest, UnwritableSlotGivesFopenError) {
    ASSERT_EQ(chdir(old_cwd_), 0);
    ASSERT_EQ(chdir("/proc"), 0);  // no file can be created here
    EXPECT_EQ(send_trickle_up(state, "v", "b"), -108);
    EXPECT_FALSE(state.have_new_trickle_up);
    EXPECT_EQ(upload_file(state, "out.txt"), -108);
    EXPECT_FALSE(state.have_new_upload_file);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

// A disk that is full when the message is written (a file size limit of
// one byte answers the write with EFBIG, as a full disk does with ENOSPC):
// no half-written message is left for the client to take.
TEST_F(RuntimeTrickleTest, MessageNotWrittenWholeIsRemoved) {
    state.standalone = true;  // so that the waiting-file check passes
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    for (const char* body : {"", "<result>42</result>"}) {
        SCOPED_TRACE(body);
        struct rlimit tiny = saved;
        tiny.rlim_cur = 1;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
        int rc = send_trickle_up(state, "v", body);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(rc, -103);
        struct stat info {};
        EXPECT_NE(lstat("trickle_up.xml", &info), 0);
        EXPECT_FALSE(state.have_new_trickle_up);
        unlink("trickle_up.xml");
    }
    signal(SIGXFSZ, old_handler);
    state.standalone = false;
}

// A link at the name of the message (here to a file outside the slot) is
// replaced, never written through.
TEST_F(RuntimeTrickleTest, LinkAtTheMessageNameIsNotWrittenThrough) {
    write("outside.xml", "keep");
    ASSERT_EQ(symlink("outside.xml", "trickle_up.xml"), 0);
    state.standalone = true;
    EXPECT_EQ(send_trickle_up(state, "v", "b"), 0);
    state.standalone = false;
    EXPECT_EQ(read("outside.xml"), "keep");
    EXPECT_EQ(read("trickle_up.xml"), "<variety>v</variety>\nb");
    struct stat info {};
    ASSERT_EQ(lstat("trickle_up.xml", &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(RuntimeTrickleTest, UploadRequestFile) {
    EXPECT_EQ(upload_file(state, "result.txt"), 0);
    EXPECT_EQ(read("kelpa_ufr_result.txt"), "");
    EXPECT_TRUE(state.have_new_upload_file);
    EXPECT_TRUE(state.watch_trickle_down);
    // Names that would not name a file of the slot, or not fit the request name.
    const std::string bad[] = {"", "a/b", "..", std::string(246, 'n')};
    for (const std::string& name : bad) EXPECT_EQ(upload_file(state, name), -225) << name;
    EXPECT_EQ(upload_file(state, std::string(245, 'n')), 0);
}

TEST_F(RuntimeTrickleTest, AnnouncementPutsTrickleLineFirst) {
    char buf[256];
    format_trickle_announcement(buf, sizeof(buf), true, true);
    EXPECT_STREQ(buf, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    format_trickle_announcement(buf, sizeof(buf), false, true);
    EXPECT_STREQ(buf, "<have_new_upload_file/>\n");
    format_trickle_announcement(buf, sizeof(buf), false, false);
    EXPECT_STREQ(buf, "");
}

TEST_F(RuntimeTrickleTest, UploadOutcomesAreReadOnAnnouncement) {
    write("kelpa_ufs_good.txt", "<status>0</status>\n");
    write("kelpa_ufs_failed.txt", "<status>-127</status>\n");
    write("kelpa_ufs_hex", "<status>0x10</status>\n");
    write("kelpa_ufs_letters", "<status>abc</status>\n");
    write("kelpa_ufs_nostatus", "hello\n");
    write("kelpa_ufs_empty", "");
    write(".kelpa_ufs_hidden", "<status>0</status>\n");
    EXPECT_EQ(upload_status(state, "good.txt"), -161);
    apply_trickle_down_msg(state, "<have_trickle_down/>");  // no outcomes in this one
    EXPECT_EQ(upload_status(state, "good.txt"), -161);

    testing::internal::CaptureStderr();
    apply_trickle_down_msg(state, "junk<upload_file_status/>junk");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(upload_status(state, "good.txt"), 0);
    EXPECT_EQ(upload_status(state, "failed.txt"), -127);
    EXPECT_EQ(upload_status(state, "hex"), 16);
    EXPECT_EQ(upload_status(state, "letters"), -161);
    EXPECT_EQ(upload_status(state, "hidden"), -161);
    for (const char* name : {"kelpa_ufs_letters", "kelpa_ufs_nostatus", "kelpa_ufs_empty"}) {
        EXPECT_NE(err.find(std::string(" handle_upload_file_status: can't parse ") + name + "\n"),
                  std::string::npos)
            << err;
    }
    // Every announcement reads the files again; the first entry for a name wins.
    write("kelpa_ufs_good.txt", "<status>5</status>\n");
    testing::internal::CaptureStderr();
    apply_trickle_down_msg(state, "<upload_file_status/>");
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("can't parse kelpa_ufs_letters"), std::string::npos);
    EXPECT_EQ(upload_status(state, "good.txt"), 0);
}

TEST_F(RuntimeTrickleTest, TrickleDownFileIsFoundByName) {
    char name[64];
    EXPECT_FALSE(receive_trickle_down(state, name, sizeof(name)));
    EXPECT_FALSE(state.have_trickle_down);
    write("msg_trickle_down_1.xml", "<x/>");
    EXPECT_FALSE(receive_trickle_down(state, name, sizeof(name)));  // not announced yet
    apply_trickle_down_msg(state, "<have_trickle_down/>");
    ASSERT_TRUE(receive_trickle_down(state, name, sizeof(name)));
    EXPECT_STREQ(name, "msg_trickle_down_1.xml");
    char small[4];
    ASSERT_TRUE(receive_trickle_down(state, small, sizeof(small)));
    EXPECT_STREQ(small, "msg");
}

}  // namespace
