/*
 * Exercises the checkpoint record against real files in a temporary slot directory. The tests
 * compare exact file text, read written records back with a second object, and feed hand-written
 * XML to the reader while capturing its log from stderr. Several of them rely on the temporary
 * file being called vbox_checkpoint.xml.tmp, so a change of that name in the atomic writer has to
 * be followed here.
 */
#include "job/vbox_checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/slot_dir_test.h"

namespace {

using test_support::Contains;
using test_support::file_exists;
using test_support::read_file;
using test_support::SlotDirTest;
using test_support::write_file;

// gtest builds a new fixture object for each test, so cp_ starts with zero times and ports.
class VboxCheckpointTest : public SlotDirTest {
  protected:
    int parse_text(const std::string& text) {
        write_file("vbox_checkpoint.xml", text);
        ::testing::internal::CaptureStderr();
        // The result is held in rc so that the capture is ended before any assertion runs; log_
        // then holds just what this parse printed.
        int rc = cp_.parse();
        log_ = ::testing::internal::GetCapturedStderr();
        return rc;
    }

    VBOX_CHECKPOINT cp_;
    std::string log_;
};

// The comparison covers indentation and line ends too. Port 0 still produces a descriptor file, so
// its presence alone does not mean that a port is in use.
TEST_F(VboxCheckpointTest, UpdateWritesTheExactFiles) {
    cp_.webapi_port = 8080;
    cp_.remote_desktop_port = 0;
    EXPECT_EQ(cp_.update(1234.5, 987.25), 0);
    EXPECT_EQ(read_file("vbox_checkpoint.xml"),
              "<vbox_checkpoint>\n"
              "    <elapsed_time>1234.500000</elapsed_time>\n"
              "    <cpu_time>987.250000</cpu_time>\n"
              "    <webapi_port>8080</webapi_port>\n"
              "    <remote_desktop_port>0</remote_desktop_port>\n"
              "</vbox_checkpoint>\n");
    EXPECT_EQ(read_file("vbox_webapi.xml"), "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n");
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    // The temporary file must have been renamed or removed by the time update() returns.
    EXPECT_FALSE(file_exists("vbox_checkpoint.xml.tmp"));
}

// Covers both ways a descriptor can already exist: vbox_webapi.xml is there before the first write
// and keeps 8000 instead of 9000, while the remote desktop file is created by the first write with
// 5900 and ignores 5901.
TEST_F(VboxCheckpointTest, DescriptorFilesAreWrittenOnlyOnce) {
    write_file("vbox_webapi.xml", "<webapi>\n  <host_port>8000</host_port>\n</webapi>\n");
    cp_.webapi_port = 9000;
    cp_.remote_desktop_port = 5900;
    cp_.write();
    cp_.remote_desktop_port = 5901;
    cp_.update(1, 1);
    EXPECT_EQ(read_file("vbox_webapi.xml"), "<webapi>\n  <host_port>8000</host_port>\n</webapi>\n");
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>5900</host_port>\n</remote_desktop>\n");
    // The checkpoint, unlike the descriptor, follows the port change to 5901.
    EXPECT_NE(read_file("vbox_checkpoint.xml").find("<remote_desktop_port>5901<"),
              std::string::npos);
}

// 86399.75 and 12.5 are exact in binary and fit in six decimals, so the round trip can be compared
// with plain equality. A time such as 0.1234567 would come back rounded.
TEST_F(VboxCheckpointTest, WrittenFileReadsBack) {
    cp_.webapi_port = 8080;
    cp_.remote_desktop_port = 5901;
    cp_.update(86399.75, 12.5);
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    EXPECT_EQ(read.elapsed_time, 86399.75);
    EXPECT_EQ(read.cpu_time, 12.5);
    EXPECT_EQ(read.webapi_port, 8080);
    EXPECT_EQ(read.remote_desktop_port, 5901);
}

TEST_F(VboxCheckpointTest, MissingFileLeavesTheRecordAsItWas) {
    cp_.elapsed_time = 5;
    EXPECT_EQ(cp_.parse(), -108);
    EXPECT_EQ(cp_.elapsed_time, 5);
}

// Elements may come in another order than write() uses. The stray text and the unknown snapshot
// element are logged, and the values after them are still read.
TEST_F(VboxCheckpointTest, ReaderTakesAnyOrderAndReportsStrayItems) {
    EXPECT_EQ(parse_text("<vbox_checkpoint><remote_desktop_port>5900</remote_desktop_port>"
                         "noise<snapshot>x</snapshot>\n\n  <elapsed_time>10</elapsed_time>"
                         "<cpu_time>4.5</cpu_time></vbox_checkpoint>"),
              0);
    EXPECT_EQ(cp_.elapsed_time, 10);
    EXPECT_EQ(cp_.cpu_time, 4.5);
    EXPECT_EQ(cp_.remote_desktop_port, 5900);
    EXPECT_TRUE(Contains(log_, "): VBOX_CHECKPOINT::parse(): unexpected text noise\n"));
    EXPECT_TRUE(Contains(log_, "): VBOX_CHECKPOINT::parse(): unexpected text snapshot\n"));
}

TEST_F(VboxCheckpointTest, CutFileKeepsTheValuesReadBeforeTheCut) {
    EXPECT_EQ(parse_text("<vbox_checkpoint>\n"
                         "    <elapsed_time>1234.500000</elapsed_time>\n"
                         "    <cpu_time>987.250000</cpu_time>\n"
                         "    <webapi_port>80"),
              -112);
    EXPECT_EQ(cp_.elapsed_time, 1234.5);
    EXPECT_EQ(cp_.cpu_time, 987.25);
    // The cut falls inside the number, after "80". Without its end tag the value is not stored, so
    // the port stays 0 instead of becoming a plausible but wrong 80.
    EXPECT_EQ(cp_.webapi_port, 0);
}

// A wrong root fails before the loop starts, so the elapsed time of 5 never reaches the record.
TEST_F(VboxCheckpointTest, WrongRootIsRejected) {
    EXPECT_EQ(parse_text("<checkpoint><elapsed_time>5</elapsed_time></checkpoint>"), -112);
    EXPECT_EQ(cp_.elapsed_time, 0);
}

// When the new checkpoint cannot be written, the previous one must survive
// intact: it is the only record of the job's elapsed time.
TEST_F(VboxCheckpointTest, FailedWriteKeepsThePreviousCheckpoint) {
    cp_.update(100, 50);
    std::string before = read_file("vbox_checkpoint.xml");
    // A directory in the way of the temporary file makes the write fail.
    ASSERT_EQ(mkdir("vbox_checkpoint.xml.tmp", 0755), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_NE(cp_.update(200, 60), 0);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(log, "VBOX_CHECKPOINT::write(): can't write vbox_checkpoint.xml"));
    // Comparing the whole text catches a partial overwrite as well as a replaced file. The
    // in-memory record does hold 200 and 60 by now, which is why a separate object reads the file
    // back.
    EXPECT_EQ(read_file("vbox_checkpoint.xml"), before);
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    EXPECT_EQ(read.elapsed_time, 100);
}

// The leftover half-written temporary file imitates a crash in an earlier write. It must neither
// block the next update nor leak into the new checkpoint.
TEST_F(VboxCheckpointTest, StaleTemporaryFileIsReplaced) {
    write_file("vbox_checkpoint.xml.tmp", "<vbox_checkpoint>\n    <elapsed_ti");
    EXPECT_EQ(cp_.update(7, 3), 0);
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    EXPECT_EQ(read.elapsed_time, 7);
    EXPECT_FALSE(file_exists("vbox_checkpoint.xml.tmp"));
}

// The temporary name is a symbolic link to another file here. Opening it for writing in the
// ordinary way would follow the link and overwrite outside.txt, so its unchanged text shows that
// the link was not followed.
TEST_F(VboxCheckpointTest, LinkAtTheTemporaryNameIsNotWrittenThrough) {
    write_file("outside.txt", "keep\n");
    ASSERT_EQ(symlink("outside.txt", "vbox_checkpoint.xml.tmp"), 0);
    EXPECT_EQ(cp_.update(9, 8), 0);
    EXPECT_EQ(read_file("outside.txt"), "keep\n");
    EXPECT_TRUE(Contains(read_file("vbox_checkpoint.xml"), "<elapsed_time>9.000000<"));
}

}  // namespace
