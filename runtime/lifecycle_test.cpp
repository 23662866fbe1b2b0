// Start-up pieces and pacing that run without the timer thread.
#include "runtime/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/client.h"
#include "runtime/graphics.h"
#include "runtime/kelpa_api.h"
#include "runtime/runtime_state.h"
#include "runtime/timer.h"
#include "tests/support/slot_dir_test.h"

namespace {

// Runs each test in a fresh temporary directory.
class RuntimeLifecycleTest : public test_support::SlotDirTest {
  protected:
    // A runtime of the test's own, apart from the process's.
    RUNTIME_STATE state;

    // The check comes right after the base set-up because a fatal failure there ends only the base
    // function, and this body would otherwise go on. A minimum of 0 lets the checkpoint interval
    // follow the period that a test sets.
    void SetUp() override {
        SlotDirTest::SetUp();
        if (HasFatalFailure()) return;
        state.min_checkpoint_period = 0;
    }
    // Writes into the current directory and replaces earlier contents, so one test can feed
    // several texts under the same name. A failed assertion leaves only this helper, not the
    // calling test.
    void write(const char* name, const char* text) {
        FILE* f = fopen(name, "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
};

TEST_F(RuntimeLifecycleTest, CheckpointInterval) {
    struct {
        double period;
        int min;
        int interval;
    } cases[] = {
        {59.9, 0, 59}, {59.9, 120, 120}, {0, 0, 300},    {1e300, 0, 2147483647},
        {NAN, 0, 300}, {-5, 0, 300},     {600, 60, 600},
    };
    // A period of 59.9 is cut to 59, and a minimum of 120 then raises it to 120. Zero, negative
    // and NaN periods fall back to 300, and 1e300 is held at the largest int because it would not
    // fit one.
    for (const auto& c : cases) {
        state.aid.checkpoint_period = c.period;
        state.min_checkpoint_period = c.min;
        EXPECT_EQ(checkpoint_interval(state), c.interval) << c.period << " " << c.min;
    }
    state.min_checkpoint_period = 0;
}

TEST_F(RuntimeLifecycleTest, MinimumPeriodRaisesCountdown) {
    state.time_until_checkpoint = 59;
    set_min_checkpoint_period(state, 120);
    EXPECT_EQ(state.time_until_checkpoint, 120);
    // A lower minimum must not shorten a countdown that is already running, so 120 stays.
    set_min_checkpoint_period(state, 10);
    EXPECT_EQ(state.time_until_checkpoint, 120);
    state.min_checkpoint_period = 0;
}

TEST_F(RuntimeLifecycleTest, InitDataMissingOrMalformed) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_init_data_file(state), -108);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  " Can't open init data file - running in standalone mode\n"),
              std::string::npos);
    // With no file to supply a period, the record still ends up with 300, the value that
    // checkpoint_interval also falls back to.
    EXPECT_EQ(state.aid.checkpoint_period, 300);

    // The cases are no text at all, text without markup, a record cut off before its closing tag,
    // and a foreign root element. Only a nonzero result is asked for, since the exact code is the
    // parser's.
    const char* bad[] = {"", "junk", "<app_init_data><slot>3</slot>", "<other/>"};
    for (const char* text : bad) {
        write("init_data.xml", text);
        testing::internal::CaptureStderr();
        EXPECT_NE(parse_init_data_file(state), 0) << text;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      " Can't parse init data file - running in standalone mode\n"),
                  std::string::npos)
            << text;
    }
}

// A file the client wrote that cannot be read is no reason for standalone
// mode; a FIFO is refused without waiting for a writer.
TEST_F(RuntimeLifecycleTest, InitDataPresentButUnreadable) {
    // The log line gives the absolute path, so the expected text has to be built from the current
    // directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string path = std::string(cwd) + "/init_data.xml";
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"directory", [] { ASSERT_EQ(mkdir("init_data.xml", 0755), 0); }, "not a regular file"},
        {"FIFO", [] { ASSERT_EQ(mkfifo("init_data.xml", 0644), 0); }, "not a regular file"},
        {"no permission",
         [this] {
             write("init_data.xml", "<app_init_data>\n</app_init_data>\n");
             ASSERT_EQ(chmod("init_data.xml", 0), 0);
         },
         "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Permissions do not stop the superuser.
        bool readable =
            access("init_data.xml", R_OK) == 0 && std::string(c.what) == "no permission";
        testing::internal::CaptureStderr();
        int result = parse_init_data_file(state);
        std::string err = testing::internal::GetCapturedStderr();
        if (!readable) {
            // This code differs from the -108 of a missing file, which lets a caller tell an
            // unreadable file from standalone mode.
            EXPECT_EQ(result, -102);
            EXPECT_NE(err.find(" Can't read init data file " + path + ": " + c.reason + "\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(err.find("standalone"), std::string::npos) << err;
            EXPECT_EQ(state.aid.checkpoint_period, 300);
        }
        // One of the two calls removes what the case made, and the other fails without effect. The
        // name must be free again before the next case creates its own object.
        rmdir("init_data.xml");
        unlink("init_data.xml");
    }
}

TEST_F(RuntimeLifecycleTest, InitDataIsReadAndPublished) {
    write("init_data.xml",
          "<app_init_data>\n<slot>4</slot>\n<client_pid>77</client_pid>\n"
          "<fraction_done_start>0.25</fraction_done_start>\n<shm_key>-1</shm_key>\n"
          "</app_init_data>\n");
    EXPECT_EQ(parse_init_data_file(state), 0);
    APP_INIT_DATA aid;
    make_runtime_client(state)->reread_init_data(aid);  // parses again, then copies
    EXPECT_EQ(aid.slot, 4);
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.checkpoint_period, 0);  // a parse starts from a cleared record
    // The parse also copies these values out of the record into fields of the state itself. The
    // end fraction is not in the text and still comes out as 1.
    EXPECT_EQ(state.client_pid, 77);
    EXPECT_DOUBLE_EQ(state.fraction_done_start, 0.25);
    EXPECT_DOUBLE_EQ(state.fraction_done_end, 1);
    state.client_pid = 0;
}

TEST_F(RuntimeLifecycleTest, MessagePrefix) {
    char buf[64];
    kelpa_msg_prefix(buf, sizeof(buf));
    std::string prefix = buf;
    ASSERT_GE(prefix.size(), 8u) << prefix;
    // The digits stand at the places of hours, minutes and seconds, with the colons at 2 and 5
    // checked separately.
    for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(isdigit(prefix[i])) << prefix;
    EXPECT_EQ(prefix[2], ':');
    EXPECT_EQ(prefix[5], ':');
    EXPECT_EQ(prefix.substr(8), " (" + std::to_string(getpid()) + "):");
    // Six bytes hold five characters and the terminator, so a prefix starting "12:34:56" is cut to
    // "12:34".
    char small[6];
    kelpa_msg_prefix(small, sizeof(small));
    EXPECT_EQ(std::string(small), prefix.substr(0, 5));
}

TEST_F(RuntimeLifecycleTest, StandaloneReportsGoNowhere) {
    state.standalone = true;
    EXPECT_EQ(report_app_status_aux(state, 1, 2, 0.5, 0, 0, 0), 0);
    EXPECT_EQ(report_app_status_aux(state, 1, 2, 0.5, 99, 1, 2), 0);
    EXPECT_TRUE(send_app_status_msg(state, 1, 2));  // nothing to send counts as sent
    set_web_graphics_url(state, "http://localhost:1");
    set_remote_desktop_addr(state, "localhost:2");
    {
        // The two send flags are read under the mutex, and the inner block releases it before the
        // client is asked anything.
        MUTEX_LOCK lock(state.graphics_mutex);
        EXPECT_FALSE(state.send_web_graphics_url);
        EXPECT_FALSE(state.send_remote_desktop_addr);
    }
    EXPECT_TRUE(make_runtime_client(state)->is_standalone());
    state.standalone = false;
}

TEST_F(RuntimeLifecycleTest, NetworkAndProgressCalls) {
    // Asking for the network does not make it available; that answer changes only when the state's
    // own field is set.
    need_network(state);
    EXPECT_FALSE(network_available(state));
    state.network_available = 1;
    EXPECT_TRUE(network_available(state));
    network_done(state);
    EXPECT_EQ(state.want_network, 0);
    set_fraction_done(state, 0.4);
    EXPECT_DOUBLE_EQ(fraction_done(state), 0.4);
    // Each count stands for one tick of the 0.1-second timer, so 25 ticks make 2.5 seconds.
    state.running_interrupt_count = 25;
    EXPECT_DOUBLE_EQ(elapsed_time(state), 2.5);
    state.running_interrupt_count = 0;
}

TEST_F(RuntimeLifecycleTest, CheckpointDueEntersCriticalSection) {
    state.checkpoint_due = false;
    EXPECT_FALSE(time_to_checkpoint(state));
    state.checkpoint_due = true;
    // With the minimum at 0 this period becomes the new countdown of 42 once the checkpoint is
    // completed.
    state.aid.checkpoint_period = 42;
    state.aid.wu_cpu_time = 100;
    EXPECT_TRUE(time_to_checkpoint(state));
    EXPECT_EQ(state.in_critical_section, 1);
    checkpoint_completed(state);
    EXPECT_EQ(state.in_critical_section, 0);
    EXPECT_FALSE(state.checkpoint_due);
    EXPECT_EQ(state.time_until_checkpoint, 42);
    // The 100 seconds of earlier runs are the floor, and the CPU time of this process comes on
    // top. The exact sum is unknown, hence the lower bound.
    EXPECT_GE(state.last_checkpoint_cpu_time, 100);
    double cpu = wu_cpu_time(state);
    EXPECT_EQ(cpu, state.last_checkpoint_cpu_time);
}

}  // namespace
