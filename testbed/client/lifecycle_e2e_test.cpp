// Start-up and end of life of a task driven by the client stand-in.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/kelpa_api.h"
#include "tests/support/e2e_slot.h"
#include "tests/support/wait_for.h"

namespace {

using test_support::CAPTURED_RUN;

// The three texts tell apart how a task ends up standalone: the init data file is absent, it is
// there but does not parse, or it parses but the shared memory cannot be attached. The tests match
// them as parts of stderr.txt, so they must follow the runtime's wording exactly.
const char* const STANDALONE_OPEN = "Can't open init data file - running in standalone mode";
const char* const STANDALONE_PARSE = "Can't parse init data file - running in standalone mode";
const char* const NO_SHMEM = "Can't set up shared mem: -1. Will run in standalone mode.";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Without a client the reporting calls must still succeed, which the zero results show, while
// nothing of them may turn up on the client's side. The 1.5 second sleep leaves time for messages
// to appear if any were sent. The finish file does not depend on shared memory, so the client
// still sees it.
TEST(RuntimeClientLifecycle, StandaloneWithoutInitData) {
    E2E_SLOT slot;
    CAPTURED_RUN run =
        slot.run_test_app({"--no-init-data", "--shm", "none"},
                          {"standalone", "report:1,2,0.5", "web:http://localhost:1",
                           "rdp:localhost:2", "trickle:v:b", "sleep:1.5", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.has("APP init=0")) << run.text();
    EXPECT_TRUE(run.has("APP standalone=1"));
    EXPECT_TRUE(run.has("APP report=0"));
    EXPECT_TRUE(run.has("APP trickle=0"));
    EXPECT_FALSE(run.has("STATUS"));
    EXPECT_FALSE(run.has("GRAPHICS"));
    EXPECT_FALSE(run.has("ANNOUNCE"));
    EXPECT_TRUE(run.has("FINISH_CALLED status=0"));
    EXPECT_TRUE(contains(slot.read("stderr.txt"), STANDALONE_OPEN)) << slot.read("stderr.txt");
    EXPECT_FALSE(slot.exists("kelpa_lockfile"));
}

// The sleep of 33 seconds outlasts the 30 second heartbeat limit, so a watch that ran in
// standalone mode would have raised the flag by the time of the status.
TEST(RuntimeClientLifecycle, StandaloneHasNoHeartbeatWatch) {
    E2E_SLOT slot;
    CAPTURED_RUN run =
        slot.run_test_app({"--no-init-data", "--shm", "none"}, {"sleep:33", "status", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.has("APP status no_heartbeat=0")) << run.text();
    EXPECT_FALSE(contains(slot.read("stderr.txt"), "No heartbeat"));
}

TEST(RuntimeClientLifecycle, InitDataThatDoesNotParseMeansStandalone) {
    // An empty file, text without tags, a record without its closing tag, and one that ends inside
    // the project preferences.
    const char* const files[] = {"", "junk", "<app_init_data><slot>1</slot>",
                                 "<app_init_data>\n<project_preferences>\n<x/>\n"};
    for (const char* text : files) {
        E2E_SLOT slot;
        std::string file = slot.write_outside("given.xml", text);
        CAPTURED_RUN run = slot.run_test_app({"--init-data", file}, {"standalone", "finish:0"});
        EXPECT_EQ(run.status, 0) << text << "\n" << run.text();
        EXPECT_TRUE(run.has("APP standalone=1")) << text;
        EXPECT_TRUE(contains(slot.read("stderr.txt"), STANDALONE_PARSE)) << text;
        EXPECT_EQ(slot.read("init_data.xml"), text);  // copied byte for byte
    }
}

// The key takes the low 16 bits of the process id shifted by four, so neighbouring processes start
// 16 keys apart: 0x1234 gives 0x5e012340. shmget with neither size nor flags looks a key up
// without creating a segment, and the loop steps on until the lookup fails.
TEST(RuntimeClientLifecycle, SegmentThatCannotBeAttachedMeansStandalone) {
    // A System V key for which no segment exists.
    int missing_key = 0x5e000000 | ((static_cast<int>(getpid()) & 0xffff) << 4);
    while (shmget(missing_key, 0, 0) >= 0) ++missing_key;
    struct CASE {
        std::vector<std::string> client_args;
        // Further text expected in stderr.txt, or null when the common message is all that is
        // checked.
        const char* also_in_stderr;
    };
    std::vector<CASE> cases = {
        {{"--shm", "mmap", "--mmap-size", "0"}, nullptr},    // zero-length file
        {{"--shm", "mmap", "--mmap-size", "100"}, nullptr},  // shorter than eight channels
        {{"--init-data", "", "--shm", "none"}, nullptr},     // mapped file missing
        {{"--init-data", "", "--shm", "none"}, "shmget in attach_shmem"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        E2E_SLOT slot;
        std::vector<std::string> args = cases[i].client_args;
        // The empty second argument is a placeholder: the file lies beside a slot that exists only
        // inside the loop, so its path is filled in here.
        if (args[0] == "--init-data") {
            // The choice depends on the row's position: row 2 gets -1, which stands for a mapped
            // file, and row 3 the unused System V key. Adding or moving rows above them means
            // changing this test.
            int key = i == 2 ? -1 : missing_key;
            args[1] =
                slot.write_outside("given.xml", "<app_init_data>\n<shm_key>" + std::to_string(key) +
                                                    "</shm_key>\n</app_init_data>\n");
        }
        CAPTURED_RUN run = slot.run_test_app(args, {"standalone", "report:1,1,0.1", "finish:0"});
        EXPECT_EQ(run.status, 0) << i << "\n" << run.text();
        EXPECT_TRUE(run.has("APP standalone=1")) << i << "\n" << run.text();
        EXPECT_TRUE(run.has("APP report=0")) << i;
        std::string err = slot.read("stderr.txt");
        EXPECT_TRUE(contains(err, NO_SHMEM)) << i << "\n" << err;
        if (cases[i].also_in_stderr) {
            EXPECT_TRUE(contains(err, cases[i].also_in_stderr)) << err;
        }
    }
}

// Each action ends the task, and the client then reports the exit file in one line. finish passes
// its number on as the exit status, whereas temp_exit ends with 0 whatever its delay. In
// "finish:5:no notice" the words are the message itself, so notice stays 0.
TEST(RuntimeClientLifecycle, FinishAndTemporaryExitFiles) {
    struct {
        const char* action;
        const char* line;
        int status;
    } cases[] = {
        {"finish:3:done:notice", "FINISH_CALLED status=3 notice=1 message=done", 3},
        {"finish:0", "FINISH_CALLED status=0", 0},
        {"finish:5:no notice", "FINISH_CALLED status=5 notice=0 message=no notice", 5},
        {"temp_exit:86400", "TEMPORARY_EXIT delay=86400", 0},
        {"temp_exit:60:VM busy:notice", "TEMPORARY_EXIT delay=60 notice=1 reason=VM busy", 0},
        {"temp_exit:60:VM busy", "TEMPORARY_EXIT delay=60 notice=0 reason=VM busy", 0},
    };
    for (const auto& c : cases) {
        E2E_SLOT slot;
        CAPTURED_RUN run = slot.run_test_app({"--shm", "mmap"}, {c.action});
        EXPECT_EQ(run.status, c.status) << c.action << "\n" << run.text();
        // The whole line is compared, since a find that matches only the beginning would let
        // "FINISH_CALLED status=0" pass with an unexpected message after it.
        EXPECT_EQ(run.find(c.line) >= 0 ? run.lines[run.find(c.line)] : "", c.line) << run.text();
        // This line would mean that the task went on after an action that has to end it.
        EXPECT_FALSE(run.has("APP actions_done")) << c.action;
        EXPECT_FALSE(slot.exists("kelpa_lockfile")) << c.action;
    }
}

// The task asks for a day's delay, and --max-restart-delay cuts it to the 0.5 seconds that the
// RESTART line shows.
TEST(RuntimeClientLifecycle, RestartAfterTemporaryExit) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app({"--restart", "1", "--max-restart-delay", "0.5"},
                                         {"temp_exit:86400:later"});
    EXPECT_EQ(run.status, 0) << run.text();
    int first = run.find("TEMPORARY_EXIT delay=86400 notice=0 reason=later");
    // Each search starts from the previous hit, so the indexes prove the order: exit, restart,
    // second start. The assertions follow in the same order, so the first missing line is the one
    // reported.
    int restart = run.find("RESTART delay=0.5", first);
    int second = run.find("START run=2", restart);
    ASSERT_GE(first, 0) << run.text();
    ASSERT_GT(restart, first);
    ASSERT_GT(second, restart);
    // The second run takes the same action and exits temporarily too. As only one restart is
    // allowed, no third run may follow.
    EXPECT_GT(run.find("TEMPORARY_EXIT", second), second);
    EXPECT_FALSE(run.has("START run=3"));
}

// With the "worker" option the actions run in a child of the process that the client started. The
// child's exit status must come back through the parent unchanged, and the client's suspend,
// resume, quit and abort must reach the child. The 30 second sleeps would exceed the 15 second
// limit if a quit or abort got lost.
TEST(RuntimeClientLifecycle, SupervisorRelaysToWorkerChild) {
    struct {
        std::vector<std::string> client_args;
        std::vector<std::string> actions;
        int status;
        const char* exit_file_line;
    } cases[] = {
        {{}, {"sleep:1", "finish:3"}, 3, "FINISH_CALLED status=3"},
        {{"--at", "1=suspend", "--at", "2=resume", "--at", "3=quit"},
         {"sleep:30"},
         0,
         "NO_EXIT_FILE"},
        {{"--at", "1=abort"}, {"sleep:30"}, 194, "NO_EXIT_FILE"},
    };
    for (const auto& c : cases) {
        E2E_SLOT slot;
        std::vector<std::string> app = {"--options", "main,heartbeat,control,worker"};
        app.insert(app.end(), c.actions.begin(), c.actions.end());
        CAPTURED_RUN run = slot.run_test_app(c.client_args, app);
        EXPECT_EQ(run.status, c.status) << run.text();
        EXPECT_TRUE(run.has("APP init=0")) << run.text();  // the worker's start-up
        EXPECT_TRUE(run.has(c.exit_file_line)) << run.text();
        EXPECT_FALSE(run.has("APP actions_done"));
        EXPECT_LT(run.seconds, 15);
        EXPECT_FALSE(slot.exists("kelpa_lockfile"));
    }
}

// The line of text that contains part, or an empty string.
std::string line_with(const std::string& text, const std::string& part) {
    size_t pos = text.find(part);
    if (pos == std::string::npos) return "";
    size_t start = text.rfind('\n', pos);
    // With no newline before the match it is on the first line, which starts at 0; otherwise the
    // line starts just after that newline.
    start = start == std::string::npos ? 0 : start + 1;
    // For a last line without a newline the length comes out larger than what is left, and substr
    // then stops at the end of the text.
    return text.substr(start, text.find('\n', pos) - start);
}

// A second instance in a slot whose lock is held ends at once with its own
// status and one log line, and leaves no exit file (the client would read it
// as the first instance's).
TEST(RuntimeClientLifecycle, SecondInstanceEndsAtOnceWithoutAnExitFile) {
    E2E_SLOT slot;
    // Runs in the background while the second instance is tried. Its 45 second sleep keeps the
    // lock held well past the second one's start.
    test_support::CAPTURED_CHILD first;
    ASSERT_TRUE(slot.start_test_app(first, {"--shm", "mmap"}, {"sleep:45", "finish:0"}));
    // Wait until the first instance holds the lock.
    ASSERT_TRUE(test_support::wait_until(
        30, [&] { return slot.exists("kelpa_lockfile"); }, 0.1));
    // The file's existence alone does not prove that the lock on it is held, so the first instance
    // gets another half second.
    test_support::sleep_for(0.5);

    test_support::CAPTURED_CHILD second;
    // Started directly in the slot's directory and not through a client, so that it meets the
    // first instance's lock.
    ASSERT_TRUE(second.start({test_app_binary(), "status"}, slot.dir()));
    CAPTURED_RUN run = second.finish(30);
    EXPECT_EQ(run.status, KELPA_EXIT_SLOT_LOCKED) << run.text();
    EXPECT_LT(run.seconds, 10) << "the second instance waited for the lock";
    EXPECT_FALSE(run.has("APP init=")) << run.text();  // never got past start-up
    EXPECT_FALSE(slot.exists("kelpa_temporary_exit"));
    EXPECT_FALSE(slot.exists("kelpa_finish_called"));

    std::string err = slot.read("stderr.txt");
    // Both instances share this log, so the count of one also shows that the second did not repeat
    // the message while retrying.
    EXPECT_EQ(count_of(err, "Can't acquire lockfile"), 1) << err;
    std::string exiting = line_with(err, " Can't acquire lockfile (-154) - exiting: process ");
    ASSERT_FALSE(exiting.empty()) << err;
    EXPECT_NE(exiting.find("/kelpa_lockfile, so another instance runs in this slot"),
              std::string::npos)
        << exiting;
    EXPECT_NE(exiting.find("(exit status 198)"), std::string::npos) << exiting;

    // The first instance must be unaffected: it sleeps to its end and finishes with 0, and only
    // then may the lock file be gone. The 90 second limit covers the 45 second sleep.
    CAPTURED_RUN holder = first.finish(90);
    EXPECT_EQ(holder.status, 0) << holder.text();
    EXPECT_TRUE(holder.has("FINISH_CALLED status=0"));
    EXPECT_FALSE(slot.exists("kelpa_lockfile"));
}

}  // namespace
