// What the task reports to the client: status messages, checkpoints,
// trickles, uploads and graphics addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace {

using test_support::CAPTURED_RUN;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(RuntimeClientReports, ReportedStatusAndFullChannel) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app({"--at", "0=hold_status", "--at", "2=release_status"},
                                         {"report:1.5,1,0.25,4321,100,200", "report:2,1,0.5",
                                          "sleep:3", "report:3,2,0.75", "sleep:1", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    std::vector<std::string> reports = run.starting_with("APP report=");
    ASSERT_EQ(reports.size(), 3u) << run.text();
    EXPECT_EQ(reports[0], "APP report=0");
    EXPECT_EQ(reports[1], "APP report=-103");  // the client had not taken the first one
    EXPECT_EQ(reports[2], "APP report=0");
    std::vector<std::string> status = run.starting_with("STATUS ");
    ASSERT_EQ(status.size(), 2u) << run.text();
    EXPECT_EQ(status[0],
              "STATUS <current_cpu_time>1.500000e+00</current_cpu_time>"
              "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>"
              "<fraction_done>2.500000e-01</fraction_done><other_pid>4321</other_pid>"
              "<bytes_sent>100.000000</bytes_sent><bytes_received>200.000000</bytes_received>");
    EXPECT_EQ(status[1],
              "STATUS <current_cpu_time>3.000000e+00</current_cpu_time>"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>"
              "<fraction_done>7.500000e-01</fraction_done>");
}

TEST(RuntimeClientReports, TimerThreadSendsItsOwnStatus) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app(
        {"--init", "fraction_done_start=0.5", "--init", "wu_cpu_time=100"},
        {"--options", "main,heartbeat,control,status", "fraction:0.5", "need_network",
         "network_usage:10:0", "spin:1.5", "sleep:1", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    std::vector<std::string> status = run.starting_with("STATUS ");
    ASSERT_GE(status.size(), 2u) << run.text();
    const std::string& last = status.back();
    EXPECT_TRUE(contains(last, "<want_network>1</want_network>")) << last;
    EXPECT_TRUE(contains(last, "<fraction_done>")) << last;
    EXPECT_TRUE(contains(last, "<bytes_sent>10.000000</bytes_sent>")) << last;
    EXPECT_FALSE(contains(last, "bytes_received")) << last;
    EXPECT_FALSE(contains(last, "other_pid")) << last;
    // After kelpa_finish the fraction is 1, mapped into [0.5, 1].
    bool final_fraction = false;
    for (const std::string& s : status) {
        final_fraction = final_fraction || contains(s, "<fraction_done>1.000000e+00");
    }
    EXPECT_TRUE(final_fraction) << run.text();
    EXPECT_TRUE(contains(status.front(), "<fraction_done>7.500000e-01</fraction_done>"))
        << status.front();
    // CPU time includes that of earlier runs.
    EXPECT_GE(value_after(last, "<current_cpu_time>"), 101);
    EXPECT_EQ(value_after(last, "<checkpoint_cpu_time>"), 100);
}

TEST(RuntimeClientReports, CheckpointPacing) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app(
        {"--init", "checkpoint_period=2"},
        {"checkpoint_wait:10", "checkpoint_done", "checkpoint_wait:10", "checkpoint_done",
         "min_checkpoint:4", "checkpoint_wait:10", "checkpoint_done", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    std::vector<std::string> due = run.starting_with("APP checkpoint_due after=");
    ASSERT_EQ(due.size(), 3u) << run.text();
    // The countdown runs in whole seconds of the timer, so a period of N
    // seconds ends between N - 1 and N seconds after it was restarted.
    double limits[3][2] = {{0.8, 3.5}, {0.8, 3.5}, {2.8, 5.5}};
    for (size_t i = 0; i < 3; ++i) {
        double after = value_after(due[i], "after=");
        EXPECT_GE(after, limits[i][0]) << due[i];
        EXPECT_LE(after, limits[i][1]) << due[i];
    }
    EXPECT_EQ(run.starting_with("APP checkpoint_completed=0").size(), 3u);
}

TEST(RuntimeClientReports, TricklesAndUploads) {
    E2E_SLOT slot;
    // The client leaves the first announcement unread for a while, so that a
    // second trickle and two uploads all wait for the next one.
    CAPTURED_RUN run =
        slot.run_test_app({"--at", "0=hold_trickle", "--at", "3=release_trickle"},
                          {"write:a.txt:AAA", "write:b.txt:BBB", "trickle:first:one", "sleep:1.6",
                           "trickle:second:<two/>", "upload:a.txt", "upload:b.txt", "upload:c.txt",
                           "upload_status:a.txt", "wait_upload:a.txt:15", "wait_upload:b.txt:15",
                           "wait_upload:c.txt:15", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    std::vector<std::string> announce = run.starting_with("ANNOUNCE ");
    ASSERT_EQ(announce.size(), 2u) << run.text();
    EXPECT_EQ(announce[0], "ANNOUNCE <have_new_trickle_up/>");
    EXPECT_EQ(announce[1], "ANNOUNCE <have_new_trickle_up/><have_new_upload_file/>");
    // The second trickle is refused while the client has not taken the
    // first, which is kept and sent; the refusal announces it once more.
    EXPECT_TRUE(run.has("APP trickle=0")) << run.text();
    EXPECT_TRUE(run.has("APP trickle=-199")) << run.text();
    ASSERT_TRUE(run.has("TRICKLE_UP file=" + slot.outbox() + "/trickle_up_1.xml")) << run.text();
    EXPECT_EQ(test_support::read_file(slot.outbox() + "/trickle_up_1.xml"),
              "<variety>first</variety>\none");
    EXPECT_TRUE(run.has("TRICKLE_UP_MISSING"));

    EXPECT_TRUE(run.has("APP upload_status a.txt=-161"));  // before the client answered
    EXPECT_TRUE(run.has("UPLOAD name=a.txt status=0"));
    EXPECT_TRUE(run.has("UPLOAD name=b.txt status=0"));
    EXPECT_TRUE(run.has("UPLOAD name=c.txt status=-163"));
    EXPECT_TRUE(run.has("APP upload_status a.txt=0")) << run.text();
    EXPECT_TRUE(run.has("APP upload_status b.txt=0"));
    EXPECT_TRUE(run.has("APP upload_status c.txt=-163"));
    EXPECT_EQ(test_support::read_file(slot.outbox() + "/a.txt"), "AAA");
    EXPECT_EQ(slot.read("kelpa_ufs_b.txt"), "<status>0</status>\n");
    EXPECT_FALSE(slot.exists("kelpa_ufr_a.txt"));
}

TEST(RuntimeClientReports, GraphicsAddressesOneAfterTheOther) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app(
        {"--shm", "mmap"}, {"web:http://localhost:8080", "rdp:localhost:3389", "sleep:3.5",
                            "rdp:localhost:3390", "sleep:1.5", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    std::vector<std::string> graphics = run.starting_with("GRAPHICS ");
    ASSERT_EQ(graphics.size(), 3u) << run.text();
    EXPECT_EQ(graphics[0], "GRAPHICS <web_graphics_url>http://localhost:8080</web_graphics_url>");
    EXPECT_EQ(graphics[1], "GRAPHICS <remote_desktop_addr>localhost:3389</remote_desktop_addr>");
    EXPECT_EQ(graphics[2], "GRAPHICS <remote_desktop_addr>localhost:3390</remote_desktop_addr>");
}

TEST(RuntimeClientReports, GraphicsStatusFileInTheSlot) {
    E2E_SLOT slot;
    CAPTURED_RUN run = slot.run_test_app(
        {"--at", "0.5=suspend"},
        {"wait:suspended=1:10", "graphics_write:12.5,20,0.25", "graphics_read", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.has("APP graphics_read=0 cpu=12.5 elapsed=20 fraction=0.25 suspended=1"))
        << run.text();
    EXPECT_TRUE(contains(slot.read("graphics_status.xml"), "        <suspended>1</suspended>\n"));
}

// Everything at once, many times over: under ThreadSanitizer this shows any
// access that the two threads of the task share without synchronisation.
TEST(RuntimeClientReports, BusyTaskAndBusyClient) {
    E2E_SLOT slot;
    std::string script;
    for (int i = 0; i < 30; ++i) {
        script += std::to_string(0.5 + i * 0.1) + (i % 2 ? " resume\n" : " suspend\n");
    }
    script += "2 reread_app_info\n2.5 heartbeat:<heartbeat/><wss>5</wss>\n";
    std::string script_file = slot.write_outside("script.txt", script);
    CAPTURED_RUN run = slot.run_test_app(
        {"--heartbeat-period", "0.1", "--init", "checkpoint_period=1", "--script", script_file},
        {"write:stress.txt:x", "stress:3:lock_free", "stress:2", "finish:0"});
    ASSERT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.has("APP stress placed=")) << run.text();
    EXPECT_TRUE(run.has("STATUS <current_cpu_time>"));
    EXPECT_TRUE(run.has("GRAPHICS "));
    EXPECT_TRUE(run.has("ANNOUNCE "));
    EXPECT_TRUE(run.has("UPLOAD name=stress.txt status=0"));
}

}  // namespace
