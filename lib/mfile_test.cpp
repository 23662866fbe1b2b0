/*
 * Exercises MFILE on real files in a temporary directory, comparing return values, len and the
 * bytes read back. The cases cover mixed appends, the printf length limit, failed writes, lost
 * appends and use after close, with the error codes written as plain numbers.
 */
#include "lib/mfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/slot_dir_test.h"

namespace {

class MfileTest : public test_support::TempDirTest {
  protected:
    static std::string slurp(const std::string& p) { return test_support::read_file(p); }
};

TEST_F(MfileTest, AppendsAndFlushes) {
    MFILE mf;
    EXPECT_EQ(mf.len, 0);
    ASSERT_EQ(mf.open(path("out.xml").c_str(), "w"), 0);
    // Nine characters with the newline; the 4, 1, 3 and 6 bytes of the next calls bring len to 23.
    EXPECT_EQ(mf.printf("<a>%d</a>\n", 7), 9);
    EXPECT_EQ(mf.puts("text"), 4);
    EXPECT_EQ(mf._putchar('!'), '!');
    EXPECT_EQ(mf.write("xyz", 1, 3), 3);
    // The result is the item count, 3, although 6 bytes were added.
    EXPECT_EQ(mf.write("abcdef", 2, 3), 3);
    EXPECT_EQ(mf.len, 23);
    EXPECT_EQ(mf.buf[mf.len], '\0');
    // Grows past the initial buffer one append at a time.
    std::string big(70000, 'b');
    EXPECT_EQ(mf.puts(big.c_str()), 70000);
    EXPECT_EQ(mf.flush(), 0);
    EXPECT_EQ(mf.len, 0);
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(mf.buf, nullptr);
    EXPECT_EQ(mf.f, nullptr);
    EXPECT_EQ(slurp(path("out.xml")), "<a>7</a>\ntext!xyzabcdef" + big);
}

TEST_F(MfileTest, PrintfBoundaryAt100000) {
    MFILE mf;
    mf.puts("keep");
    // 99999 characters and the terminator fill the 100000-byte scratch buffer exactly; one
    // character more is refused.
    std::string s99999(99999, 'x');
    EXPECT_EQ(mf.printf("%s", s99999.c_str()), 99999);
    EXPECT_EQ(mf.len, 4 + 99999);

    std::string s100000(100000, 'y');
    testing::internal::CaptureStderr();
    EXPECT_EQ(mf.printf("%s", s100000.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The message shows the format string itself, hence a literal %s and not the 100000
    // characters.
    EXPECT_EQ(err,
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_EQ(mf.len, 4 + 99999);
    EXPECT_EQ(std::string(mf.buf, 4), "keep");
}

TEST_F(MfileTest, FlushEmptiesEvenWhenTheWriteFails) {
    std::string p = path("ro.txt");
    { std::ofstream(p) << "old"; }
    MFILE mf;
    ASSERT_EQ(mf.open(p.c_str(), "r"), 0);  // a stream that cannot be written
    mf.puts("pending");
    // fwrite fails on a stream opened for reading, yet the pending text is dropped, so close has
    // nothing left to write.
    EXPECT_EQ(mf.flush(), -105);
    EXPECT_EQ(mf.len, 0);
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(slurp(p), "old");
}

TEST_F(MfileTest, AnAppendThatCannotBeAllocatedIsReportedAndTheProcessGoesOn) {
    // A size whose product with nitems overflows cannot be allocated: the
    // append fails the way an exhausted heap makes it fail.
    std::string p = path("lost.txt");
    MFILE mf;
    ASSERT_EQ(mf.open(p.c_str(), "w"), 0);
    mf.puts("head");
    testing::internal::CaptureStderr();
    // SIZE_MAX times 2 wraps to SIZE_MAX - 1, and half of that is not SIZE_MAX, so write stops
    // before it touches the short source.
    EXPECT_EQ(mf.write("x", static_cast<size_t>(-1), 2), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("MFILE::write()"), std::string::npos);
    EXPECT_EQ(mf.len, 4);
    // The loss also discards "head", although that append succeeded.
    EXPECT_EQ(mf.flush(), -101);
    EXPECT_EQ(mf.len, 0);
    // The loss is reported once; what follows is written as usual.
    mf.puts("tail");
    EXPECT_EQ(mf.flush(), 0);
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(slurp(p), "tail");
}

TEST_F(MfileTest, FlushWithoutStreamReportsTheLoss) {
    MFILE mf;
    mf.puts("pending");
    EXPECT_EQ(mf.flush(), -105);
    EXPECT_EQ(mf.len, 0);
}

TEST_F(MfileTest, OpenFailureAndReopenAfterClose) {
    MFILE mf;
    // A failed open leaves f null and the object ready for another attempt.
    EXPECT_EQ(mf.open(path("missing/dir/x").c_str(), "w"), -108);
    ASSERT_EQ(mf.open(path("a").c_str(), "w"), 0);
    mf.puts("first");
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(mf.close(), 0);  // closing twice is harmless
    ASSERT_EQ(mf.open(path("b").c_str(), "w"), 0);
    // close freed the first buffer, so this one was allocated by open.
    ASSERT_NE(mf.buf, nullptr);
    EXPECT_EQ(mf.len, 0);
    EXPECT_STREQ(mf.buf, "");
    mf.puts("second");
    mf.close();
    EXPECT_EQ(slurp(path("a")), "first");
    EXPECT_EQ(slurp(path("b")), "second");
}

TEST_F(MfileTest, AppendAfterCloseTakesAFreshBuffer) {
    MFILE mf;
    mf.close();
    // grow allocates a buffer for this first append after close; the next append extends the same
    // text.
    EXPECT_EQ(mf.puts("x"), 1);
    EXPECT_EQ(mf._putchar('y'), 'y');
    EXPECT_EQ(std::string(mf.buf, mf.len), "xy");
}

}  // namespace
