// The client's heartbeats and control messages reaching a running task.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace {

using test_support::CAPTURED_RUN;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Index of the first "APP status" line at or after from that contains part.
int status_with(const CAPTURED_RUN& run, const std::string& part, int from) {
    // Each pass resumes one line past the last status line looked at, so status lines without part
    // are skipped. A result of -1 means that no such line is left.
    for (int i = run.find("APP status", from); i >= 0; i = run.find("APP status", i + 1)) {
        if (contains(run.lines[i], part)) return i;
    }
    return -1;
}

// The eight client events fall at seconds 1 to 8 and the task watches for 9.5 seconds, so the last
// one still has time to show. The requests are only recorded here: the quit at second 7 must not
// end the task, because the abort of second 8 is expected in a later status.
TEST(RuntimeClientConversation, ControlAndHeartbeatMessagesReachStatus) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app(
        {"--heartbeat-extra", "<wss>123456</wss><max_wss>654321</max_wss>", "--at", "1=suspend",
         "--at", "2=resume", "--at", "3=control:<suspend/><resume/>", "--at", "4=reread_app_info",
         "--at", "5=suspend_network", "--at", "6=resume_network", "--at", "7=quit", "--at",
         "8=abort"},
        {"watch:9.5", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    // The leading blank in " suspended=1" keeps it from matching inside "network_suspended=1". The
    // order of the parts is the order of the client's events.
    const char* expected[] = {" suspended=1",        " suspended=0",        "reread=1",
                              "network_suspended=1", "network_suspended=0", "quit_request=1",
                              "abort_request=1"};
    int at = 0;
    for (const char* part : expected) {
        // The search starts at the line of the previous match, not after it, so one status line
        // may meet two expectations, but a change that shows up too early fails. A missing part
        // gives -1, which is below at and stops the test.
        int next = status_with(run, part, at);
        ASSERT_GE(next, at) << part << "\n" << run.text();
        at = next;
    }
    // The message holding both suspend and resume never showed the task suspended.
    int resumed = status_with(run, " suspended=0", status_with(run, " suspended=1", 0));
    // The loop above has already found both states, so resumed is the index of the first status
    // line after the suspension ended. The control message with both tags comes at second 3, after
    // that line, hence any later " suspended=1" would stem from it.
    EXPECT_LT(status_with(run, " suspended=1", resumed), 0) << run.text();
    EXPECT_GE(status_with(run, "wss=123456 max_wss=654321", 0), 0) << run.text();
    EXPECT_TRUE(run.has("SENT channel=control <suspend/><resume/>"));
}

// With "act" among the options the runtime itself ends the process on quit or abort. Each case
// sleeps 20 seconds at its end, so a request that was not acted on shows as "APP actions_done" and
// a run longer than the 15 seconds allowed.
TEST(RuntimeClientConversation, RuntimeActingOnControlMessagesExits) {
    struct {
        const char* event;
        std::vector<std::string> actions;
        int status;
        const char* seen_before_exit;
    } cases[] = {
        {"1=quit", {"sleep:20"}, 0, nullptr},
        {"1=abort", {"sleep:20"}, 194, nullptr},
        // Inside a critical section the quit is recorded; the exit follows its end.
        {"1=quit", {"begin_cs", "sleep:2.5", "status", "end_cs", "sleep:20"}, 0, "quit_request=1"},
    };
    for (const auto& c : cases) {
        E2E_SLOT slot;
        std::vector<std::string> app = {"--options", "main,heartbeat,control,act"};
        app.insert(app.end(), c.actions.begin(), c.actions.end());
        CAPTURED_RUN run = slot.run_test_app({"--at", c.event}, app);
        EXPECT_EQ(run.status, c.status) << c.event << "\n" << run.text();
        EXPECT_TRUE(run.has("EXIT run=1 status=" + std::to_string(c.status))) << run.text();
        // The process was ended by the runtime and not by a finish or temporary exit action, so
        // neither exit file may be there.
        EXPECT_TRUE(run.has("NO_EXIT_FILE")) << run.text();
        EXPECT_FALSE(run.has("APP actions_done"));
        EXPECT_LT(run.seconds, 15) << run.text();
        // In the third case the quit arrives at second 1, inside the 2.5 second sleep of the
        // critical section. The status printed afterwards must show the request, which proves that
        // the process outlived it until end_cs.
        if (c.seen_before_exit) {
            EXPECT_GE(status_with(run, c.seen_before_exit, 0), 0) << run.text();
        }
        EXPECT_FALSE(slot.exists("kelpa_lockfile"));
    }
}

// The task sleeps for 5 seconds and is suspended from 1 to 3.5, which leaves about 2.5 seconds of
// running time. The bounds allow one second either way, and counting the suspended time would give
// about 5 and fail.
TEST(RuntimeClientConversation, ActingRuntimeHoldsTheTaskWhileSuspended) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app(
        {"--at", "1=suspend", "--at", "3.5=resume"},
        {"--options", "main,heartbeat,control,act", "sleep:5", "elapsed", "status", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    int elapsed = run.find("APP elapsed=");
    ASSERT_GE(elapsed, 0) << run.text();
    // The 2.5 suspended seconds do not count as running time.
    double running = value_after(run.lines[elapsed], "elapsed=");
    EXPECT_GE(running, 1.5) << run.text();
    EXPECT_LE(running, 3.5) << run.text();
    EXPECT_TRUE(run.has("APP status no_heartbeat=0 suspended=0")) << run.text();
}

// The descendant writes a time to ticks.txt at each tick, so a suspension shows as a gap between
// two neighbouring ticks. From 1.5 to 4 that gap is about 2.5 seconds, which the bounds 1.8 and
// 3.5 enclose.
TEST(RuntimeClientConversation, DescendantsAreSuspendedResumedAndEnded) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app({"--at", "1.5=suspend", "--at", "4=resume"},
                                         {"--options", "main,heartbeat,control,act,child",
                                          "spawn_ticker:ticks.txt", "sleep:5.5", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    int ticker = run.find("APP ticker pid=");
    ASSERT_GE(ticker, 0) << run.text();
    int pid = static_cast<int>(value_after(run.lines[ticker], "pid="));
    std::istringstream ticks(slot.read("ticks.txt"));
    double previous = 0, t = 0, longest_gap = 0;
    int count = 0;
    while (ticks >> t) {
        // The first tick has no predecessor; without the count test its distance from zero would
        // be taken as a gap.
        if (count++) longest_gap = std::max(longest_gap, t - previous);
        previous = t;
    }
    EXPECT_GT(count, 20) << slot.read("ticks.txt");
    EXPECT_GE(longest_gap, 1.8);  // stopped from the suspend to the resume
    EXPECT_LE(longest_gap, 3.5);
    bool gone = false;
    // The descendant may outlive the run for a moment, so its end is polled for up to 50 times 0.1
    // seconds.
    for (int i = 0; i < 50 && !gone; ++i) {
        gone = !test_support::process_running(pid);
        if (!gone) test_support::sleep_for(0.1);
    }
    EXPECT_TRUE(gone) << "descendant " << pid << " still runs";
    // A descendant that survived is killed here, so that a failed test leaves no process behind.
    if (!gone) kill(pid, SIGKILL);
}

// Heartbeats stop at second 1, so the loss is due at about 31. The task goes on after it and
// reports the time itself, within the 50 seconds that its wait allows.
TEST(RuntimeClientConversation, HeartbeatLossAfterThirtySeconds) {
    E2E_SLOT slot;
    CAPTURED_RUN run =
        slot.run_test_app({"--at", "1=heartbeat_stop"}, {"wait:no_heartbeat=1:50", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    int reached = run.find("APP reached no_heartbeat=1");
    ASSERT_GE(reached, 0) << run.text();
    double after = value_after(run.lines[reached], "after=");
    EXPECT_GE(after, 25);
    EXPECT_LE(after, 36);
    std::string err = slot.read("stderr.txt");
    EXPECT_TRUE(contains(err, " No heartbeat from client for 30 sec - exiting\n")) << err;
    EXPECT_TRUE(contains(err, " timer handler: client dead, exiting\n")) << err;
}

// The exit status is 0 here, as it would be after a normal end, so the proof lies in the duration
// and in the missing "APP actions_done": the 60 second sleep was cut short.
TEST(RuntimeClientConversation, HeartbeatLossEndsActingRuntime) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app({"--no-heartbeat"},
                                         {"--options", "main,heartbeat,control,act", "sleep:60"});
    EXPECT_EQ(run.status, 0) << run.text();
    EXPECT_GE(run.seconds, 25);
    EXPECT_LE(run.seconds, 45);
    EXPECT_FALSE(run.has("APP actions_done"));
    EXPECT_TRUE(contains(slot.read("stderr.txt"), "No heartbeat from client for 30 sec"));
}

// No heartbeat is sent at all, so silence alone would raise the flag after about 30 seconds. The
// upper bound of 13.5 can be met only by noticing that the client's process is gone.
TEST(RuntimeClientConversation, VanishedClientIsNoticedWithinTenSeconds) {
    E2E_SLOT slot;
    CAPTURED_RUN run =
        slot.run_test_app({"--client-pid", "proxy", "--no-heartbeat", "--at", "2=vanish"},
                          {"wait:no_heartbeat=1:30", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    int reached = run.find("APP reached no_heartbeat=1");
    ASSERT_GE(reached, 0) << run.text();
    double after = value_after(run.lines[reached], "after=");
    EXPECT_GE(after, 2);         // not before the client went away
    EXPECT_LE(after, 2 + 11.5);  // within ten seconds of it
    EXPECT_TRUE(contains(slot.read("stderr.txt"), " KELPA client no longer exists - exiting\n"));
}

// The suspend at 3.5 follows all the malformed messages, so reaching suspended=1 shows that the
// control channel is still being read after them.
TEST(RuntimeClientConversation, BadClientMessagesAreIgnored) {
    E2E_SLOT slot;
    std::string long_text(2000, 'q');
    CAPTURED_RUN run = slot.run_test_app(
        {"--at", "1=control:garbage<<>>&;", "--at", "1.3=unterminated:control", "--at",
         "1.6=unterminated:heartbeat", "--at", "1.9=control:" + long_text, "--at",
         "2.2=heartbeat:<wss>abc</wss><max_wss>", "--at", "2.5=unterminated:trickle_down", "--at",
         "2.8=trickle_down:<upload_file_status/>junk", "--at", "3.5=suspend"},
        {"upload:none.txt", "wait:suspended=1:15", "status", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.has("APP reached suspended=1")) << run.text();
    // No flag but the suspension may be set, and the heartbeat with "abc" as its figure must leave
    // both wss and max_wss at 0.
    EXPECT_TRUE(
        run.has("APP status no_heartbeat=0 suspended=1 quit_request=0 reread=0 "
                "abort_request=0 wss=0 max_wss=0"))
        << run.text();
}

// The client changes the limit at second 1 and asks for the reread only at 1.5; in the other order
// the task could read the old value again.
TEST(RuntimeClientConversation, ChangedInitDataIsReread) {
    E2E_SLOT slot;
    CAPTURED_RUN run =
        slot.run_test_app({"--init", "cpu_usage_limit=100", "--at", "1=set:cpu_usage_limit=40",
                           "--at", "1.5=reread_app_info"},
                          {"init_data", "wait:reread=1:10", "reread", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    int first = run.find("APP aid ");
    int reread = run.find("APP reread=0");
    ASSERT_GE(first, 0) << run.text();
    // The reread line must follow the first printout, since it marks where the search for the
    // second one starts.
    ASSERT_GT(reread, first) << run.text();
    EXPECT_TRUE(contains(run.lines[first], "cpu_usage_limit=100"));
    EXPECT_TRUE(contains(run.lines[run.find("APP aid ", reread)], "cpu_usage_limit=40"));
}

}  // namespace
