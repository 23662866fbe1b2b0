/*
 * Checks how trigger text, progress text and files in the shared folder are read, deleted and
 * copied. The plain tests pass strings straight to the parsers, while the fixture tests build real
 * files, links, folders and a FIFO under "shared" and go through the functions that open them.
 * Paths are relative, so the fixture's base must have set up the slot before "shared" is made.
 * Results are compared together with the state left on disk, since a refused call must also leave
 * the link's target alone.
 */
#include "driver/guest_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/slot_dir_test.h"

namespace {

// Runs each test inside its own temporary slot with a "shared" folder.
class GuestFiles : public test_support::SlotDirTest {
  protected:
    // A fatal failure in the base SetUp only returns from that function, so it is tested here
    // before mkdir could create "shared" in the wrong directory.
    void SetUp() override {
        SlotDirTest::SetUp();
        if (HasFatalFailure()) return;
        slot_ = dir_;
        ASSERT_EQ(mkdir("shared", 0755), 0);
    }
    void write(const std::string& path, const std::string& text) {
        test_support::write_file(path, text);
    }
    std::string slot_;
};

TEST(TriggerText, CompletionStatusIsZeroOrOne) {
    int value = 7;
    bool notice = false;
    std::string message = "old";
    parse_trigger_text("5\n1\nDone\n", true, value, notice, message);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "Done\n");
    parse_trigger_text("0\n0\nline one\nline two", true, value, notice, message);
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "line one\nline two");
}

TEST(TriggerText, TemporaryExitDelayAndMissingLines) {
    int value = 0;
    bool notice = true;  // keeps its value when line 2 is missing
    std::string message = "old";
    parse_trigger_text("600\n", false, value, notice, message);
    EXPECT_EQ(value, 600);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "");
    // Empty text yields no lines at all, so the 0 comes from the reset at the start of the parser
    // and replaces the 600 read before.
    parse_trigger_text("", false, value, notice, message);
    EXPECT_EQ(value, 0);
}

TEST(TriggerText, LongLinesSplitLikeALineBuffer) {
    int value = 0;
    bool notice = false;
    std::string message;
    // A first line of 1030 digits: its first 1023 characters are line 1, the
    // rest is line 2.
    std::string text(1023, '0');
    text += "1234567\nmsg\n";
    parse_trigger_text(text, true, value, notice, message);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "msg\n");
}

TEST(ProgressTail, LastNumberClamped) {
    EXPECT_EQ(parse_progress_tail("0.25\n0.5\n"), 0.5);
    EXPECT_EQ(parse_progress_tail("0.25\n1.7\n"), 1);
    EXPECT_EQ(parse_progress_tail("done\n"), 0);
    EXPECT_EQ(parse_progress_tail("-3\n"), 0);
    // sscanf accepts "nan" as a number, and every comparison with it is false, so the clamp has to
    // test for not being >= 0.
    EXPECT_EQ(parse_progress_tail("nan\n"), 0);
    EXPECT_EQ(parse_progress_tail("0.3\nfinishing\n"), 0.3);
}

TEST_F(GuestFiles, ProgressFileReadsOnlyTheLast32Bytes) {
    double fraction = -1;
    EXPECT_FALSE(read_progress_file("progress", fraction));
    // The file has 4 + 41 = 45 bytes, so reading starts at offset 13 and sees only 31 x's and a
    // newline; the 0.9 lies before that. The next file has 13 bytes and is read whole.
    write("shared/progress", "0.9\n" + std::string(40, 'x') + "\n");
    ASSERT_TRUE(read_progress_file("progress", fraction));
    EXPECT_EQ(fraction, 0);
    write("shared/progress", "0.1\n0.2\n0.75\n");
    ASSERT_TRUE(read_progress_file("progress", fraction));
    EXPECT_EQ(fraction, 0.75);
}

TEST_F(GuestFiles, SymbolicLinksAreRefused) {
    write("secret", "7\n1\nfrom outside the shared folder\n");
    // A relative link target is resolved from the folder holding the link, so "../secret" does
    // reach the existing file in the slot. The refusal therefore comes from not following links,
    // not from a missing target.
    ASSERT_EQ(symlink("../secret", "shared/finished"), 0);
    ASSERT_EQ(symlink("../secret", "shared/progress"), 0);
    ASSERT_EQ(symlink("/nonexistent", "shared/dangling"), 0);
    EXPECT_FALSE(guest_file_present("finished"));
    EXPECT_FALSE(guest_file_present("dangling"));
    EXPECT_FALSE(open_guest_file("finished").valid());
    std::string text = "x";
    EXPECT_FALSE(read_guest_file("finished", text, 1024));
    EXPECT_EQ(text, "");
    // A refused trigger is parsed as empty text, so the 9 is reset to 0 while the notice flag
    // keeps the value set here.
    int code = 9;
    bool notice = false;
    std::string message;
    read_completion_trigger("finished", code, notice, message);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "");
    double fraction = 0;
    EXPECT_FALSE(read_progress_file("progress", fraction));
}

TEST_F(GuestFiles, OnlyRegularFilesArePresent) {
    EXPECT_FALSE(guest_file_present(""));
    EXPECT_FALSE(guest_file_present("missing"));
    ASSERT_EQ(mkdir("shared/dir", 0755), 0);
    EXPECT_FALSE(guest_file_present("dir"));
    // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo("shared/fifo", 0644), 0);
    EXPECT_FALSE(guest_file_present("fifo"));
    EXPECT_FALSE(open_guest_file("fifo").valid());  // must not block
    write("shared/real", "1\n0\nbye\n");
    EXPECT_TRUE(guest_file_present("real"));
    int code = 0;
    bool notice = true;
    std::string message;
    read_completion_trigger("real", code, notice, message);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "bye\n");
}

TEST_F(GuestFiles, ReadRefusesFilesAboveTheLimit) {
    write("shared/big", std::string(5000, 'a'));
    std::string text;
    // The limit is inclusive: 5000 bytes exceed 4096 and fail, but pass with a limit of exactly
    // 5000.
    EXPECT_FALSE(read_guest_file("big", text, 4096));
    EXPECT_TRUE(read_guest_file("big", text, 5000));
    EXPECT_EQ(text.size(), 5000u);
    EXPECT_TRUE(read_guest_file_prefix("big", text, 4096));
    EXPECT_EQ(text.size(), 4096u);
}

TEST_F(GuestFiles, HugeTriggerFileKeepsItsFirstLines) {
    write("shared/finished", "1\n1\n" + std::string(3 << 20, 'x'));
    int code = 0;
    bool notice = false;
    std::string message;
    read_completion_trigger("finished", code, notice, message);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(notice);
    // The text is cut at 1 MiB, and the two lines "1\n1\n" take 4 bytes of it. The remainder is
    // split into pieces of at most 1023 characters, which join up again without loss.
    EXPECT_EQ(message.size(), (1u << 20) - 4);
    write("shared/tmpexit", "600\n0\n" + std::string(3 << 20, 'y'));
    int delay = 0;
    read_temporary_exit_trigger("tmpexit", delay, notice, message);
    EXPECT_EQ(delay, 600);
}

}  // namespace

namespace {

TEST_F(GuestFiles, NoLinkOnTheWayIsFollowed) {
    ASSERT_EQ(mkdir("outside", 0755), 0);
    write("outside/progress", "0.9\n");
    write("outside/trickle", "secret");
    ASSERT_EQ(symlink("../outside", "shared/sub"), 0);
    double fraction = 0;
    EXPECT_FALSE(read_progress_file("sub/progress", fraction));
    EXPECT_FALSE(guest_file_present("sub/trickle"));
    EXPECT_FALSE(delete_guest_file("sub/trickle"));
    // A ".." component is refused from the name alone, before any folder is opened, whereas "sub"
    // above fails when the walk meets the link.
    EXPECT_FALSE(guest_file_present("../outside/trickle"));
    EXPECT_FALSE(delete_guest_file("../outside/trickle"));
    struct stat info;
    EXPECT_EQ(stat("outside/trickle", &info), 0);

    // A real folder on the way is fine.
    ASSERT_EQ(mkdir("shared/out", 0755), 0);
    write("shared/out/progress", "0.4\n");
    ASSERT_TRUE(read_progress_file("out/progress", fraction));
    EXPECT_EQ(fraction, 0.4);
    EXPECT_TRUE(delete_guest_file("out/progress"));
    EXPECT_FALSE(guest_file_present("out/progress"));
}

TEST_F(GuestFiles, DeletingALinkLeavesItsTarget) {
    write("target", "keep");
    ASSERT_EQ(symlink("../target", "shared/link"), 0);
    EXPECT_TRUE(delete_guest_file("link"));
    struct stat info;
    // lstat looks at the link itself, so its failure proves the link is gone; stat would also fail
    // for a link left dangling.
    EXPECT_NE(lstat("shared/link", &info), 0);
    EXPECT_EQ(stat("target", &info), 0);
}

}  // namespace

namespace {

TEST_F(GuestFiles, CopyIntoTheFolderNeverWritesThroughALink) {
    write("input.dat", "input");
    EXPECT_EQ(copy_into_guest_folder("input.dat", "input.dat"), GUEST_COPY::COPIED);
    std::ifstream copied("shared/input.dat");
    std::string text((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "input");
    // An existing regular file is enough for this result; its content is not compared with the
    // source.
    EXPECT_EQ(copy_into_guest_folder("input.dat", "input.dat"), GUEST_COPY::ALREADY_THERE);

    // A dangling link planted by the guest must not create its target.
    std::string target = slot_ + "/pwned";
    ASSERT_EQ(symlink(target.c_str(), "shared/second.dat"), 0);
    EXPECT_EQ(copy_into_guest_folder("input.dat", "second.dat"), GUEST_COPY::FAILED);
    struct stat info;
    EXPECT_NE(stat(target.c_str(), &info), 0);

    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    ASSERT_EQ(symlink("../elsewhere", "shared/sub"), 0);
    EXPECT_EQ(copy_into_guest_folder("input.dat", "sub/third.dat"), GUEST_COPY::FAILED);
    EXPECT_NE(stat("elsewhere/third.dat", &info), 0);
    // The source is opened before the destination is created, so a missing source leaves no empty
    // file behind that a later call would report as already there.
    EXPECT_EQ(copy_into_guest_folder("missing.dat", "missing.dat"), GUEST_COPY::FAILED);
    EXPECT_NE(lstat("shared/missing.dat", &info), 0);
}

}  // namespace
