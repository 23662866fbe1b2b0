#include "runtime/filename.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "tests/support/slot_dir_test.h"

namespace {

using test_support::SlotDirTest;
using test_support::write_file;

class ResolveFilenameTest : public SlotDirTest {};

// The preset text exposes a call that returns 0 without writing its output.
std::string resolve(const char* name, int len = 1024) {
    char out[1024] = "unchanged";
    EXPECT_EQ(kelpa_resolve_filename(name, out, len), 0);
    std::string s;
    EXPECT_EQ(kelpa_resolve_filename_s(name, s), 0);
    // The string form has no length limit, so the two are comparable only when the buffer is not
    // deliberately short.
    if (len == 1024) {
        EXPECT_EQ(s, out) << "string and buffer forms differ";
    }
    return out;
}

TEST_F(ResolveFilenameTest, Cases) {
    write_file("linked.xml", "<soft_link>../../projects/example/job_1.xml</soft_link>\n");
    write_file("spaced.xml", "  <soft_link>  ../a &amp; b.xml  </soft_link>\nsecond line\n");
    write_file("plain.xml", "<vbox_job>\n<soft_link>not on the first line</soft_link>\n");
    write_file("empty.xml", "");
    // Points at a soft-link file, so reading through it would give the project path instead.
    ASSERT_EQ(symlink("linked.xml", "symlink.xml"), 0);

    EXPECT_EQ(resolve("missing.xml"), "missing.xml");
    EXPECT_EQ(resolve("linked.xml"), "../../projects/example/job_1.xml");
    EXPECT_EQ(resolve("spaced.xml"), "../a & b.xml");
    EXPECT_EQ(resolve("plain.xml"), "plain.xml");
    EXPECT_EQ(resolve("empty.xml"), "empty.xml");
    // A symbolic link is opened as it is, never read as a soft-link file.
    EXPECT_EQ(resolve("symlink.xml"), "symlink.xml");
}

// A soft-link file that is a FIFO with no writer is not read: the name is
// kept as it is, at once. Should the read block, a writer that opens and
// closes the FIFO ends it, so that the test fails instead of hanging.
TEST_F(ResolveFilenameTest, FifoIsNotReadAsASoftLinkFile) {
    ASSERT_EQ(mkfifo("fifo.xml", 0600), 0);
    auto resolved = std::async(std::launch::async, [] { return resolve("fifo.xml"); });
    bool blocked = resolved.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    while (resolved.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        int fd = open("fifo.xml", O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    EXPECT_FALSE(blocked) << "the read blocked on the FIFO";
    EXPECT_EQ(resolved.get(), "fifo.xml");
}

TEST_F(ResolveFilenameTest, OutputIsCutToTheBuffer) {
    write_file("linked.xml", "<soft_link>abcdefghij</soft_link>\n");
    // A length of 5 leaves four characters and the terminator.
    EXPECT_EQ(resolve("linked.xml", 5), "abcd");
    EXPECT_EQ(resolve("a_long_missing_name", 5), "a_lo");
}

TEST_F(ResolveFilenameTest, NullNameIsAnError) {
    char out[16];
    std::string s;
    EXPECT_EQ(kelpa_resolve_filename(nullptr, out, sizeof(out)), -116);
    EXPECT_EQ(kelpa_resolve_filename_s(nullptr, s), -116);
}

}  // namespace
