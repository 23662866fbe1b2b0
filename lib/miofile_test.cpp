/*
 * Covers the handle's reading side and then its writing side, once for each kind of attachment and
 * once with nothing attached. Streams come from tmpfile(), so a test writes, rewinds and reads
 * through the same FILE.
 */
#include "lib/miofile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/mfile.h"

namespace {

TEST(MiofileRead, TextGetcUngetc) {
    const char* text = "a\xff";
    MIOFILE m;
    m.init_buf_read(text);
    EXPECT_EQ(m._getc(), 'a');
    EXPECT_EQ(m._getc(), 0xff);  // a high byte is a character, not EOF
    EXPECT_EQ(m._getc(), EOF);
    EXPECT_EQ(m._getc(), EOF);  // the NUL does not advance
    EXPECT_EQ(m.rbuf, text + 2);
    // The cursor rests on the NUL, so stepping back one place makes 0xff the next character again.
    EXPECT_EQ(m._ungetc(0xff), 0xff);
    EXPECT_EQ(m._getc(), 0xff);
    EXPECT_EQ(m._ungetc(EOF), EOF);  // pushing back EOF leaves the cursor alone
    EXPECT_EQ(m.rbuf, text + 2);
}

TEST(MiofileRead, UnattachedHandleReadsNothing) {
    MIOFILE m;
    char buf[8];
    EXPECT_EQ(m._getc(), EOF);
    EXPECT_EQ(m.fgets(buf, sizeof(buf)), nullptr);
}

TEST(MiofileRead, TextFgets) {
    const char* text = "one\n0123456789\nlast";
    MIOFILE m;
    m.init_buf_read(text);
    // Six bytes hold five characters and the NUL: "one" with its newline fits, while the ten
    // digits are cut to "01234".
    char buf[6];
    EXPECT_STREQ(m.fgets(buf, sizeof(buf)), "one\n");
    // Cut to len - 1 characters, but the cursor moves past the whole line.
    EXPECT_STREQ(m.fgets(buf, sizeof(buf)), "01234");
    EXPECT_EQ(m._getc(), 'l');
    // Restores the cursor to the start of "last" for the next check.
    m._ungetc('l');
    // A last line without a newline is never returned.
    EXPECT_EQ(m.fgets(buf, sizeof(buf)), nullptr);
}

TEST(MiofileRead, Stream) {
    FILE* f = tmpfile();
    fputs("ab\ncd\n", f);
    rewind(f);
    MIOFILE m;
    m.init_file(f);
    EXPECT_EQ(m._getc(), 'a');
    EXPECT_EQ(m._ungetc('a'), 'a');
    char buf[16];
    EXPECT_STREQ(m.fgets(buf, sizeof(buf)), "ab\n");
    EXPECT_STREQ(m.fgets(buf, sizeof(buf)), "cd\n");
    EXPECT_EQ(m.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_EQ(m._getc(), EOF);
    fclose(f);
}

TEST(MiofileWrite, FixedBufferIsCutAndStaysTerminated) {
    char buf[10];
    // Filling with a non-NUL byte ensures that a terminator found later was written by the code
    // under test.
    memset(buf, 'Z', sizeof(buf));
    MIOFILE m;
    m.init_buf_write(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    // The result is the uncut length 12, although only 9 characters fit beside the NUL.
    EXPECT_EQ(m.printf("%s", "abcdefghijkl"), 12);
    EXPECT_STREQ(buf, "abcdefghi");
    // The text already ends at index 9, so one byte is left and it takes the NUL; nothing is
    // added.
    m.printf("%s", "more");
    EXPECT_STREQ(buf, "abcdefghi");

    char two[32];
    MIOFILE w;
    w.init_buf_write(two, sizeof(two));
    w.printf("<a>%d</a>", 1);
    // The first call left 8 characters, so this output starts at index 8.
    w.printf("<b>%s</b>", "x");
    EXPECT_STREQ(two, "<a>1</a><b>x</b>");
}

TEST(MiofileWrite, MfileAndStreamSinks) {
    MFILE mf;
    MIOFILE m;
    m.init_mfile(&mf);
    EXPECT_EQ(m.printf("<n>%d</n>\n", 42), 10);
    EXPECT_EQ(std::string(mf.buf, mf.len), "<n>42</n>\n");

    FILE* f = tmpfile();
    MIOFILE s;
    s.init_file(f);
    EXPECT_EQ(s.printf("x=%s", "y"), 3);
    // Moves from writing to reading, which stdio allows on one stream only after a flush or a
    // repositioning.
    rewind(f);
    char buf[8];
    ASSERT_TRUE(fgets(buf, sizeof(buf), f));
    EXPECT_STREQ(buf, "x=y");
    fclose(f);

    // With mf, f and wbuf all null, printf() falls through to its last branch.
    MIOFILE none;
    EXPECT_EQ(none.printf("nothing attached"), -1);
}

}  // namespace
