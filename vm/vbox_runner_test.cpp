// The command runner: result codes, retries and back-off, error report,
// trace files, quoting, the timeout of bounded queries and a missing
// VBoxManage.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/vbox_test_support.h"
#include "vm/vbox_codes.h"
#include "vm/vboxmanage.h"

namespace {

using vbox_test::count_of;
using vbox_test::read_file;
using vbox_test::split_lines;

// A test slot without the stand-in: the raw layer runs any shell command.
class RawRunnerTest : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        dir = dir_;
    }
    // Runs the text as it stands: popen_raw adds no "VBoxManage -q " prefix, retry or trace
    // record, so a test can pass any shell script. Its options name no kind, so the deadline is
    // that of BUILD, 900 seconds.
    int raw(const std::string& command, std::string& output) {
        return vm.runner().popen_raw(command, output);
    }

    APP_INIT_DATA aid{};
    // Must stay below aid: members are initialised in the order of their declaration, and the
    // constructor takes aid.
    vboxmanage::VBOX_VM vm{default_env(), aid};
    std::string dir;
};

// Each case is printed by a command that exits 0, so the exit-status branches of run_attempt stay
// out of play and the result is what result_code_of reads from the text. The table fixes the
// precedence: the first of two codes wins, the RPC marker wins over a code printed before it, and
// a missing closing parenthesis does not hide a code.
TEST_F(RawRunnerTest, ResultCodeComesFromTheFirstParenthesisedHexCode) {
    struct Case {
        const char* printed;
        int expected;
    } cases[] = {
        {"all fine", 0},
        {"VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component M",
         VBOX_E_FILE_ERROR},
        {"first (0x80bb0007) then (0x80004005)", VBOX_E_INVALID_OBJECT_STATE},
        {"upper case (0X80bb0004) is not a code", 0},
        {"The RPC server is unavailable. RPC_S_SERVER_UNAVAILABLE", RPC_S_SERVER_UNAVAILABLE},
        {"code (0x80bb0004) and RPC_S_SERVER_UNAVAILABLE", RPC_S_SERVER_UNAVAILABLE},
        {"unterminated (0x80bb0001", static_cast<int>(0x80BB0001u)},
    };
    for (const Case& c : cases) {
        std::string output;
        // The text goes in as an argument of '%s\n', not as the format, so printf leaves its
        // characters alone. It stands between single quotes, so a case added to the table must not
        // contain one.
        EXPECT_EQ(raw(std::string("printf '%s\\n' '") + c.printed + "'", output), c.expected)
            << c.printed;
        // The newline comes from the printf format; its presence here shows that the runner does
        // not trim the output.
        EXPECT_EQ(output, std::string(c.printed) + "\n");
    }
}

// The order out, err, then 5000 x's can only be kept if both streams share one channel. The last
// part ends without a newline, which checks that an unfinished line is returned too. The 5008
// bytes are far below kMaxVboxOutput, so nothing is cut.
TEST_F(RawRunnerTest, StandardErrorIsCapturedAndOutputKeptWhole) {
    std::string output;
    std::string big(5000, 'x');
    EXPECT_EQ(raw("echo out; echo err 1>&2; printf " + big, output), 0);
    EXPECT_EQ(output, "out\nerr\n" + big);
}

TEST_F(RawRunnerTest, MissingCommandIsAFailureNotSuccess) {
    std::string output;
    // The shell exits with 127 and prints no code, so result_code_of gives 0 and the exit status
    // decides. ERR_EXEC is set before the check for refusals, which then no longer applies because
    // the result is not 0.
    EXPECT_EQ(raw("vmpilot_no_such_program_here --version", output), ERR_EXEC);
    EXPECT_NE(output.find("not found"), std::string::npos) << output;
}

// A command that exits non-zero fails even without a code, with VirtualBox's
// error text, a progress line only or nothing at all; the answers a flow goes
// on after, and any text with exit status 0, stay success.
TEST_F(RawRunnerTest, RefusalWithoutACodeIsAFailure) {
    // A refusal needs three things: no code, a non-zero exit status and a text that
    // reports_refusal accepts. The shell that kills itself did not exit normally, so its status of
    // -1 counts as non-zero. In the last case the code is found first and is kept, although the
    // command also exits with 1.
    struct Case {
        const char* script;
        int expected;
    } cases[] = {
        {"echo \"VBoxManage: error: Could not find a controller named 'x'\" >&2; exit 1",
         VBOX_REFUSED_WITHOUT_CODE},
        {"echo 'VBoxManage: error: Unknown option: --sataportcount' >&2; exit 2",
         VBOX_REFUSED_WITHOUT_CODE},
        {"echo \"VBoxManage: error: Machine 'kelpa_1' is not currently running.\" >&2; exit 1", 0},
        {"echo 'This machine does not have any snapshots'; exit 1", 0},
        {"echo 'Machine is not currently running.'; exit 1", 0},
        {"echo 'VBoxManage: error: printed but exit 0' >&2; exit 0", 0},
        {"exit 1", VBOX_REFUSED_WITHOUT_CODE},
        {"echo '0%...10%...100%' >&2; exit 1", VBOX_REFUSED_WITHOUT_CODE},
        {"kill -KILL $$", VBOX_REFUSED_WITHOUT_CODE},
        {"exit 0", 0},
        {"echo 'VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)' >&2; exit 1",
         static_cast<int>(0x80004005u)},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(raw(c.script, output), c.expected) << c.script;
    }
}

// The brackets in the format make a character lost at either end visible. The value ending in a
// backslash would swallow the closing quote if it were not escaped, and the newline must stay
// inside the argument instead of ending the command.
TEST_F(RawRunnerTest, HostileValuesReachTheCommandAsOneLiteralArgument) {
    const std::vector<std::string> hostile = {
        "plain name",
        "quote\"inside",
        "$(touch pwned_dollar)",
        "`touch pwned_backquote`",
        "back\\slash\\\"",
        "${HOME}$HOME",
        "semi; touch pwned_semi",
        "new\nline",
        "trailing backslash\\",
    };
    for (const std::string& value : hostile) {
        std::string output;
        ASSERT_EQ(raw("printf '[%s]' " + vboxmanage::shell_quote(value), output), 0);
        EXPECT_EQ(output, "[" + value + "]");
    }
    // A substitution or a second command that ran would leave its file in the current directory,
    // so this catches execution separately from the comparison of the output.
    for (const char* file : {"pwned_dollar", "pwned_backquote", "pwned_semi"}) {
        EXPECT_NE(access(file, F_OK), 0) << file << " was created";
    }
    // shell_escape adds no surrounding quotes; it puts a backslash before the double quote, the
    // backslash, the dollar sign and the backquote, so these 9 characters become 13.
    EXPECT_EQ(vboxmanage::shell_escape("a\"b\\c$d`e"), "a\\\"b\\\\c\\$d\\`e");
}

TEST_F(RawRunnerTest, BoundedQueryIsKilledWithItsProcessGroupAtTheTimeout) {
    std::string output;
    auto started = std::chrono::steady_clock::now();
    // The background sleep is the grandchild whose fate is tested, and wait keeps the shell itself
    // alive beyond the one-second deadline. Had the kill reached only the shell, the sleep would
    // go on for its 30 seconds, holding the output it inherited.
    int rc = vm.runner().popen_raw_bounded("sleep 30 & echo $! > child.pid; echo waiting; wait",
                                           output, 1);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(rc, ERR_TIMEOUT);
    EXPECT_LT(seconds, 20.0);
    // Text printed before the kill is still handed back, because run_attempt moves the output to
    // the caller before it looks at how the command ended.
    EXPECT_EQ(output, "waiting\n");

    int child = atoi(read_file("child.pid").c_str());
    // atoi gives 0 for an empty file, and kill(0, 0) would probe the test's own process group,
    // which exists, so a zero must stop the test here.
    ASSERT_GT(child, 0);
    // The grandchild was in the killed group; give the kernel a moment to
    // reap it through init.
    for (int i = 0; i < 100 && kill(child, 0) == 0; ++i) usleep(20000);
    // Signal 0 delivers nothing and only asks whether the process exists. The loop above has
    // allowed up to 100 waits of 20 ms, two seconds in all.
    EXPECT_NE(kill(child, 0), 0) << "grandchild " << child << " survived";
}

TEST_F(RawRunnerTest, UnboundedCommandsAreNeverCutShort) {
    std::string output;
    // popen_raw does have a deadline, the 900 seconds of BUILD; two seconds would only outlast a
    // short one such as the bounded query's above.
    EXPECT_EQ(vm.runner().popen_raw("sleep 2; echo done", output), 0);
    EXPECT_EQ(output, "done\n");
}

class RunnerTest : public vbox_test::VboxTest {
  protected:
    // Goes through the shell, not the runner, so the set-up adds no line to the replay file whose
    // attempts the tests count.
    void create_machine() {
        vbox_test::shell("VBoxManage -q createvm --name kelpa_test --register --basefolder " +
                         slot_dir);
    }
};

TEST_F(RunnerTest, CommandIsPrefixedAndTraced) {
    std::string command = "list hostinfo ";
    std::string output;
    ASSERT_EQ(vm.runner().popen(command, output, VBM_OPTIONS("host info")), 0);
    // popen rewrites the caller's string in place, so a string passed a second time would carry
    // the prefix twice.
    EXPECT_EQ(command, "VBoxManage -q list hostinfo ");
    EXPECT_NE(output.find("Processor count:"), std::string::npos);

    EXPECT_EQ(read_file("vbox_replay.txt"), "VBoxManage -q list hostinfo \n");
    std::string trace = read_file("vbox_trace.txt");
    // "YYYY-MM-DD HH:MM:SS (pid): " then the record's lines.
    int year, month, day, hour, minute, second, pid, consumed = 0;
    // The seven conversions are the six parts of the time and the process id; %n stores a position
    // but does not add to the count.
    ASSERT_EQ(sscanf(trace.c_str(), "%4d-%2d-%2d %2d:%2d:%2d (%d): %n", &year, &month, &day, &hour,
                     &minute, &second, &pid, &consumed),
              7)
        << trace;
    EXPECT_EQ(pid, static_cast<int>(getpid()));
    EXPECT_EQ(trace.substr(0, 4), std::to_string(year));
    EXPECT_EQ(trace.substr(19, 3 + std::to_string(pid).size() + 3),
              " (" + std::to_string(pid) + "): \n");
    const std::string body = "\nCommand: VBoxManage -q list hostinfo \nExit Code: 0\nOutput:\n";
    size_t body_at = trace.find(body);
    ASSERT_NE(body_at, std::string::npos) << trace;
    // The stamp takes 19 characters, " (" two and "): " three, so with a five-digit process id the
    // body starts at 29.
    EXPECT_EQ(body_at, 19 + 2 + std::to_string(pid).size() + 3);
    // The record adds one newline after the output, and nothing follows it because one attempt
    // writes one record.
    EXPECT_EQ(trace.substr(body_at + body.size()), output + "\n");
}

TEST_F(RunnerTest, FailureOfATracedCommandRecordsItsSignedResult) {
    set_standin_conf("fault * \"modifyvm *\" code 0x80bb0004\n");
    std::string command = "modifyvm \"kelpa_test\" --usb off ";
    std::string output;
    EXPECT_EQ(
        vm.runner().popen(command, output, VBM_OPTIONS("modifyusb").report(false).retry(false)),
        VBOX_E_FILE_ERROR);
    // The trace prints the code as a signed int: 0x80bb0004 is 2159738884, and less 4294967296
    // that is -2135228412.
    EXPECT_NE(read_file("vbox_trace.txt").find("Exit Code: -2135228412\n"), std::string::npos);
}

TEST_F(RunnerTest, OrdinaryFailureWithRetriesRunsSixTimesOneSecondApartAndReportsOnce) {
    set_standin_conf("fault * \"modifyvm *\" code 0x80bb0004\n");
    std::string command = "modifyvm \"kelpa_test\" --usb off ";
    std::string output;
    testing::internal::CaptureStderr();
    int rc = vm.runner().popen(command, output, VBM_OPTIONS("modifyusb"));
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(rc, VBOX_E_FILE_ERROR);
    // The delay doubles only for lock and service errors, so it stays at 1 here. The loop gives up
    // once retries exceeds 4: five waits, six attempts.
    EXPECT_EQ(env.sleeps(), std::vector<double>({1, 1, 1, 1, 1}));
    EXPECT_EQ(replay().size(), 6u);
    EXPECT_EQ(count_of(read_file("vbox_trace.txt"), "Command: "), 6);
    // Every attempt is traced inside the loop, but the report is written after it, hence six
    // records and one error.
    EXPECT_EQ(count_of(log,
                       "Error in modifyusb for VM: -2135228412\nCommand:\n"
                       "VBoxManage -q modifyvm \"kelpa_test\" --usb off \nOutput:\n"),
              1)
        << log;
    EXPECT_EQ(log.find("Notes:"), std::string::npos);
}

// Asked for retries, a refusal without a code is still run once: the same
// command line would be refused again.
TEST_F(RunnerTest, RefusalWithoutACodeIsReportedOnceAndNotRetried) {
    // The machine must exist, so that the missing controller is what gets refused.
    create_machine();
    std::string command =
        "storageattach \"kelpa_test\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
        "--type hdd --medium \"" +
        slot_dir + "/vm_image.vdi\" ";
    std::string output;
    testing::internal::CaptureStderr();
    int rc = vm.runner().popen(command, output, VBM_OPTIONS("storage attach (fixed disk)"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, VBOX_REFUSED_WITHOUT_CODE);
    // Both names stand for -185, the number the trace and the log show below.
    EXPECT_EQ(rc, ERR_RESULT_START);
    EXPECT_TRUE(env.sleeps().empty());
    EXPECT_EQ(replay().size(), 1u);
    EXPECT_NE(read_file("vbox_trace.txt").find("Exit Code: -185\n"), std::string::npos);
    EXPECT_EQ(count_of(log, "Error in storage attach (fixed disk) for VM: -185\nCommand:\n"), 1u)
        << log;
    EXPECT_NE(log.find("VBoxManage: error: Could not find a controller named 'Hard Disk "
                       "Controller'"),
              std::string::npos)
        << log;
}

// retry(false) ends the loop after the first failure and report(false) keeps the log empty;
// tracing has its own switch and stays on.
TEST_F(RunnerTest, OrdinaryFailureWithSilentFlagsRunsOnceUnreportedButTraced) {
    set_standin_conf("fault * \"modifyvm *\" code 0x80bb0004\n");
    std::string command = "modifyvm \"kelpa_test\" --usb off ";
    std::string output;
    testing::internal::CaptureStderr();
    int rc =
        vm.runner().popen(command, output, VBM_OPTIONS("modifyusb").report(false).retry(false));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, VBOX_E_FILE_ERROR);
    EXPECT_TRUE(env.sleeps().empty());
    EXPECT_EQ(replay().size(), 1u);
    EXPECT_EQ(log, "");
}

TEST_F(RunnerTest, LockAndServiceCodesBackOffEvenWithoutRetriesAndNoteOnce) {
    struct Case {
        const char* action;
        int code;
        const char* note;
    } cases[] = {
        {"code 0x80bb0007", VBOX_E_INVALID_OBJECT_STATE,
         "\nNotes:\n\nAnother VirtualBox management application has locked the session for\n"
         "this VM. KELPA cannot properly monitor this VM\nand so this job will be aborted.\n\n"},
        {"comfail", CO_E_SERVER_EXEC_FAILURE,
         "\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox may need to\n"
         "be reinstalled.\n\n"},
    };
    for (const Case& c : cases) {
        // Both records pile up across commands, so without clearing them the second case would
        // count the first one's attempts and waits.
        clear_trace();
        env.clear_records();
        set_standin_conf(std::string("fault * \"modifyvm *\" ") + c.action + "\n");
        std::string command = "modifyvm \"kelpa_test\" --usb off ";
        std::string output;
        testing::internal::CaptureStderr();
        int rc = vm.runner().popen(command, output, VBM_OPTIONS("modifyusb").retry(false));
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(rc, c.code) << c.action;
        // The first wait is not doubled because retries is still 0, so the waits add up to 31
        // seconds. The sixth failure doubles the delay once more, to 32, but the loop ends before
        // sleeping it.
        EXPECT_EQ(env.sleeps(), std::vector<double>({1, 2, 4, 8, 16})) << c.action;
        EXPECT_EQ(replay().size(), 6u) << c.action;
        // Must stop the test: with a shorter output the unsigned subtraction below would wrap and
        // substr would throw.
        ASSERT_GE(output.size(), strlen(c.note));
        // The notes are appended after the last attempt's output, and the search in notes keeps
        // six equal failures from adding the same text six times.
        EXPECT_EQ(output.substr(output.size() - strlen(c.note)), c.note) << c.action;
        EXPECT_EQ(count_of(output, "Notes:"), 1);
        EXPECT_EQ(count_of(log, "Error in modifyusb for VM:"), 1);
        EXPECT_NE(log.find(c.note), std::string::npos);
    }
}

// A caller that reports the answer itself (the host check) asks once: a lock
// or service error is not backed off, nothing is logged or traced, and how
// the process ended comes back with the result.
TEST_F(RunnerTest, AnswerWithoutPersistenceIsOneQuietAttemptWithItsEnd) {
    struct Case {
        const char* action;
        int code;
    } cases[] = {
        {"code 0x80bb0007", VBOX_E_INVALID_OBJECT_STATE},
        {"comfail", CO_E_SERVER_EXEC_FAILURE},
    };
    for (const Case& c : cases) {
        clear_trace();
        env.clear_records();
        set_standin_conf(std::string("fault * \"list *\" ") + c.action + "\n");
        std::string command = "list hostinfo";
        std::string output;
        VBM_ATTEMPT attempt;
        testing::internal::CaptureStderr();
        int rc = vm.runner().popen(command, output,
                                   VBM_OPTIONS("host check")
                                       .query()
                                       .report(false)
                                       .retry(false)
                                       .trace(false)
                                       .persist(false),
                                   &attempt);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.code) << c.action;
        EXPECT_TRUE(env.sleeps().empty()) << c.action;
        // With tracing off the replay file cannot show the number of attempts, so the
        // environment's own record is counted.
        EXPECT_EQ(env.commands().size(), 1u) << c.action;
        EXPECT_TRUE(replay().empty()) << c.action;
        EXPECT_EQ(log, "") << c.action;
        // Proves that attempt was filled in: started defaults to false, whereas the default
        // exit_status of -1 would pass the last check untouched.
        EXPECT_TRUE(attempt.started);
        EXPECT_FALSE(attempt.timed_out);
        EXPECT_NE(attempt.exit_status, 0) << c.action << ": " << output;
    }
}

TEST_F(RunnerTest, LockClearedDuringBackOffSucceedsOnTheNextAttempt) {
    create_machine();
    // The count limits the fault to the first two matching commands; the third attempt reaches the
    // machine created above and succeeds.
    set_standin_conf("fault 2 \"modifyvm *\" code 0x80bb0007\n");
    std::string command = "modifyvm \"kelpa_test\" --usb off ";
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.runner().popen(command, output, VBM_OPTIONS("modifyusb").retry(false)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(env.sleeps(), std::vector<double>({1, 2}));
    // Notes were gathered during the two failures, but popen adds them to the output only when the
    // final result is a failure.
    EXPECT_EQ(output.find("Notes:"), std::string::npos);
}

// The one test on the real clock: the back-off really waits.
TEST_F(RunnerTest, BackOffWaitsInRealTime) {
    // Hides the fixture's vm with one built on default_env(), whose sleep really waits, instead of
    // the env that records the waits.
    vboxmanage::VBOX_VM vm(default_env(), aid);
    configure_vm(vm);
    create_machine();
    set_standin_conf("fault 2 \"modifyvm *\" code 0x80bb0007\n");
    std::string command = "modifyvm \"kelpa_test\" --usb off ";
    std::string output;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        vm.runner().popen(command, output, VBM_OPTIONS("modifyusb").report(false).retry(false)), 0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, 2.9);  // 1 s, then 2 s
    EXPECT_EQ(replay().size(), 3u);
}

TEST_F(RunnerTest, MissingVBoxManageReportsAPlatformError) {
    std::string empty_dir = slot_dir + "/empty-bin";
    ASSERT_EQ(mkdir(empty_dir.c_str(), 0755), 0);
    setenv("PATH", empty_dir.c_str(), 1);
    std::string command = "--version ";
    std::string output;
    testing::internal::CaptureStderr();
    int rc = vm.runner().popen(command, output, VBM_OPTIONS("version check"));
    std::string log = testing::internal::GetCapturedStderr();
    // Put back before the checks, since the environment belongs to the whole process and later
    // commands must find VBoxManage again.
    setenv("PATH", (vbox_test::standin_dir() + ":" + saved_path).c_str(), 1);
    EXPECT_EQ(rc, ERR_EXEC);
    EXPECT_NE(log.find("Error in version check for VM: -148"), std::string::npos) << log;
}

TEST_F(RunnerTest, HungQueryTimesOutWithoutRetries) {
    env.limit_pass_through_timeout(1);
    set_standin_conf("fault * \"showvminfo *\" delay 30\n");
    std::string command = "showvminfo \"kelpa_test\" --machinereadable ";
    std::string output;
    auto started = std::chrono::steady_clock::now();
    // Retries are on by default here; popen still leaves the loop at ERR_TIMEOUT, so a hung query
    // costs its caller one deadline and not six.
    EXPECT_EQ(vm.runner().popen(command, output, VBM_OPTIONS("VM state").query()), ERR_TIMEOUT);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 20.0);
    EXPECT_EQ(replay().size(), 1u);
    EXPECT_TRUE(env.sleeps().empty());
}

// Every showvminfo hangs until its deadline (scripted: the real expiry is
// proved by the test above).
TEST_F(RunnerTest, HungRegistrationAndStateQueriesReportTheTimeout) {
    env.add_timeout("showvminfo");
    // run() depends on this code being distinct from ERR_NOT_FOUND: on a timeout it asks for a
    // cleanup, while "not found" would make it register or create a VM that may already exist.
    EXPECT_EQ(vm.is_registered(), ERR_TIMEOUT);
    // A hung state poll leaves the flags alone and reports no state.
    vm.set_state_for_test(VM_STATE::RUNNING);
    EXPECT_EQ(vm.poll(false), ERR_EXEC);
    // RUNNING was set first so that a poll that cleared the flag would show. run() powers off only
    // a VM it believes online, so a flag lost to a hung query would skip that step.
    EXPECT_TRUE(vm.is_online());
}

}  // namespace
