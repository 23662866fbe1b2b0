// The timer thread's message handling, applied to the runtime state without
// starting the thread.
#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/graphics.h"
#include "runtime/kelpa_api.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "tests/support/wait_for.h"

namespace {

// Feeds message texts straight into the handlers, with no segment attached and no timer thread
// running. Each test gets a new fixture and so a new state, and interrupt_count is set by hand
// where time matters.
class RuntimeTimerTest : public ::testing::Test {
  protected:
    // A runtime of the test's own, apart from the process's.
    RUNTIME_STATE state;

    void SetUp() override {
        KELPA_STATUS& s = state.status;
        s.no_heartbeat = 0;
        s.suspended = 0;
        s.quit_request = 0;
        s.reread_init_data_file = 0;
        s.abort_request = 0;
        s.working_set_size = 0;
        s.max_working_set_size = 0;
        s.network_suspended = 0;
        state.in_critical_section = 0;
        state.suspend_pending = false;
        state.exit_requested = false;
        state.network_available = 0;
        // By default the runtime only records requests; tests of its own reactions switch that on
        // with set_options(true).
        set_options(false);
    }
    void set_options(bool act) {
        KELPA_OPTIONS options{};
        options.main_program = 1;
        options.check_heartbeat = 1;
        options.handle_process_control = 1;
        options.act_on_control_msgs = act ? 1 : 0;
        // The message handler reads the options under this mutex, so they are written under it
        // too.
        MUTEX_LOCK lock(state.control_mutex);
        state.options = options;
    }
    // Has to stay below state: members are initialised in the order of their declaration, and this
    // reference binds to a part of it.
    KELPA_STATUS& status = state.status;
};

TEST_F(RuntimeTimerTest, ControlMessagesRecordRequests) {
    apply_process_control_msg(state, "<suspend/>");
    EXPECT_EQ(status.suspended, 1);
    apply_process_control_msg(state, "<resume/>");
    EXPECT_EQ(status.suspended, 0);
    // Surrounding text is ignored. Suspend is applied first and resume second, so the flag ends at
    // 0.
    apply_process_control_msg(state, "junk <suspend/> and <resume/> together");
    EXPECT_EQ(status.suspended, 0);
    apply_process_control_msg(state, "<reread_app_info/><network_available/>");
    EXPECT_EQ(status.reread_init_data_file, 1);
    EXPECT_EQ(state.network_available, 1);
    apply_process_control_msg(state, "<quit/>");
    EXPECT_EQ(status.quit_request, 1);
    // quit_request is still set from the message before, yet the abort is reached, because a
    // runtime that does not act never returns early at the quit step.
    apply_process_control_msg(state, "<abort/>");
    EXPECT_EQ(status.abort_request, 1);
    EXPECT_FALSE(state.exit_requested);  // the program acts on them itself
}

TEST_F(RuntimeTimerTest, JunkControlMessagesChangeNothing) {
    // Near misses: a bare word, an opening tag without the slash, a tag without its closing
    // bracket, a closing tag and bytes that are not text. A tag counts only in its complete form.
    const char* junk[] = {"", "suspend", "<suspend>", "<<quit/", "</abort>", "\x01\x02\xff"};
    for (const char* msg : junk) {
        apply_process_control_msg(state, msg);
        EXPECT_EQ(status.suspended, 0) << msg;
        EXPECT_EQ(status.quit_request, 0) << msg;
        EXPECT_EQ(status.abort_request, 0) << msg;
    }
}

TEST_F(RuntimeTimerTest, ActingRuntimeDefersQuitAndSuspendInsideCriticalSection) {
    set_options(true);
    // An open critical section makes the handler record the quit without requesting the exit.
    state.in_critical_section = 1;
    apply_process_control_msg(state, "<quit/>");
    EXPECT_EQ(status.quit_request, 1);
    EXPECT_FALSE(state.exit_requested);
    // The earlier quit is looked at again here and held back again, so this call does not request
    // an exit either.
    apply_process_control_msg(state, "<suspend/>");
    EXPECT_EQ(status.suspended, 0);
    EXPECT_TRUE(state.suspend_pending);
    // The suspension never took effect, so the resume only has to cancel the pending one.
    apply_process_control_msg(state, "<resume/>");
    EXPECT_FALSE(state.suspend_pending);
}

TEST_F(RuntimeTimerTest, EndCriticalSectionNeverGoesBelowZero) {
    begin_critical_section(state);
    end_critical_section(state);
    // One end too many. If the count went to -1, the next begin would bring it only to 0 and that
    // section would protect nothing.
    end_critical_section(state);
    EXPECT_EQ(state.in_critical_section, 0);
    begin_critical_section(state);
    EXPECT_EQ(state.in_critical_section, 1);
    end_critical_section(state);
}

TEST_F(RuntimeTimerTest, HeartbeatValues) {
    state.interrupt_count = 50;
    state.heartbeat_giveup_count = 0;
    apply_heartbeat_msg(state, "<heartbeat/><wss>1.5e9</wss><max_wss>2e9</max_wss>");
    // Tick 50 plus the 300 ticks of HEARTBEAT_GIVEUP_TICKS.
    EXPECT_EQ(state.heartbeat_giveup_count, 350);
    EXPECT_DOUBLE_EQ(status.working_set_size, 1.5e9);
    EXPECT_DOUBLE_EQ(status.max_working_set_size, 2e9);

    // Values that are not finite numbers leave the fields as they were.
    const char* bad[] = {"<wss>abc</wss>", "<wss></wss>", "<wss>1e999</wss>", "<wss>nan</wss>"};
    // One case for each way the conversion can fail: no digits, nothing between the tags,
    // overflow, and a NaN that strtod itself accepts.
    for (const char* msg : bad) {
        apply_heartbeat_msg(state, msg);
        EXPECT_DOUBLE_EQ(status.working_set_size, 1.5e9) << msg;
    }
    EXPECT_EQ(state.heartbeat_giveup_count, 350);  // none of them was a heartbeat
}

TEST_F(RuntimeTimerTest, SuspendNetworkFollowsEachHeartbeat) {
    struct {
        const char* msg;
        int suspended;
    } cases[] = {
        {"<heartbeat/><suspend_network/>", 1},
        {"<heartbeat/>", 0},
        {"<suspend_network />", 1},
        {"<suspend_network>0</suspend_network>", 0},
        {"<suspend_network>1</suspend_network>", 1},
        {"<heartbeat/><suspend_network>x", 0},
    };
    // The cases share one state and their order matters: each expected 0 follows an expected 1, so
    // it shows that the flag is really cleared. The last tag is unfinished and counts as absent.
    for (const auto& c : cases) {
        apply_heartbeat_msg(state, c.msg);
        EXPECT_EQ(status.network_suspended, c.suspended) << c.msg;
    }
}

TEST_F(RuntimeTimerTest, ClientWithoutPidIsDeadAfterGiveupCount) {
    state.client_pid = 0;
    state.interrupt_count = 300;
    // The limit itself is still in time; one tick more is too late.
    state.heartbeat_giveup_count = 300;
    EXPECT_FALSE(client_dead(state));
    state.interrupt_count = 301;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client_dead(state));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  " No heartbeat from client for 30 sec - exiting\n"),
              std::string::npos);
}

TEST_F(RuntimeTimerTest, ClientPidIsProbedEveryTenSeconds) {
    state.client_pid = static_cast<int>(getpid());
    // By the heartbeat rule tick 1000 would be far past a limit of 0. With a pid set only the
    // probe counts, and this process exists.
    state.heartbeat_giveup_count = 0;
    state.interrupt_count = 1000;
    EXPECT_FALSE(client_dead(state));  // alive; missing heartbeats do not count

    pid_t child = fork();
    // _exit skips the exit handlers and stream buffers the child inherited from the test program.
    if (child == 0) _exit(0);
    // The child must be reaped first: a zombie still has its pid, and kill with signal 0 would
    // succeed on it.
    ASSERT_TRUE(test_support::reap_within(child, nullptr, 30))
        << "the child did not exit within 30 s";
    state.client_pid = static_cast<int>(child);
    state.interrupt_count = 1010;  // not a multiple of 100: no probe
    EXPECT_FALSE(client_dead(state));
    // The next multiple of 100, so the probe runs and finds no such process.
    state.interrupt_count = 1100;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client_dead(state));
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find(" KELPA client no longer exists - exiting\n"),
        std::string::npos);
    state.client_pid = 0;
}

TEST(RuntimeStatusMessageTest, ReportFormat) {
    char buf[1024];
    // The last three arguments are zero, so the optional elements for them do not appear.
    format_report_status_msg(buf, sizeof(buf), 12.5, 10, 0.25, 0, 0, 0);
    EXPECT_STREQ(buf,
                 "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
                 "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
                 "<fraction_done>2.500000e-01</fraction_done>\n");
    format_report_status_msg(buf, sizeof(buf), 1, 2, 0.5, 4321, 100, 200.5);
    EXPECT_STREQ(buf,
                 "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
                 "<fraction_done>5.000000e-01</fraction_done>\n"
                 "<other_pid>4321</other_pid>\n"
                 "<bytes_sent>100.000000</bytes_sent>\n"
                 "<bytes_received>200.500000</bytes_received>\n");
}

TEST(RuntimeStatusMessageTest, TimerFormatMapsFractionIntoItsRange) {
    char buf[1024];
    // The range is 0.5 to 1.0, so half of the task gives 0.5 + 0.5 * 0.5 = 0.75. Zero bytes sent
    // leaves that element out.
    format_timer_status_msg(buf, sizeof(buf), 3, 1, 1, 0.5, 0.5, 1.0, 0, 7);
    EXPECT_STREQ(buf,
                 "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
                 "<want_network>1</want_network>\n"
                 "<fraction_done>7.500000e-01</fraction_done>\n"
                 "<bytes_received>7.000000</bytes_received>\n");
    // No fraction before the first kelpa_fraction_done (-1).
    format_timer_status_msg(buf, sizeof(buf), 3, 1, 0, -1, 0, 1, 0, 0);
    EXPECT_EQ(std::string(buf).find("fraction_done"), std::string::npos);
    // Huge byte counts still come as whole elements.
    format_timer_status_msg(buf, sizeof(buf), 3, 1, 0, -1, 0, 1, 1e300, 1e300);
    // "%f" writes 1e300 with 301 digits before the point and 6 after it, 308 characters in all.
    // That fits the 512-byte piece, and both elements fit into buf.
    EXPECT_NE(std::string(buf).find("</bytes_sent>\n<bytes_received>1"), std::string::npos);
    EXPECT_NE(std::string(buf).find("</bytes_received>\n"), std::string::npos);
    // The bound holds for a small buffer.
    format_timer_status_msg(buf, 40, 3, 1, 1, 0.5, 0, 1, 5, 5);
    // 39 characters and the terminator fill the 40 bytes. The first element alone takes 50 with
    // its newline, so the cut falls inside its closing tag.
    EXPECT_EQ(strlen(buf), 39u);
}

// Two runtimes in one process, each on a segment of its own, share nothing:
// a tick of one reads and answers only its own client, and the process's own
// runtime (the real client's) sees neither.
TEST(RuntimeStatesTest, TwoRuntimesInOneProcessAreIndependent) {
    // Keeps a state together with the segment and holder it points to, so all three live equally
    // long.
    struct RUNTIME {
        RUNTIME_STATE state;
        SHMEM_SEGMENT segment{};
        CLIENT_SHMEM holder;
    };
    std::unique_ptr<RUNTIME> a(new RUNTIME), b(new RUNTIME);
    for (RUNTIME* r : {a.get(), b.get()}) {
        // Stands in for attaching: the holder points at ordinary memory, with the segment zeroed
        // and its channels empty.
        r->holder.shm = &r->segment;
        r->state.client_shmem.store(&r->holder);
        MUTEX_LOCK lock(r->state.control_mutex);
        r->state.options.check_heartbeat = 1;
        r->state.options.handle_process_control = 1;
    }
    // Each runtime gets a different message, so one that ends up in the wrong state shows in the
    // checks below.
    ASSERT_TRUE(channel_send(a->segment.process_control_request, "<quit/>"));
    ASSERT_TRUE(channel_send(b->segment.heartbeat, "<heartbeat/><wss>7</wss>"));
    int giveup_a = a->state.heartbeat_giveup_count;
    for (RUNTIME* r : {a.get(), b.get()}) {
        // timer_handler expects its caller to hold this mutex, as the timer thread does. This is
        // tick 1, so only the channels are read and the once-a-second part, with its status
        // message, is not reached.
        MUTEX_LOCK tick(r->state.tick_mutex);
        timer_handler(r->state);
    }
    EXPECT_EQ(a->state.status.quit_request, 1);
    EXPECT_EQ(b->state.status.quit_request, 0);
    EXPECT_DOUBLE_EQ(b->state.status.working_set_size, 7);
    EXPECT_DOUBLE_EQ(a->state.status.working_set_size, 0);
    // No heartbeat came for a, so its limit has not moved, while b's is its own tick 1 plus 300.
    EXPECT_EQ(a->state.heartbeat_giveup_count, giveup_a);
    EXPECT_EQ(b->state.heartbeat_giveup_count, 1 + HEARTBEAT_GIVEUP_TICKS);
    EXPECT_EQ(kelpa_status.quit_request, 0);

    // Each task's report and address go to its own client only.
    EXPECT_EQ(report_app_status_aux(a->state, 1, 2, 0.5, 0, 0, 0), 0);
    EXPECT_TRUE(channel_full(a->segment.app_status));
    EXPECT_FALSE(channel_full(b->segment.app_status));
    set_web_graphics_url(b->state, "http://b");
    // Forwarding is called for both, but only b has an address set, so a's reply channel must stay
    // empty.
    forward_graphics_addresses(a->state);
    forward_graphics_addresses(b->state);
    EXPECT_FALSE(channel_full(a->segment.graphics_reply));
    char msg[SHMEM_MSG_SIZE];
    ASSERT_TRUE(channel_get(b->segment.graphics_reply, msg));
    EXPECT_STREQ(msg, "<web_graphics_url>http://b</web_graphics_url>");
}

}  // namespace
