/*
 * Tests the checkpoint record against real files in the test's directory: the exact text written,
 * what reads back, and what survives damage or a failed write. Most reading tests go through
 * parse_text(), which puts the given text in the checkpoint file, parses it into the shared record
 * cp_ and leaves the captured log in log_. Since parse() does not clear the record, a test that
 * parses twice has to reset cp_ in between. The last tests put a directory, a stale file or a link
 * at the temporary name to check how the file is replaced.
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

class VboxCheckpointTest : public SlotDirTest {
  protected:
    // Returns the code of parse(). The log can be captured because it goes to stderr; log_ holds
    // the output of the latest call only.
    int parse_text(const std::string& text) {
        write_file("vbox_checkpoint.xml", text);
        ::testing::internal::CaptureStderr();
        int rc = cp_.parse();
        log_ = ::testing::internal::GetCapturedStderr();
        return rc;
    }

    VBOX_CHECKPOINT cp_;
    std::string log_;
};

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
    // Port 0, which means none, still gets a descriptor file, so both files exist after the first
    // write.
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    // The temporary file must be gone once it has taken the checkpoint's name.
    EXPECT_FALSE(file_exists("vbox_checkpoint.xml.tmp"));
}

TEST_F(VboxCheckpointTest, DescriptorFilesAreWrittenOnlyOnce) {
    // This file exists before the first write, so its 8000 must outlast the record's 9000.
    write_file("vbox_webapi.xml", "<webapi>\n  <host_port>8000</host_port>\n</webapi>\n");
    cp_.webapi_port = 9000;
    cp_.remote_desktop_port = 5900;
    cp_.write();
    // The first write() created the desktop descriptor with 5900. The second write has 5901, which
    // may reach the checkpoint file but not the descriptor.
    cp_.remote_desktop_port = 5901;
    cp_.update(1, 1);
    EXPECT_EQ(read_file("vbox_webapi.xml"), "<webapi>\n  <host_port>8000</host_port>\n</webapi>\n");
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>5900</host_port>\n</remote_desktop>\n");
    EXPECT_NE(read_file("vbox_checkpoint.xml").find("<remote_desktop_port>5901<"),
              std::string::npos);
}

TEST_F(VboxCheckpointTest, WrittenFileReadsBack) {
    cp_.webapi_port = 8080;
    cp_.remote_desktop_port = 5901;
    // Both times are exact in binary and within the six decimals that %f prints, so the
    // comparisons below can ask for equality.
    cp_.update(86399.75, 12.5);
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    EXPECT_EQ(read.elapsed_time, 86399.75);
    EXPECT_EQ(read.cpu_time, 12.5);
    EXPECT_EQ(read.webapi_port, 8080);
    EXPECT_EQ(read.remote_desktop_port, 5901);
}

TEST_F(VboxCheckpointTest, MissingFileLeavesTheRecordAsItWas) {
    // A value other than the default shows that parse() neither clears nor overwrites the record
    // when there is no file.
    cp_.elapsed_time = 5;
    EXPECT_EQ(cp_.parse(), -108);
    EXPECT_EQ(cp_.elapsed_time, 5);
}

// Stray text and unknown elements are logged but do not make the file damaged, and the absent
// webapi_port is no error either.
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
    // The port is cut after "80", which could be the start of 8080. Without its end tag the value
    // is not stored, so the port stays 0 while the two complete times are kept.
    EXPECT_EQ(parse_text("<vbox_checkpoint>\n"
                         "    <elapsed_time>1234.500000</elapsed_time>\n"
                         "    <cpu_time>987.250000</cpu_time>\n"
                         "    <webapi_port>80"),
              -112);
    EXPECT_EQ(cp_.elapsed_time, 1234.5);
    EXPECT_EQ(cp_.cpu_time, 987.25);
    EXPECT_EQ(cp_.webapi_port, 0);
}

// Every number is checked: a damaged file reads as -112 with each bad value
// named in the log and not stored; the valid values read stay. Nothing but a
// complete file of valid numbers reads as 0.
TEST_F(VboxCheckpointTest, DamagedFilesAndBadNumbers) {
    // Takes the values as text, so that a case can put something that is not a number in any of
    // the four places.
    auto file = [](const std::string& elapsed, const std::string& cpu, const std::string& web,
                   const std::string& desktop) {
        return "<vbox_checkpoint>\n    <elapsed_time>" + elapsed +
               "</elapsed_time>\n    <cpu_time>" + cpu + "</cpu_time>\n    <webapi_port>" + web +
               "</webapi_port>\n    <remote_desktop_port>" + desktop +
               "</remote_desktop_port>\n</vbox_checkpoint>\n";
    };
    const char* const kSeconds = "is not a number of seconds from 0 to 2147483647";
    const char* const kPort = "is not a port number from 0 to 65535";
    // Each case gives the file, the code, the record afterwards and the log line. The cut at 60
    // characters falls just before <cpu_time>: 18 for the root line, 18 up to the value, 4 for
    // "12.5", 15 for the end tag, then a newline and 4 spaces. So 12.5 is stored and the rest
    // stays 0. "1e300" is a finite double stopped by the limit, while "1e999" already overflows in
    // strtod().
    struct Case {
        const char* what;
        std::string text;
        int rc;
        double elapsed, cpu;
        int web, desktop;
        std::string logged;  // a line the log holds, or ""
    } cases[] = {
        {"valid", file("12.5", "3", "8080", "5900"), 0, 12.5, 3, 8080, 5900, ""},
        {"limits", file("2147483647", "0", "65535", "0"), 0, 2147483647, 0, 65535, 0, ""},
        {"empty", "", -112, 0, 0, 0, 0, ""},
        {"white space only", "\n  \n", -112, 0, 0, 0, 0, ""},
        {"cut off after a value", file("12.5", "3", "8080", "5900").substr(0, 60), -112, 12.5, 0, 0,
         0, ""},
        {"NaN elapsed", file("nan", "3", "8080", "0"), -112, 0, 3, 8080, 0,
         std::string("elapsed_time 'nan' ") + kSeconds},
        {"NaN CPU", file("12", "NAN", "0", "0"), -112, 12, 0, 0, 0,
         std::string("cpu_time 'NAN' ") + kSeconds},
        {"infinite", file("inf", "1", "0", "0"), -112, 0, 1, 0, 0,
         std::string("elapsed_time 'inf' ") + kSeconds},
        {"negative", file("-1e9", "1", "0", "0"), -112, 0, 1, 0, 0,
         std::string("elapsed_time '-1e9' ") + kSeconds},
        {"huge", file("1e300", "1", "0", "0"), -112, 0, 1, 0, 0,
         std::string("elapsed_time '1e300' ") + kSeconds},
        {"overflow", file("1e999", "1", "0", "0"), -112, 0, 1, 0, 0,
         std::string("elapsed_time '1e999' ") + kSeconds},
        {"just over the limit", file("2147483648", "1", "0", "0"), -112, 0, 1, 0, 0,
         std::string("elapsed_time '2147483648' ") + kSeconds},
        {"not a number", file("12 s", "1", "0", "0"), -112, 0, 1, 0, 0,
         std::string("elapsed_time '12 s' ") + kSeconds},
        {"empty value", file("", "1", "0", "0"), -112, 0, 1, 0, 0,
         std::string("elapsed_time '' ") + kSeconds},
        {"negative port", file("5", "1", "-1", "0"), -112, 5, 1, 0, 0,
         std::string("webapi_port '-1' ") + kPort},
        {"port over 65535", file("5", "1", "0", "65536"), -112, 5, 1, 0, 0,
         std::string("remote_desktop_port '65536' ") + kPort},
        {"port past the int range", file("5", "1", "99999999999", "0"), -112, 5, 1, 0, 0,
         std::string("webapi_port '99999999999' ") + kPort},
        {"fractional port", file("5", "1", "80.5", "0"), -112, 5, 1, 0, 0,
         std::string("webapi_port '80.5' ") + kPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, values of the previous case would stay in the members that this case
        // expects to be 0.
        cp_.clear();
        EXPECT_EQ(parse_text(c.text), c.rc);
        EXPECT_EQ(cp_.elapsed_time, c.elapsed);
        EXPECT_EQ(cp_.cpu_time, c.cpu);
        EXPECT_EQ(cp_.webapi_port, c.web);
        EXPECT_EQ(cp_.remote_desktop_port, c.desktop);
        if (!c.logged.empty()) {
            // The text before and after pins the message from its start to the end of the line.
            // Cases with an empty expectation do not check the log at all.
            EXPECT_TRUE(Contains(log_, "): VBOX_CHECKPOINT::parse(): " + c.logged + "\n")) << log_;
        }
    }
}

// Only a regular file is read: a FIFO must not block the start-up, and it and
// a directory read as damaged, while a missing file is a fresh slot.
TEST_F(VboxCheckpointTest, FileThatIsNotRegularIsDamagedWithoutBlocking) {
    // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang the test
    // here instead of failing it.
    ASSERT_EQ(mkfifo("vbox_checkpoint.xml", 0600), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cp_.parse(), -112);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(log,
                         "VBOX_CHECKPOINT::parse(): can't read vbox_checkpoint.xml as a regular "
                         "file: not a regular file\n"))
        << log;
    ASSERT_EQ(unlink("vbox_checkpoint.xml"), 0);
    // A directory is the other shape worth trying: on Linux fopen() can open one for reading, and
    // only the reads fail.
    ASSERT_EQ(mkdir("vbox_checkpoint.xml", 0755), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cp_.parse(), -112);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rmdir("vbox_checkpoint.xml"), 0);
    // With the name free again, the same record reports a missing file, not a damaged one.
    EXPECT_EQ(cp_.parse(), -108);
}

// Nesting beyond the reader's bound makes the file damaged, with its line
// in the log, and keeps what was read before it; a byte-order mark before
// the root is read as XML allows.
TEST_F(VboxCheckpointTest, DeepNestingIsDamagedAndAMarkIsRead) {
    std::string deep = "<vbox_checkpoint>\n<elapsed_time>30</elapsed_time>\n";
    for (int i = 0; i < 20000; i++) deep += "<a>";
    EXPECT_EQ(parse_text(deep), -112);
    EXPECT_EQ(cp_.elapsed_time, 30);
    EXPECT_TRUE(Contains(log_, "): VBOX_CHECKPOINT::parse(): vbox_checkpoint.xml:3: elements "
                               "nested more than 64 deep; the rest of the file is not read\n"))
        << log_;

    VBOX_CHECKPOINT fresh;
    // Drops the 30 read above, so that the values checked next can only come from the second file.
    cp_ = fresh;
    // The escape \xBF ends at "<" because that is no hexadecimal digit; a letter from a to f there
    // would be taken into it.
    EXPECT_EQ(parse_text("\xEF\xBB\xBF<vbox_checkpoint>\n    <elapsed_time>12.5</elapsed_time>\n"
                         "    <cpu_time>3</cpu_time>\n</vbox_checkpoint>\n"),
              0)
        << log_;
    EXPECT_EQ(cp_.elapsed_time, 12.5);
    EXPECT_EQ(cp_.cpu_time, 3);
}

TEST_F(VboxCheckpointTest, WrongRootIsRejected) {
    // The root is checked before any child is read, so the valid 5 inside is not stored.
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
    // cp_ itself now holds 200 and 60, because update() sets the members before it writes. Only
    // the file shows what a restart would find.
    EXPECT_NE(cp_.update(200, 60), 0);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(log, "VBOX_CHECKPOINT::write(): can't write vbox_checkpoint.xml"));
    EXPECT_EQ(read_file("vbox_checkpoint.xml"), before);
    // A separate record is needed to see the file's 100, as cp_ no longer has it.
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    EXPECT_EQ(read.elapsed_time, 100);
}

TEST_F(VboxCheckpointTest, StaleTemporaryFileIsReplaced) {
    // Such a half-written file is what a crash in the middle of a write leaves behind. It must
    // neither block the next write nor leak into the result.
    write_file("vbox_checkpoint.xml.tmp", "<vbox_checkpoint>\n    <elapsed_ti");
    EXPECT_EQ(cp_.update(7, 3), 0);
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    EXPECT_EQ(read.elapsed_time, 7);
    EXPECT_FALSE(file_exists("vbox_checkpoint.xml.tmp"));
}

TEST_F(VboxCheckpointTest, LinkAtTheTemporaryNameIsNotWrittenThrough) {
    write_file("outside.txt", "keep\n");
    // Opening this name for writing in the ordinary way would follow the link and empty
    // outside.txt.
    ASSERT_EQ(symlink("outside.txt", "vbox_checkpoint.xml.tmp"), 0);
    EXPECT_EQ(cp_.update(9, 8), 0);
    EXPECT_EQ(read_file("outside.txt"), "keep\n");
    // The checkpoint still has to arrive: the link is replaced, not taken as a reason to fail.
    EXPECT_TRUE(Contains(read_file("vbox_checkpoint.xml"), "<elapsed_time>9.000000<"));
}

}  // namespace
