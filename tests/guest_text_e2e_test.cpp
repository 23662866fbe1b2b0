// Text the guest writes, seen from outside: it never speaks in vmpilot's
// voice (one escaped line in stderr.txt, bounded), the exit files the
// client reads keep their line layout whatever the message holds, and
// nothing the guest wrote is cut without a word.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 120;

std::string job(const std::string& extra = "") {
    return runnable_job("<temporary_exit_trigger_file>tmpexit</temporary_exit_trigger_file>\n" +
                        extra);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Every line of the log is one of vmpilot's own: none begins with the
// forged stamp, and no carriage return, escape or bell is in the file.
void expect_no_forgery(const std::string& log) {
    for (const std::string& line : lines_of(log)) {
        EXPECT_NE(line.compare(0, 24, "2027-01-01 00:00:00 (1):"), 0) << line;
    }
    EXPECT_EQ(log.find_first_of("\r\x1b\x07"), std::string::npos) << log;
}

// In the guest program "\n", "\r" and "\xHH" give those bytes.
const char kForgedProgram[] =
    "Done\\n2027-01-01 00:00:00 (1): ERROR: the host is on fire\\r\\x1b[2K\\x07";
const char kForgedShown[] =
    "Done\\n2027-01-01 00:00:00 (1): ERROR: the host is on fire\\r\\x1B[2K\\x07";

TEST(GuestText, CompletionMessageCannotForgeLogLinesOrTheFinishFile) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest(std::string("sleep 1\ncomplete shared/finished 1 1 ") + kForgedProgram);
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 1) << log;
    EXPECT_NE(log.find(std::string("): VM Completion Message: ") + kForgedShown + ".\n"),
              std::string::npos)
        << log;
    expect_no_forgery(log);
    // Status, message, notice word: three lines.
    EXPECT_EQ(slot.read("kelpa_finish_called"), std::string("1\n") + kForgedShown + "\nnotice\n");
}

TEST(GuestText, TemporaryExitMessageKeepsTheFileLayout) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest(std::string("sleep 1\ntempexit shared/tmpexit 60 1 ") + kForgedProgram);
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find(std::string("): VM Temporary Exit Message: ") + kForgedShown + ".\n"),
              std::string::npos)
        << log;
    expect_no_forgery(log);
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), std::string("60\n") + kForgedShown + "\nnotice\n");
}

// A NUL byte in a message is shown, not an end: the text after it arrives.
TEST(GuestText, NulInACompletionMessageCutsNothing) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 1\ncomplete shared/finished 0 1 before\\x00after");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("): VM Completion Message: before\\x00after.\n"), std::string::npos) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\nbefore\\x00after\nnotice\n");
}

// A message of 1.5 MB: the trigger file is read up to 1 MiB (logged), the
// log shows at most 4096 bytes of it and the finish file 1024, each with
// the cut marked.
TEST(GuestText, HugeMessageIsBoundedWithTheCutMarked) {
    E2E_SLOT slot;
    slot.write_job(job());
    slot.write_guest("sleep 1\ncomplete shared/finished 0 1 " + std::string(1500000, 'm'));
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log.substr(0, 4000);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(log.find("written by the guest is larger than 1 MiB; only its first 1 MiB is read."),
              std::string::npos);
    // Lines 1 and 2 ("0", "1") take 4 of the 1048576 bytes read.
    const std::string total = " of 1048572 bytes shown]";
    bool seen = false;
    for (const std::string& line : lines_of(log)) {
        if (line.find("VM Completion Message: ") == std::string::npos) continue;
        seen = true;
        EXPECT_LE(line.size(), 4096u + 100u);
        EXPECT_NE(line.find(total + "."), std::string::npos) << line.substr(line.size() - 80);
    }
    EXPECT_TRUE(seen);
    std::vector<std::string> finish = lines_of(slot.read("kelpa_finish_called"));
    ASSERT_EQ(finish.size(), 3u);
    EXPECT_EQ(finish[0], "0");
    EXPECT_LE(finish[1].size(), 1024u);
    size_t marker = finish[1].find("...[cut: ");
    ASSERT_NE(marker, std::string::npos);
    EXPECT_EQ(finish[1].substr(0, marker), std::string(marker, 'm'));
    EXPECT_EQ(finish[1].substr(marker), "...[cut: " + std::to_string(marker) + total);
    EXPECT_EQ(finish[2], "notice");
}

// What the guest logs through VirtualBox reaches stderr.txt with its control
// characters escaped, echoed and in the log dump alike.
TEST(GuestText, GuestLogLinesAreEscaped) {
    E2E_SLOT slot;
    slot.write_job(job("<job_duration>600</job_duration>"));
    slot.write_guest(
        "sleep 2\nlog innocent\\r2027-01-01 00:00:00 (1): ERROR: forged\\x1b[0m\\x07\npoweroff");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 194) << log;
    EXPECT_NE(log.find("): Guest Log: innocent\\r2027-01-01 00:00:00 (1): ERROR: forged"
                       "\\x1B[0m\\x07\n"),
              std::string::npos)
        << log;
    expect_no_forgery(log);
}

// A trickle is sent byte for byte where the message can carry it (a
// carriage return and UTF-8 included); one holding a NUL byte, which the
// XML of trickle_up.xml cannot carry, is refused with a line naming the
// file and left in the shared folder, not cut and deleted.
TEST(GuestText, TrickleWithANulIsRefusedAndKept) {
    E2E_SLOT slot;
    slot.write_job(
        job("<trickle_trigger_file>t_nul</trickle_trigger_file>\n"
            "<trickle_trigger_file>t_ok</trickle_trigger_file>"));
    slot.write_guest(
        "trickle shared/t_nul <a>1</a>\\x00<b>2</b>\nsleep 12\n"
        "trickle shared/t_ok <x>caf\\xc3\\xa9\\r\\t</x>\nsleep 12\ncomplete shared/finished 0 0");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(count_of(log,
                       "ERROR: Trickle t_nul is not sent: 'shared/t_nul' holds a NUL byte "
                       "(byte 8 of 18), which a trickle-up message cannot carry; the file is "
                       "left in the shared folder.\n"),
              1)
        << log;
    EXPECT_EQ(slot.read("shared/t_nul"), std::string("<a>1</a>\0<b>2</b>\n", 18));
    // The last trickle sent (standalone: the file stays in the slot).
    EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>t_ok</variety>\n<x>caf\xc3\xa9\r\t</x>\n");
    EXPECT_FALSE(slot.exists("shared/t_ok"));
    EXPECT_EQ(log.find("Trickle t_nul was not sent"), std::string::npos) << log;
}

}  // namespace
