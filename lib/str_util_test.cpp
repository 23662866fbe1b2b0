/*
 * Checks the string helpers at their edges: cut copies, size 0, empty text, time zones and odd
 * URLs. The joining and URL tests run tables of cases through one loop, while the others use
 * direct calls. The time test changes the process-wide TZ variable and puts it back at its end, so
 * that later tests in the same process see the zone they started with.
 */
#include "lib/str_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>

namespace {

TEST(StrUtil, Strlcpy) {
    char dst[8] = "zzzzzzz";
    EXPECT_EQ(strlcpy(dst, "abcdef", 4), 6u);
    EXPECT_STREQ(dst, "abc");
    // Known content shows that size 0 writes nothing, not even a terminator, while the source
    // length still comes back.
    char untouched[4] = "xyz";
    EXPECT_EQ(strlcpy(untouched, "abcdef", 0), 6u);
    EXPECT_STREQ(untouched, "xyz");
    EXPECT_EQ(strlcpy(dst, "ab", sizeof(dst)), 2u);
    EXPECT_STREQ(dst, "ab");
    EXPECT_EQ(strlcpy(dst, "", sizeof(dst)), 0u);
    EXPECT_STREQ(dst, "");
}

TEST(StrUtil, Strlcat) {
    struct Case {
        const char* dst;
        const char* src;
        size_t size;
        const char* out;
        int result;
    } cases[] = {
        {"ab", "cdef", 5, "abcd", 6}, {"ab", "cd", 5, "abcd", 4}, {"ab", "c", 5, "abc", 3},
        {"ab", "cdef", 0, "ab", 6},   {"", "xyz", 3, "xy", 3},    {"abcd", "e", 5, "abcd", 5},
        {"abcd", "e", 3, "abcd", 5},  // size not larger than the text: unchanged
    };
    for (const auto& c : cases) {
        // Larger than the sizes in the table, so the limit under test is the size argument and not
        // the array.
        char buf[16];
        strcpy(buf, c.dst);
        EXPECT_EQ(strlcat(buf, c.src, c.size), c.result) << c.dst << "+" << c.src;
        EXPECT_STREQ(buf, c.out) << c.dst << "+" << c.src;
    }
}

TEST(StrUtil, TimeToString) {
    EXPECT_EQ(time_to_string(0), "---");
    const char* old_tz = getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned.
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so tzset follows each change.
    tzset();
    EXPECT_EQ(time_to_string(1394038931.0), "05-Mar-2014 17:02:11");
    EXPECT_EQ(time_to_string(1394038931.9), "05-Mar-2014 17:02:11");  // truncated
    // Each call's text is the caller's: an earlier one is not overwritten.
    std::string first = time_to_string(1394038931.0);
    std::string second = time_to_string(1394038932.0);
    EXPECT_EQ(first, "05-Mar-2014 17:02:11");
    EXPECT_EQ(second, "05-Mar-2014 17:02:12");
    setenv("TZ", "EST5", 1);
    tzset();
    // EST5 lies five hours behind UTC, so 17:02:11 becomes 12:02:11.
    EXPECT_EQ(time_to_string(1394038931.0), "05-Mar-2014 12:02:11");
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(StrUtil, UrlToName) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"abc://x-y/z/", "x-y_z"},
        {"a b", "a_b"},
        {"x/", "x"},
        {"/", ""},
        {"", ""},
        {"https://kelpa.example.org/proj_1.2/", "kelpa.example.org_proj_1.2"},
        {"http://h//", "h_"},  // only one trailing '_' is removed
        {"a://b://c", "b___c"},
        {"\xc3\xa9t\xc3\xa9", "__t_"},  // each byte of a multi-byte character
    };
    for (const auto& c : cases) {
        // Old content shows that the result replaces the string, also when the name is empty.
        std::string out = "old";
        url_to_name(c.url, out);
        EXPECT_EQ(out, c.name) << c.url;
        char buf[64];
        url_to_name(c.url, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.name) << c.url;
    }
    // Three characters and the terminator fit, so "abcdef" is cut to "abc".
    char small[4];
    url_to_name("http://abcdef", small, sizeof(small));
    EXPECT_STREQ(small, "abc");
}

TEST(StrUtil, ForwardCopyShiftsLeft) {
    char buf[16] = "  hello";
    // Source and destination overlap here, two bytes apart.
    forward_copy(buf, buf + 2);
    EXPECT_STREQ(buf, "hello");
}

}  // namespace
