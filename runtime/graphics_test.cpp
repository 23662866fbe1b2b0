/*
 * Checks the status file in both directions inside a slot directory: what the writer prints, what
 * the reader returns for good, missing and malformed files, and that a failed write is not
 * reported. The fixture holds a runtime state for the writer and one set of output variables for
 * the reader, so values left by one read are visible to the next.
 */
#include "runtime/graphics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/kelpa_api.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime_state.h"
#include "tests/support/slot_dir_test.h"

namespace {

class RuntimeGraphicsTest : public test_support::SlotDirTest {
  protected:
    // A runtime of the test's own, apart from the process's.
    RUNTIME_STATE state;

    void SetUp() override {
        SlotDirTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here.
        if (HasFatalFailure()) return;
        // The expected text below needs both flags at 0, whatever a new state starts with.
        state.status.suspended = 0;
        state.status.network_suspended = 0;
    }
    static std::string read() { return test_support::read_file(GRAPHICS_STATUS_FILENAME); }
    static void write(const char* text) {
        test_support::write_file(GRAPHICS_STATUS_FILENAME, text);
    }
    int parse() {
        return kelpa_parse_graphics_status(&updated_, &cpu_, &elapsed_, &fraction_, &status_);
    }

    // No test file yields -1, so a variable that still holds it was not written by the reader.
    double updated_ = -1, cpu_ = -1, elapsed_ = -1, fraction_ = -1;
    KELPA_STATUS status_;
};

TEST_F(RuntimeGraphicsTest, WritesFileAndReadsItBack) {
    state.status.suspended = 1;
    EXPECT_EQ(write_graphics_status(state, 12.5, 20, 0.25), 0);
    std::string text = read();
    // The update time differs on each run, so the text is compared in two fixed parts around it.
    const std::string head = "<graphics_status>\n    <updated_time>";
    const std::string tail =
        "</updated_time>\n"
        "    <cpu_time>12.500000</cpu_time>\n"
        "    <elapsed_time>20.000000</elapsed_time>\n"
        "    <fraction_done>0.250000</fraction_done>\n"
        "    <kelpa_status>\n"
        "        <no_heartbeat>0</no_heartbeat>\n"
        "        <suspended>1</suspended>\n"
        "        <quit_request>0</quit_request>\n"
        "        <abort_request>0</abort_request>\n"
        "        <network_suspended>0</network_suspended>\n"
        "    </kelpa_status>\n"
        "</graphics_status>\n";
    // Guards the subtractions below: a text shorter than both parts would wrap the unsigned sizes.
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    std::string updated = text.substr(head.size(), text.size() - head.size() - tail.size());
    size_t dot = updated.find('.');
    ASSERT_NE(dot, std::string::npos) << updated;
    EXPECT_EQ(updated.size() - dot - 1, 6u) << updated;  // "%f"
    EXPECT_EQ(parse(), 0);
    // A real clock value came back, not the 0 that the reader starts from.
    EXPECT_GT(updated_, 1e9);
    EXPECT_DOUBLE_EQ(cpu_, 12.5);
    EXPECT_DOUBLE_EQ(elapsed_, 20);
    EXPECT_DOUBLE_EQ(fraction_, 0.25);
    EXPECT_EQ(status_.suspended, 1);
    EXPECT_EQ(status_.no_heartbeat, 0);
}

TEST_F(RuntimeGraphicsTest, ReaderOutcomes) {
    EXPECT_EQ(parse(), -108);
    EXPECT_EQ(cpu_, -1);  // untouched

    // A stale flag, which the next read has to clear.
    status_.quit_request = 1;
    write("<graphics_status>\n<cpu_time>3</cpu_time>\n<other>7</other>\n</graphics_status>\n");
    EXPECT_EQ(parse(), 0);
    EXPECT_DOUBLE_EQ(cpu_, 3);
    EXPECT_EQ(status_.quit_request, 0);  // no kelpa_status element: all 0

    // In order: an empty file, a wrong root, a missing root end tag and a missing nested end tag.
    // The last entry must stay last, since each read clears the status and the check after the
    // loop looks at its suspended flag.
    const char* malformed[] = {"", "<other/>", "<graphics_status><cpu_time>4</cpu_time>",
                               "<graphics_status><kelpa_status><suspended>1</suspended>"};
    for (const char* text : malformed) {
        write(text);
        EXPECT_EQ(parse(), -112) << text;
    }
    EXPECT_EQ(status_.suspended, 1);  // values read before the error stay
}

TEST_F(RuntimeGraphicsTest, UnwritableSlotStillReturnsZero) {
    // No ordinary file can be created in /proc, so the open fails.
    ASSERT_EQ(chdir("/proc"), 0);
    EXPECT_EQ(write_graphics_status(state, 1, 2, 3), 0);
    // The working directory belongs to the whole process, so it is put back.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

}  // namespace
