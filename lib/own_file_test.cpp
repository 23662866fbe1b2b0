#include "lib/own_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/slot_dir_test.h"

namespace {

using test_support::read_file;
using test_support::SlotDirTest;
using test_support::write_file;

class OwnFileTest : public SlotDirTest {
  protected:
    // Writes text through fopen_own_file with mode.
    bool put(const char* path, const char* mode, const std::string& text) {
        FILE* f = fopen_own_file(path, mode);
        if (!f) return false;
        fputs(text.c_str(), f);
        return fclose(f) == 0;
    }
    bool is_link(const char* path) {
        struct stat sb {};
        return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
    }
};

// A link at the name, dangling or not, to a file beside it or elsewhere: the
// link is replaced by vmpilot's own file and the file it led to keeps its
// contents, for a truncating and an appending write alike.
TEST_F(OwnFileTest, SymbolicLinkIsReplacedAndItsTargetUntouched) {
    for (const char* mode : {"w", "a", "wb", "ab"}) {
        SCOPED_TRACE(mode);
        write_file("outside.txt", "precious\n");
        unlink("vbox_trace.txt");
        ASSERT_EQ(symlink("outside.txt", "vbox_trace.txt"), 0);
        ASSERT_TRUE(put("vbox_trace.txt", mode, "trace\n"));
        EXPECT_EQ(read_file("outside.txt"), "precious\n");
        EXPECT_FALSE(is_link("vbox_trace.txt"));
        EXPECT_EQ(read_file("vbox_trace.txt"), "trace\n");
    }
    unlink("vbox_trace.txt");
    ASSERT_EQ(symlink("missing/dir/file", "vbox_trace.txt"), 0);
    ASSERT_TRUE(put("vbox_trace.txt", "a", "x\n"));
    EXPECT_EQ(read_file("vbox_trace.txt"), "x\n");
}

// A hard link shares the file with another name: truncating or appending
// would change that name's contents, so the entry is replaced instead.
TEST_F(OwnFileTest, HardLinkIsReplacedAndTheOtherNameUntouched) {
    write_file("other", "other's data\n");
    ASSERT_EQ(link("other", "VBox.log"), 0);
    ASSERT_TRUE(put("VBox.log", "w", "copy\n"));
    EXPECT_EQ(read_file("other"), "other's data\n");
    EXPECT_EQ(read_file("VBox.log"), "copy\n");
}

// A FIFO in the way neither blocks the open nor receives the text; with a
// reader waiting on it, no more than without one.
TEST_F(OwnFileTest, FifoIsReplacedWithoutBlocking) {
    ASSERT_EQ(mkfifo("vbox_replay.txt", 0600), 0);
    ASSERT_TRUE(put("vbox_replay.txt", "a", "line\n"));
    EXPECT_EQ(read_file("vbox_replay.txt"), "line\n");

    ASSERT_EQ(unlink("vbox_replay.txt"), 0);
    ASSERT_EQ(mkfifo("vbox_replay.txt", 0600), 0);
    int reader = open("vbox_replay.txt", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(put("vbox_replay.txt", "w", "line\n"));
    char buf[16];
    EXPECT_LE(read(reader, buf, sizeof(buf)), 0);
    close(reader);
    EXPECT_EQ(read_file("vbox_replay.txt"), "line\n");
}

// The own file itself is written as usual: appended to, or truncated.
TEST_F(OwnFileTest, OwnFileIsAppendedOrTruncated) {
    ASSERT_TRUE(put("output", "a", "one\n"));
    ASSERT_TRUE(put("output", "a", "two\n"));
    EXPECT_EQ(read_file("output"), "one\ntwo\n");
    ASSERT_TRUE(put("output", "w", "three\n"));
    EXPECT_EQ(read_file("output"), "three\n");
}

// What cannot be replaced is refused: a directory, and anything in the way
// when the caller does not create the file (it expects its own contents).
TEST_F(OwnFileTest, DirectoryAndOpenWithoutCreateAreRefused) {
    ASSERT_EQ(mkdir("graphics_status.xml", 0700), 0);
    EXPECT_EQ(fopen_own_file("graphics_status.xml", "w"), nullptr);
    struct stat sb {};
    EXPECT_EQ(stat("graphics_status.xml", &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));

    write_file("outside.img", "image");
    ASSERT_EQ(symlink("outside.img", "floppy.img"), 0);
    IN_THE_WAY found = IN_THE_WAY::NOTHING;
    EXPECT_EQ(open_own_file("floppy.img", O_RDWR, 0666, &found), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(is_link("floppy.img"));
    EXPECT_EQ(read_file("outside.img"), "image");

    int fd = open_own_file("floppy.img", O_RDWR | O_CREAT | O_TRUNC, 0666, &found);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(found, IN_THE_WAY::SYMBOLIC_LINK);
    EXPECT_EQ(read_file("outside.img"), "image");
    EXPECT_EQ(open_own_file("missing.img", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Without a report asked for, the replacement is logged once per name.
TEST_F(OwnFileTest, ReplacementIsLoggedOnce) {
    write_file("outside.txt", "x");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2; i++) {
        unlink("kelpa_own_once.txt");
        ASSERT_EQ(symlink("outside.txt", "kelpa_own_once.txt"), 0);
        ASSERT_TRUE(put("kelpa_own_once.txt", "w", "y"));
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(test_support::count_of(
                  log,
                  "WARNING: 'kelpa_own_once.txt' in the slot was a symbolic link; vmpilot "
                  "replaced it with a file of its own and left what it led to untouched.\n"),
              1)
        << log;
}

}  // namespace
