// Test fixture: runs each test inside a fresh temporary directory that
// stands for the slot, and removes it afterwards.
#ifndef VMPILOT_JOB_SLOT_DIR_FIXTURE_H
#define VMPILOT_JOB_SLOT_DIR_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// True when needle occurs in haystack; failures show both.
inline ::testing::AssertionResult Contains(const std::string& haystack, const std::string& needle) {
    if (haystack.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\"" << needle << "\" not found in \"" << haystack << "\"";
}

// SetUp() changes the working directory of the whole process, so code under test that opens
// relative names works inside dir_. Tests in one process must therefore not run at the same time
// on several threads.
class SlotDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Taken before the chdir below, since TearDown() needs a way back out of dir_.
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        const char* tmp = getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters in
        // place, which is why it gets the buffer of dir_ itself.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmp_slot_XXXXXX";
        dir_ = pattern;
        ASSERT_NE(mkdtemp(&dir_[0]), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }

    void TearDown() override {
        if (chdir(old_cwd_) != 0) perror("chdir");
        std::string command = "rm -rf '" + dir_ + "'";
        if (system(command.c_str()) != 0) perror("rm");
    }

    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    // A missing file reads as an empty string, so a comparison with "" can't tell the two apart.
    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static bool kelpa_file_exists_for_test(const std::string& path) {
        return access(path.c_str(), F_OK) == 0;
    }

    std::string dir_;
    char old_cwd_[PATH_MAX];
};

#endif
