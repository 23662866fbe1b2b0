// The XML files vmpilot reads (vbox_job.xml, init_data.xml,
// vbox_checkpoint.xml), seen from outside: a UTF-8 byte-order mark at the
// start is read as XML allows, and nesting beyond the reader's bound ends
// the reading with the file and line instead of a crash.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 120;
const std::string kMark = "\xEF\xBB\xBF";

std::string nested(int n) {
    std::string text;
    for (int i = 0; i < n; i++) text += "<a>\n";
    return text;
}

std::string checkpoint(double elapsed) {
    return "<vbox_checkpoint>\n    <elapsed_time>" + std::to_string(elapsed) +
           "</elapsed_time>\n    <cpu_time>3.000000</cpu_time>\n    <webapi_port>0</webapi_port>"
           "\n    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n";
}

// A job file saved with a byte-order mark (as some editors do) runs.
TEST(XmlInput, JobFileWithByteOrderMarkRuns) {
    E2E_SLOT slot;
    slot.write("vbox_job.xml", kMark + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>\n" +
                                   runnable_job() + "</vbox_job>\n");
    slot.write_guest("sleep 1\ncomplete shared/finished 0 0");
    // The check first: the run's clean-up deletes the disk image.
    RUN_RESULT check = slot.run(vmpilot_binary(), {"--check", slot.dir()}, kTimeout, false);
    ASSERT_TRUE(check.exited);
    EXPECT_EQ(check.status, 0) << slot.run_output();

    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(log.find("Cannot parse job file"), std::string::npos) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
}

// A checkpoint file with a mark is read: its elapsed time, beyond the job's
// duration, ends the run at once with 197.
TEST(XmlInput, CheckpointWithByteOrderMarkIsRead) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<job_duration>50</job_duration>"));
    slot.write_guest("sleep 600");
    slot.write("vbox_checkpoint.xml", kMark + checkpoint(100));
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 197) << log;
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
}

// init_data.xml with a mark passes the check; nested too deep, the check
// names its line and the start-up runs as with any malformed init data.
TEST(XmlInput, InitDataMarkAndNesting) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    slot.write("init_data.xml", kMark + "<app_init_data>\n<slot>0</slot>\n</app_init_data>\n");
    RUN_RESULT r = slot.run(vmpilot_binary(), {"--check", slot.dir()}, kTimeout, false);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << slot.run_output();

    E2E_SLOT deep;
    deep.write_job(runnable_job());
    deep.write_guest("sleep 600");
    // app_init_data on line 1 and 20000 elements from line 2: the 64th
    // element, on line 65, opens the 65th level.
    deep.write("init_data.xml", "<app_init_data>\n" + nested(20000));
    r = deep.run(vmpilot_binary(), {"--check", deep.dir()}, kTimeout, false);
    std::string out = deep.run_output();
    ASSERT_TRUE(r.exited) << out;
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_NE(out.find("init_data.xml:65: error: elements nested more than 64 deep; vmpilot "
                       "stops reading here\n"),
              std::string::npos)
        << out;
}

// A checkpoint file nested 20000 deep is a damaged one: logged with its
// line, and the job (whose VM is gone) starts from the beginning and ends
// normally.
TEST(XmlInput, DeeplyNestedCheckpointIsDamaged) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 1\ncomplete shared/finished 0 0");
    slot.write("vbox_checkpoint.xml", "<vbox_checkpoint>\n" + nested(20000));
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("VBOX_CHECKPOINT::parse(): vbox_checkpoint.xml:65: elements nested more "
                       "than 64 deep; the rest of the file is not read\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING: vbox_checkpoint.xml is damaged and the VM has no checkpoint "
                       "snapshot to restore"),
              std::string::npos)
        << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
}

}  // namespace
