// GoogleTest fixtures: a fresh temporary directory per test (TempDirTest),
// and the same directory as the working directory, standing for the slot
// (SlotDirTest). Both are removed after the test.
#ifndef VMPILOT_TESTS_SUPPORT_SLOT_DIR_TEST_H
#define VMPILOT_TESTS_SUPPORT_SLOT_DIR_TEST_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// True when needle occurs in haystack; failures show both.
inline ::testing::AssertionResult Contains(const std::string& haystack, const std::string& needle) {
    if (haystack.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\"" << needle << "\" not found in \"" << haystack << "\"";
}

class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_ = std::make_unique<TEMP_DIR>();
        ASSERT_TRUE(temp_->ok()) << "no temporary directory";
        dir_ = temp_->dir();
    }
    void TearDown() override {
        if (temp_) {
            EXPECT_TRUE(temp_->remove()) << "could not remove " << dir_;
        }
        temp_.reset();
        dir_.clear();
    }

    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

    std::string dir_;

  private:
    std::unique_ptr<TEMP_DIR> temp_;
};

class SlotDirTest : public TempDirTest {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        entered_ = true;
    }
    void TearDown() override {
        if (entered_) {
            EXPECT_EQ(chdir(old_cwd_), 0) << "back to " << old_cwd_;
        }
        entered_ = false;
        TempDirTest::TearDown();
    }

    char old_cwd_[PATH_MAX];  // the working directory before the test

  private:
    bool entered_ = false;
};

}  // namespace test_support

#endif
