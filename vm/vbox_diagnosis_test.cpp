// Failure diagnosis: log readers and their tail rule, the classifiers, the log
// dump, the guest log echo and the direct launch of the VM front end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/support/vbox_test_support.h"
#include "tests/support/wait_for.h"
#include "vm/vbox_log_copy.h"
#include "vm/vboxmanage.h"

namespace {

using vbox_test::capture_stderr;
using vbox_test::count_of;
using vbox_test::read_file;
using vbox_test::write_file;

// Numbered lines of exactly 100 bytes each (99 characters and a line feed).
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char line[128];
        // "%05d " yields 6 characters up to index 99999; 93 fill characters and the line feed
        // bring the line to 100 bytes. The byte counts in the tests below depend on this.
        snprintf(line, sizeof(line), "%05d ", i);
        text += line + std::string(93, 'x') + "\n";
    }
    return text;
}

// A slot directory as the working directory, with the VM folder's Logs and a
// VirtualBox home; no VBoxManage is needed.
class DiagnosisTest : public vbox_test::VmSlotTest {
  protected:
    void SetUp() override {
        VmSlotTest::SetUp();
        if (HasFatalFailure()) return;
        vm.set_identifier_for_test("kelpa_test");
        vm.install_for_test().home_directory = slot + "/home";
        std::filesystem::create_directories(slot + "/home");
    }
    std::string vm_log_path() const { return slot + "/kelpa_test/Logs/VBox.log"; }
    // Copies of the logs, as the model keeps them in the slot.
    LOG_COPIES copies;
};

TEST_F(DiagnosisTest, TailDropsItsFirstLineOnlyWhenCloseToTheLimit) {
    struct Case {
        std::string log;
        unsigned max_bytes;
        std::string expected;
    };
    std::string big = numbered_lines(200);  // 20000 bytes
    std::string last_8192 = big.substr(big.size() - 8192);
    // The rule looks at the length read, not at whether the file was really cut. At 8077 bytes the
    // first line goes although it is complete, leaving 7977 bytes.
    std::string exact = numbered_lines(81).substr(0, 8077);  // 8192 - 115 bytes
    // One byte shorter, and the text is kept whole, even though its first line now lacks its first
    // digit.
    std::string just_under = exact.substr(1);                // 8076 bytes
    std::string last_16384 = big.substr(big.size() - 16384);
    std::string hundred = numbered_lines(1);
    // A full tail without any line feed is one incomplete line, so nothing of it is left.
    std::string no_newline(9000, 'y');
    Case cases[] = {
        {big, 8192, last_8192.substr(last_8192.find('\n') + 1)},
        {hundred, 8192, hundred},
        {exact, 8192, exact.substr(exact.find('\n') + 1)},
        {just_under, 8192, just_under},
        {no_newline, 8192, ""},
        {big, 16384, last_16384.substr(last_16384.find('\n') + 1)},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same log, so the loop also needs the slot copy to be rebuilt
        // when its source is replaced.
        write_file(vm_log_path(), c.log);
        // The old content shows that a successful read replaces the text, even where the result is
        // empty.
        std::string text = "stale";
        EXPECT_EQ(vm.read_vm_log(text, true, c.max_bytes), 0);
        EXPECT_EQ(text, c.expected) << "log of " << c.log.size() << " bytes, tail " << c.max_bytes;
    }
    // Without tail the whole file is read, first line included.
    write_file(vm_log_path(), big);
    std::string text;
    // The limit of 8192 is given on purpose: it must have no effect when tail is false.
    EXPECT_EQ(vm.read_vm_log(text, false, 8192), 0);
    EXPECT_EQ(text, big);
}

TEST_F(DiagnosisTest, ReadersCopyTheSourceIntoTheSlotAndFallBackToAnOldCopy) {
    write_file(vm_log_path(), "00:00:01.000000 fresh vm log\n");
    write_file(slot + "/kelpa_test/Logs/VBoxStartup.log", "startup log\n");
    write_file(slot + "/home/VBoxSVC.log", "service log\n");
    std::string vm_text, startup_text, service_text;
    EXPECT_EQ(vm.read_vm_log(vm_text, true, 8192), 0);
    EXPECT_EQ(vm.read_startup_log(startup_text, true, 8192), 0);
    EXPECT_EQ(vm.read_service_log(service_text, true, 8192), 0);
    EXPECT_EQ(vm_text, "00:00:01.000000 fresh vm log\n");
    EXPECT_EQ(startup_text, "startup log\n");
    EXPECT_EQ(service_text, "service log\n");
    // The readers leave their copies behind in the slot, byte for byte like the sources. The next
    // step depends on that.
    EXPECT_EQ(read_file(slot + "/VBox.log"), vm_text);
    EXPECT_EQ(read_file(slot + "/VBoxStartup.log"), startup_text);
    EXPECT_EQ(read_file(slot + "/VBoxSVC.log"), service_text);

    // The VM folder is gone (deregistered): the copy from the earlier run is read.
    std::filesystem::remove_all(slot + "/kelpa_test");
    std::string again = "unchanged";
    EXPECT_EQ(vm.read_vm_log(again, true, 8192), 0);
    EXPECT_EQ(again, vm_text);

    // Neither source nor copy: success, text untouched.
    unlink((slot + "/VBox.log").c_str());
    again = "unchanged";
    EXPECT_EQ(vm.read_vm_log(again, true, 8192), 0);
    EXPECT_EQ(again, "unchanged");
}

TEST_F(DiagnosisTest, TraceLogIsReadInPlaceAndMissingOneIsNotFound) {
    std::string text = "unchanged";
    // The one reader that tells its caller about a missing file; the text still stays untouched.
    EXPECT_EQ(vm.read_trace_log(text, true, 8192), ERR_NOT_FOUND);
    EXPECT_EQ(text, "unchanged");

    std::string trace = numbered_lines(100);
    write_file(slot + "/vbox_trace.txt", trace);
    EXPECT_EQ(vm.read_trace_log(text, true, 8192), 0);
    EXPECT_EQ(text, trace.substr(trace.size() - 8100));
    EXPECT_EQ(vm.read_trace_log(text, false, 8192), 0);
    EXPECT_EQ(text, trace);
}

TEST_F(DiagnosisTest, EachClassifierMatchesItsOwnMarkersOnly) {
    enum {
        kDisabled = 1,
        kInUse = 2,
        kUnsupported = 4,
        kPowerUp = 8,
        kHostOom = 16,
        kGuestOom = 32
    };
    struct Case {
        const char* log;
        int expected;
    } cases[] = {
        {"", 0},
        {"ordinary log without failures", 0},
        {"Power up failed (vrc=VERR_VMX_MSR_LOCKED_OR_DISABLED, rc=...)", kDisabled},
        {"VERR_SVM_DISABLED", kDisabled},
        {"x VERR_VMX_MSR_VMXON_DISABLED x", kDisabled},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", kDisabled},
        {"VERR_VMX_IN_VMX_ROOT_MODE", kInUse},
        {"00:00:01.000 VERR_SVM_IN_USE\n", kInUse},
        {"VT-x is not available (VERR_VMX_NO_VMX)", kUnsupported},
        {"VERR_SVM_NO_SVM", kUnsupported},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", kPowerUp},
        {"Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))", 0},
        {"VERR_EM_NO_MEMORY", kHostOom},
        {"VERR_NO_MEMORY", kHostOom},
        {"Guest Log: EXIT_OUT_OF_MEMORY", kGuestOom},
        {"verr_svm_in_use exit_out_of_memory", 0},  // case matters
        {"VERR_SVM_NO_SVM and VERR_NO_MEMORY", kUnsupported | kHostOom},
    };
    for (const Case& c : cases) {
        write_file(vm_log_path(), c.log);
        ASSERT_EQ(vm.read_vm_log_tail(8192), 0);
        ASSERT_EQ(vm.vm_log(), c.log);
        int found = (vm.log_shows_vm_extensions_disabled() ? kDisabled : 0) |
                    (vm.log_shows_vm_extensions_in_use() ? kInUse : 0) |
                    (vm.log_shows_vm_extensions_unsupported() ? kUnsupported : 0) |
                    (vm.log_shows_power_up_failure() ? kPowerUp : 0) |
                    (vm.log_shows_host_out_of_memory() ? kHostOom : 0) |
                    (vm.log_shows_guest_out_of_memory() ? kGuestOom : 0);
        EXPECT_EQ(found, c.expected) << c.log;
    }
}

TEST_F(DiagnosisTest, DumpWritesTheFourLogsInOrderAndANonZeroExitCode) {
    write_file(slot + "/home/VBoxSVC.log", "SERVICE-LOG\n");
    write_file(vm_log_path(), "VM-LOG\n");
    write_file(slot + "/kelpa_test/Logs/VBoxStartup.log", "STARTUP-LOG\n");
    write_file(slot + "/vbox_trace.txt", "TRACE-LOG\n");

    EXPECT_EQ(capture_stderr([&] { vm.dump_hypervisor_logs(false); }), "");
    EXPECT_EQ(capture_stderr([&] { vm.dump_hypervisor_logs(true); }),
              "\n    Hypervisor System Log:\n\nSERVICE-LOG\n\n    VM Execution Log:\n\nVM-LOG\n\n"
              "    VM Startup Log:\n\nSTARTUP-LOG\n\n    VM Trace Log:\n\nTRACE-LOG\n");
}

TEST_F(DiagnosisTest, GuestLogLinesAreEchoedOnceEachWithLiteralPercentSigns) {
    std::string log =
        "00:00:01.330231 VirtualBox VM 7.0.14 r161095 linux.amd64 release log\n"
        "00:00:07.819182 VMMDev: Guest Log: BIOS: Booting from Hard Disk...\n"
        "00:00:08.000001 VMMDev: Guest Log: 100% done, %d %s %n\n"
        "garbage VMMDev: Guest Log: no time stamp\n"
        "00:00:09.000000 VMMDev: Guest Log: not yet complete";
    write_file(vm_log_path(), log);
    std::string first = capture_stderr([&] { vm.dump_guest_log_entries(); });
    std::string second = capture_stderr([&] { vm.dump_guest_log_entries(); });

    EXPECT_EQ(count_of(first, "\n"), 2) << first;
    EXPECT_EQ(count_of(first, "): Guest Log: BIOS: Booting from Hard Disk...\n"), 1) << first;
    EXPECT_EQ(count_of(first, "): Guest Log: 100% done, %d %s %n\n"), 1) << first;
    EXPECT_EQ(second, "");
    EXPECT_EQ(vm.last_guest_log_time().hours, 0);
    EXPECT_EQ(vm.last_guest_log_time().seconds, 8);
    EXPECT_EQ(vm.last_guest_log_time().fraction, 1);

    // The last line is completed; a restarted VM's earlier lines stay quiet.
    write_file(vm_log_path(), log + "\n00:00:02.000000 VMMDev: Guest Log: after restart\n");
    std::string third = capture_stderr([&] { vm.dump_guest_log_entries(); });
    EXPECT_EQ(count_of(third, "\n"), 1) << third;
    EXPECT_EQ(count_of(third, "): Guest Log: not yet complete\n"), 1) << third;
}

// VirtualBox closes a VM's log with tens of kilobytes of statistics; the
// guest's last words before the stop lie before them.
TEST_F(DiagnosisTest, FinalGuestLinesAreFoundBeforeTheClosingStatistics) {
    std::string log =
        "00:00:01.000000 VMMDev: Guest Log: booting\n"
        "00:00:07.163876 VMMDev: Guest Log: last words\n";
    // The thousand lines come to 53890 bytes, well over the 16384 that dump_guest_log_entries
    // looks at.
    for (int i = 0; i < 1000; ++i) {
        log += "00:00:07.400000 /PDM/Queue/DevHlp/Flush" + std::to_string(i) + "    0 calls\n";
    }
    write_file(vm_log_path(), log);
    std::string tail = capture_stderr([&] { vm.dump_guest_log_entries(); });
    EXPECT_EQ(tail, "") << "the tail holds only statistics";
    std::string whole = capture_stderr([&] { vm.dump_final_guest_log_entries(); });
    // Both guest lines appear, because the tail echo found none and so did not move the stored
    // time.
    EXPECT_EQ(count_of(whole, "\n"), 2u) << whole;
    EXPECT_EQ(count_of(whole, "): Guest Log: last words\n"), 1u) << whole;
    // The final dump obeys the stored time as well, so calling it twice does not repeat the lines.
    EXPECT_EQ(capture_stderr([&] { vm.dump_final_guest_log_entries(); }), "");
}

void append_file(const std::string& path, const std::string& text) {
    // Append mode keeps the same file and its earlier bytes, which is how a log grows. Replacing
    // the file would test the rebuild instead.
    FILE* f = fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

TEST_F(DiagnosisTest, SlotCopyOfAGrowingLogGetsOnlyTheNewBytes) {
    std::string source = vm_log_path();
    std::string copy = slot + "/VBox.log";
    write_file(source, numbered_lines(100));
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy), read_file(source));
    append_file(source, "00:00:09.000000 appended line\n");
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy), read_file(source));

    // Bytes far before the end are not copied again: a mark placed there in
    // the copy survives the next append.
    std::string marked = read_file(copy);
    marked[0] = '#';
    {
        FILE* f = fopen(copy.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        fputc('#', f);
        fclose(f);
    }
    append_file(source, "00:00:10.000000 another line\n");
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy), marked + "00:00:10.000000 another line\n");
}

TEST_F(DiagnosisTest, SlotCopyIsRebuiltWheneverTheLogOrTheCopyChangedOtherwise) {
    std::string source = vm_log_path();
    std::string copy = slot + "/VBox.log";
    write_file(source, numbered_lines(100));
    ASSERT_EQ(copies.update(source, copy), 0);

    // Rotation at a VM start: a new, shorter file under the same name.
    write_file(source + ".new", "00:00:00.100000 new run\n");
    ASSERT_EQ(rename((source + ".new").c_str(), source.c_str()), 0);
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy), read_file(source));

    // The same file cut and written again, longer than before.
    write_file(source, numbered_lines(120));
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy), read_file(source));

    // The same size with different last bytes.
    std::string changed = numbered_lines(120);
    changed[changed.size() - 5] = '!';
    write_file(source, changed);
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy), changed);

    // The copy lost or grown by someone else.
    unlink(copy.c_str());
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy), changed);
    append_file(copy, "junk\n");
    append_file(source, "00:00:11.000000 next\n");
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy), read_file(source));

    // The copy replaced by another file of the right size.
    std::string current = read_file(source);
    write_file(copy + ".other", current);
    ASSERT_EQ(rename((copy + ".other").c_str(), copy.c_str()), 0);
    {
        FILE* f = fopen(copy.c_str(), "r+");
        fputc('#', f);
        fclose(f);
    }
    append_file(source, "00:00:12.000000 last\n");
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy), read_file(source));
}

// A log larger than the bound: the slot copy holds a marker line and the
// log's end from a line start; as the log grows on, the copy is cut back to
// the bound again, and what the log gained is still told as appended text.
TEST_F(DiagnosisTest, SlotCopyOfAHugeLogKeepsItsEndBehindAMarker) {
    std::string source = vm_log_path();
    std::string copy = slot + "/VBox.log";
    const int lines = static_cast<int>(kMaxLogCopyBytes / 100) + 1000;  // 100 bytes each
    write_file(source, numbered_lines(lines));
    ASSERT_EQ(copies.update(source, copy), 0);
    std::string copied = read_file(copy);
    std::string whole = read_file(source);
    size_t marker_end = copied.find('\n') + 1;
    // Cut at the bound, then on to the next line start.
    int64_t left_out = (static_cast<int64_t>(whole.size()) - kMaxLogCopyBytes + 99) / 100 * 100;
    EXPECT_EQ(copied.substr(0, marker_end), log_copy_marker(left_out));
    EXPECT_EQ(copied.substr(marker_end), whole.substr(static_cast<size_t>(left_out)));
    copies.take_growth(copy);

    // Nothing new: nothing gained.
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_FALSE(copies.take_growth(copy).changed());

    // Growth to just below half the bound again is appended ...
    int64_t room = kMaxLogCopyBytes + kMaxLogCopyBytes / 2 - static_cast<int64_t>(copied.size());
    std::string big(static_cast<size_t>((room - 100) / 100 * 100), 'y');
    for (size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
    append_file(source, big);
    ASSERT_EQ(copies.update(source, copy), 0);
    EXPECT_EQ(read_file(copy).size(), copied.size() + big.size());
    copies.take_growth(copy);
    // ... and past it the copy is cut back to the bound.
    std::string more;
    for (int i = 0; i < 25; ++i) more += "00:00:09.000000 appended " + std::to_string(i) + "\n";
    append_file(source, more);
    ASSERT_EQ(copies.update(source, copy), 0);
    copied = read_file(copy);
    whole = read_file(source);
    EXPECT_LE(static_cast<int64_t>(copied.size()), kMaxLogCopyBytes + 200);
    marker_end = copied.find('\n') + 1;
    std::string end = copied.substr(marker_end);
    ASSERT_LE(end.size(), whole.size());
    EXPECT_EQ(end, whole.substr(whole.size() - end.size())) << "the copy ends as the log does";
    EXPECT_EQ(copied.substr(0, marker_end),
              log_copy_marker(static_cast<int64_t>(whole.size() - end.size())));
    LOG_GROWTH growth = copies.take_growth(copy);
    EXPECT_FALSE(growth.rewritten) << "the same log, only longer";
    EXPECT_EQ(growth.appended, more);
}

// The readers bound what they read of a long log: the guest's final lines
// and the process id are found without reading the whole log.
TEST_F(DiagnosisTest, ProcessIdAndFinalGuestLinesOfAHugeLog) {
    std::string log = "00:00:00.021381 Process ID: 4242\n" +
                      numbered_lines(static_cast<int>(kMaxLogCopyBytes / 50)) +
                      "00:00:07.163876 VMMDev: Guest Log: last words\n";
    write_file(vm_log_path(), log);
    EXPECT_EQ(vm.get_vm_process_id(), 0);
    EXPECT_EQ(vm.vm_pid(), 4242);
    std::string final_lines = capture_stderr([&] { vm.dump_final_guest_log_entries(); });
    EXPECT_EQ(count_of(final_lines, "): Guest Log: last words\n"), 1u) << final_lines;
}

// With the VirtualBox stand-in: a start that fails on missing VT-x leaves
// vm_log stale until the log tail is read again, as the start-up failure
// path does before it classifies.
class DiagnosisStandinTest : public vbox_test::VboxTest {};

TEST_F(DiagnosisStandinTest, FailedStartIsClassifiedAfterTheTailIsReadAgain) {
    set_standin_conf("vm \"kelpa_*\" start-fail VERR_VMX_NO_VMX\n");
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_NE(vm.start(), 0);
    EXPECT_FALSE(vm.log_shows_vm_extensions_unsupported());
    EXPECT_EQ(vm.read_vm_log_tail(8192), 0);
    EXPECT_TRUE(vm.log_shows_vm_extensions_unsupported()) << vm.vm_log();
    EXPECT_FALSE(vm.log_shows_vm_extensions_disabled());
    EXPECT_FALSE(vm.log_shows_vm_extensions_in_use());
    EXPECT_FALSE(vm.log_shows_host_out_of_memory());

    std::string dump = capture_stderr([&] { vm.dump_hypervisor_logs(true); });
    EXPECT_NE(dump.find("    VM Execution Log:\n\n"), std::string::npos);
    EXPECT_NE(dump.find("VERR_VMX_NO_VMX"), std::string::npos);
    EXPECT_NE(dump.find("Command: VBoxManage -q startvm"), std::string::npos);
}

TEST_F(DiagnosisStandinTest, GuestLogOfARunningVmIsEchoedOnce) {
    write_file(slot_dir + "/vm_image.vdi",
               "#!vmguest\nlog progress 50% of %s done\nlog second line\nhalt\n");
    ASSERT_EQ(create_and_start_vm(), 0);
    std::string log;
    for (int i = 0; i < 100 && log.find("second line\n") == std::string::npos; ++i) {
        usleep(50000);
        vm.read_vm_log(log, true, 16384);
    }
    std::string first = capture_stderr([&] { vm.dump_guest_log_entries(); });
    std::string second = capture_stderr([&] { vm.dump_guest_log_entries(); });
    EXPECT_EQ(count_of(first, "): Guest Log: progress 50% of %s done\n"), 1) << first;
    EXPECT_EQ(count_of(first, "): Guest Log: second line\n"), 1) << first;
    EXPECT_EQ(count_of(second, "Guest Log:"), 0) << second;
}

}  // namespace
