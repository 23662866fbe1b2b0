#include "lib/wrapper_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

// Runs fn with stderr redirected to a temporary file and returns what it wrote.
template <typename Fn>
std::string capture_stderr(Fn fn) {
    fflush(stderr);
    char path[] = "/tmp/wrapper_log_testXXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return text;
}

TEST(WrapperLog, WritesStampPidAndMessageOnOneLine) {
    int count = 0;
    std::string out = capture_stderr([&] { count = wrapper_log("Detected: %s %d%%", "x", 5); });
    EXPECT_EQ(count, static_cast<int>(std::string("Detected: x 5%").size()));
    std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \((\d+)\): Detected: x 5%\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST(WrapperLog, NullFormatWritesNothing) {
    int count = -1;
    std::string out = capture_stderr([&] { count = wrapper_log(nullptr); });
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, "");
}

TEST(WrapperLog, LeadingNewlineLeavesStampAloneOnFirstLine) {
    std::string out = capture_stderr([] { wrapper_log("\n%s", "    NOTE: block\n"); });
    std::regex pattern(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\): \n    NOTE: block\n\n$)");
    EXPECT_TRUE(std::regex_match(out, pattern)) << out;
}

}  // namespace
