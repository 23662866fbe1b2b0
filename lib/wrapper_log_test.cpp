/*
 * Captures standard error around log calls and compares the complete output, prefix included, with
 * a pattern.
 */
#include "lib/wrapper_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/support/capture_stderr.h"

namespace {

using test_support::capture_stderr;

TEST(WrapperLog, WritesStampPidAndMessageOnOneLine) {
    int count = 0;
    std::string out = capture_stderr([&] { count = wrapper_log("Detected: %s %d%%", "x", 5); });
    // The count covers the 14 characters of the message, without the prefix or the final newline.
    EXPECT_EQ(count, static_cast<int>(std::string("Detected: x 5%").size()));
    std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \((\d+)\): Detected: x 5%\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST(WrapperLog, NullFormatWritesNothing) {
    // Starts at -1 so that the 0 must come from the call.
    int count = -1;
    std::string out = capture_stderr([&] { count = wrapper_log(nullptr); });
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, "");
}

TEST(WrapperLog, LeadingNewlineLeavesStampAloneOnFirstLine) {
    std::string out = capture_stderr([] { wrapper_log("\n%s", "    NOTE: block\n"); });
    // The message's own final newline is kept and the logger adds another, hence two at the end.
    std::regex pattern(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\): \n    NOTE: block\n\n$)");
    EXPECT_TRUE(std::regex_match(out, pattern)) << out;
}

}  // namespace
