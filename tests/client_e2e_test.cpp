// The driver under the client stand-in: the client's control messages
// (quit, abort, suspend, resume, lost client, preference changes, network
// suspension) and what vmpilot reports back (status, trickles, uploads,
// advertised addresses).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <sstream>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 200;

RUN_RESULT run(E2E_SLOT& slot, const std::vector<std::string>& extra,
               const std::vector<std::string>& vmpilot_args = {}) {
    // The 180 here, like the "--timeout 180" of the tests that build their own options, stays
    // below kTimeout, so a stuck job is ended by the client first and the slot's 200 is the outer
    // limit.
    return slot.run_client(slot.client_args(client_options(180, extra), vmpilot_args), kTimeout);
}

// The fraction_done values of the client's STATUS lines, in order.
std::vector<double> reported_fractions(const E2E_SLOT& slot) {
    // An index into the result counts the kept values, not the STATUS lines, because lines can be
    // dropped below.
    std::vector<double> values;
    for (const std::string& line : slot.client_lines("STATUS")) {
        double f = xml_number(line, "fraction_done");
        // Keeps 0, which the start-up report carries, and drops a line for which xml_number gives
        // a negative number.
        if (f >= 0) values.push_back(f);
    }
    return values;
}

// Dates the disk image at the epoch: the random first-checkpoint offset is
// then seeded with 0 and the same on every run.
void fix_checkpoint_offset(const E2E_SLOT& slot) {
    // Value-initialised, so access and modification time are both 0. This has to happen before the
    // client starts, as the driver reads the image's date during the run.
    struct utimbuf times {};
    utime(slot.path("vm_image.vdi").c_str(), &times);
}

// Returns -1 when the log has no such line. A real offset may be 0, so callers must test for a
// negative value and not for zero.
int logged_checkpoint_offset(const std::string& log) {
    size_t pos = log.find("Feature: Checkpoint interval offset (");
    if (pos == std::string::npos) return -1;
    // 37 is the length of the searched text including its opening parenthesis, so atoi starts at
    // the first digit and stops at the first character after the number. A change of the text
    // above needs a new count here.
    return atoi(log.c_str() + pos + 37);
}

// An abort ends the job for good: the code 194 shows up both as exit status and in the finish
// file, and the VM is removed. A quit, in contrast, leaves the VM registered for a later run.
TEST(Client, AbortCleansUpAndFinishesWith194) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    RUN_RESULT r = run(slot, {"--at", "6=abort"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 194) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "194\n");
    EXPECT_FALSE(slot.any_vm_registered());
}

// The job does not enable the saved state, so the quit may cost the guest its progress: no
// snapshot is taken and the VM is switched off. It stays registered, which is why its state can
// still be queried at the end.
TEST(Client, QuitWithoutSaveStatePowersOff) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    RUN_RESULT r = run(slot, {"--at", "6=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\n");
    EXPECT_EQ(slot.replay_count("snapshot"), 0);
    EXPECT_GE(slot.replay_count("poweroff"), 1);
    // The VM is named after the first 16 hex digits of the result name's MD5.
    EXPECT_GE(slot.replay_count("createvm --name \"kelpa_7d70915626473f79\""), 1)
        << slot.read("vbox_replay.txt");
    EXPECT_EQ(slot.vm_state(), "poweroff");
}

// Counterpart of the test above: one job setting turns the same quit into a snapshot plus a saved
// state, and the checkpoint file then holds a non-zero elapsed time for the next run to start
// from.
TEST(Client, QuitWithSaveStateSnapshotsAndSaves) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_vm_savestate_usage/>"));
    slot.write_guest("sleep 600");
    RUN_RESULT r = run(slot, {"--at", "6=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\n");
    EXPECT_GE(slot.replay_count("snapshot"), 1);
    EXPECT_GE(slot.replay_count("savestate"), 1);
    EXPECT_GT(xml_number(slot.read("vbox_checkpoint.xml"), "elapsed_time"), 0);
    EXPECT_EQ(slot.vm_state(), "saved");
}

// No quit is sent here; the client process just goes away at second 6. The driver has to notice
// that itself and leave as it does after a quit, with status 0 and the same temporary exit file,
// so that the job can be resumed.
TEST(Client, LostClientIsATemporaryExit) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    RUN_RESULT r = run(slot, {"--client-pid", "proxy", "--at", "6=vanish"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\n");
}

TEST(Client, QuitAndRestartResumesFromTheSnapshot) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_vm_savestate_usage/>\n<job_duration>1000</job_duration>"));
    // The quit comes during the long sleep, after at least ten passes so that
    // the CPU time has been read.
    slot.write_guest(
        "append shared/trace.txt before\nburn 2\nsleep 20\nappend shared/trace.txt after\n"
        "complete shared/finished 0 0");
    // One call covers both runs: the client quits the first at second 17 and starts the job once
    // more after at most a second. The report and the log therefore hold both runs, and the checks
    // below have to separate them.
    RUN_RESULT r = run(slot, {"--at", "17=quit", "--restart", "1", "--max-restart-delay", "1"});
    std::string out = slot.run_output();
    ASSERT_TRUE(r.exited) << out;
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_NE(out.find("START run=2"), std::string::npos) << out;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
    // The guest went on where it was saved instead of booting again.
    EXPECT_EQ(slot.read("shared/trace.txt"), "before\nafter\n");
    EXPECT_GE(slot.replay_count("snapshot"), 2) << slot.read("vbox_replay.txt");

    // The checkpoint of the first run holds its times; the second run goes
    // on from them.
    std::string checkpoint = slot.read("vbox_checkpoint.xml");
    double elapsed = xml_number(checkpoint, "elapsed_time");
    double cpu = xml_number(checkpoint, "cpu_time");
    // The bounds leave room for a slow start: of the 17 seconds before the quit up to 7 may go to
    // the start-up, and of the guest's "burn 2" a quarter is enough to show that CPU time was
    // measured.
    EXPECT_GE(elapsed, 10);
    EXPECT_GT(cpu, 0.5);
    // Cuts off the first run's reports. Its STATUS lines start from zero and would fail the
    // comparisons with the restored times.
    size_t second = out.find("START run=2");
    ASSERT_NE(second, std::string::npos);
    std::vector<std::string> statuses;
    std::istringstream lines(out.substr(second));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 7, "STATUS ") == 0) statuses.push_back(line);
    }
    ASSERT_GE(statuses.size(), 2u) << out;
    // The start-up report carries the restored CPU time; the loop's reports
    // the fraction of the restored elapsed time.
    EXPECT_GE(xml_number(statuses[0], "current_cpu_time"), cpu - 1e-6) << statuses[0];
    // With a job_duration of 1000 the fraction is elapsed time / 1000: a checkpoint at 12.5
    // seconds demands at least 0.0125, less 1e-6 for the rounding of the printed numbers.
    EXPECT_GE(xml_number(statuses[1], "fraction_done"), elapsed / 1000 - 1e-6) << statuses[1];
}

TEST(Client, SuspendPausesTheVmAndStopsElapsedTime) {
    E2E_SLOT slot;
    // The saved state is needed for the measurement, not for the pause: with it the quit writes a
    // checkpoint, whose elapsed time is compared with the log further down.
    slot.write_job(runnable_job("<enable_vm_savestate_usage/>"));
    slot.write_guest("sleep 600");
    RUN_RESULT r = run(slot, {"--at", "8=suspend", "--at", "18=resume", "--at", "24=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_NE(log.find("VM state change detected. (old = 'running', new = 'paused')"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VM state change detected. (old = 'paused', new = 'running')"),
              std::string::npos);
    EXPECT_GE(slot.replay_count("pause"), 1);
    EXPECT_GE(slot.replay_count("resume"), 1);
    // Both times come from the log, so the start-up before the loop, whose length varies, does not
    // enter the comparison. The assertions below also catch a message that is missing or out of
    // order.
    double loop_start = log_time_of(log, "Setting checkpoint interval to");
    double quit = log_time_of(log, "Stopping VM.");
    ASSERT_GT(loop_start, 0) << log;
    ASSERT_GT(quit, loop_start);
    double elapsed = xml_number(slot.read("vbox_checkpoint.xml"), "elapsed_time");
    // Ten seconds of suspension do not count.
    EXPECT_LT(elapsed, quit - loop_start - 6) << log;
    EXPECT_GT(elapsed, quit - loop_start - 14) << log;
}

TEST(Client, PauseRejectedWithSessionLockIsATemporaryExit) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    slot.write_standin_conf("fault * \"controlvm * pause\" code 0x80BB0007\n");
    RUN_RESULT r = run(slot, {"--at", "6=suspend"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_NE(
        slot.log().find("ERROR: VM task failed to pause, rescheduling task for a later time."),
        std::string::npos)
        << slot.log();
    // The second line is the reason. A plain quit writes the number alone, so comparing the whole
    // file tells the two kinds of temporary exit apart.
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
}

TEST(Client, ResumeRejectedWithSessionLockIsATemporaryExit) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    slot.write_standin_conf("fault * \"controlvm * resume\" code 0x80BB0007\n");
    // The suspend has to succeed first, since a VM that is not paused gives the driver nothing to
    // resume. The fault therefore matches the resume command alone.
    RUN_RESULT r = run(slot, {"--at", "6=suspend", "--at", "9=resume"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_NE(
        slot.log().find("ERROR: VM task failed to resume, rescheduling task for a later time."),
        std::string::npos)
        << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
}

TEST(Client, RegularCheckpointAfterIntervalAndOffset) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<minimum_checkpoint_interval>2</minimum_checkpoint_interval>"));
    slot.write_guest("sleep 600");
    fix_checkpoint_offset(slot);
    // The preference asks for 1 second and the job for at least 2; the larger one becomes the
    // interval, which the log line checked below spells out. The quit at second 60 leaves time for
    // the offset plus several intervals.
    slot.start(client_binary(), slot.client_args({"--init", "checkpoint_period=1", "--timeout",
                                                  "180", "--at", "60=quit"}));
    RUN_RESULT r = slot.finish(kTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    int offset = logged_checkpoint_offset(log);
    // Also catches a missing log line, for which the helper returns -1.
    ASSERT_GE(offset, 0) << log;
    // A precondition of the test rather than of the driver: with an offset below 40 at least some
    // 18 seconds remain for the first regular checkpoint, due at offset + 2, before the quit at
    // 60.
    ASSERT_LT(offset, 40) << "the epoch-dated image should give a small offset";
    EXPECT_NE(log.find("Setting checkpoint interval to 2 seconds. (Higher value of (Preference: 1 "
                       "seconds) or (Vbox_job.xml: 2 seconds))"),
              std::string::npos)
        << log;
    EXPECT_GE(slot.replay_count("snapshot"), 2) << slot.read("vbox_replay.txt");
    // The quit without save state writes no checkpoint: the file holds the
    // last regular one, taken well after the offset.
    double elapsed = xml_number(slot.read("vbox_checkpoint.xml"), "elapsed_time");
    // The first regular checkpoint waits for the offset and one interval, so with an offset of 12
    // the file must say 14 or more. A smaller value would mean that the file still holds an
    // earlier checkpoint.
    EXPECT_GE(elapsed, offset + 2) << log;
}

TEST(Client, CheckpointFailureIsATemporaryExit) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"));
    slot.write_guest("sleep 600");
    fix_checkpoint_offset(slot);
    slot.write_standin_conf("fault * \"snapshot * take *\" code 0x80004005\n");
    // No quit is scheduled, so the failed checkpoint itself has to end the run. If the driver
    // ignored the failure, the guest would sleep on into the client's timeout and the expected
    // message would be missing.
    RUN_RESULT r = slot.run_client(
        slot.client_args({"--init", "checkpoint_period=1", "--timeout", "180"}), kTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    // The searched text stops at the parenthesis, so the test does not depend on the error number
    // that follows it.
    EXPECT_NE(slot.log().find("ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                              "time. ("),
              std::string::npos)
        << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
}

// Snapshots and the checkpoint file are separate steps: the setting drops the snapshots, but the
// elapsed time must still be saved. As a quit without the saved state writes no checkpoint, a time
// of 2 or more can only come from the regular ones.
TEST(Client, DisabledAutomaticCheckpointsStillWriteTheFile) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<disable_automatic_checkpoints/>"));
    slot.write_guest("sleep 600");
    RUN_RESULT r = slot.run_client(
        slot.client_args({"--init", "checkpoint_period=2", "--timeout", "180", "--at", "14=quit"}),
        kTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(slot.replay_count("snapshot"), 0) << slot.read("vbox_replay.txt");
    // Written at the regular checkpoints even though the 600-second minimum
    // has not passed.
    EXPECT_GE(xml_number(slot.read("vbox_checkpoint.xml"), "elapsed_time"), 2) << slot.log();
}

TEST(Client, PreferenceChangeAppliesCpuAndNetworkCaps) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_network/>"));
    slot.write_guest("sleep 600");
    // The limits given with "--init" hold from the start. The two "set" events change the client's
    // preferences at second 7, and reread_app_info a second later makes the driver read them, so
    // both changes arrive together.
    RUN_RESULT r =
        run(slot, {"--init", "cpu_usage_limit=75.9", "--init", "max_bytes_sec_down=102400", "--at",
                   "7=set:cpu_usage_limit=40", "--at", "7=set:max_bytes_sec_up=51200", "--at",
                   "8=reread_app_info", "--at", "14=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_EQ(count_of(log, "Preference change detected"), 2) << log;
    // The cap is a whole percentage: 75.9 is cut to 75, not rounded to 76.
    EXPECT_GE(slot.replay_count("cpuexecutioncap 75"), 1) << slot.read("vbox_replay.txt");
    EXPECT_GE(slot.replay_count("cpuexecutioncap 40"), 1) << slot.read("vbox_replay.txt");
    EXPECT_GE(slot.replay_count("100"), 1);
    EXPECT_GE(slot.replay_count("bandwidthctl"), 1) << slot.read("vbox_replay.txt");
    // The preference is in bytes per second and the command takes units of 1024: 51200 / 1024 =
    // 50.
    EXPECT_GE(slot.replay_count("--limit 50"), 1) << slot.read("vbox_replay.txt");
}

TEST(Client, NetworkSuspensionCutsAndRestoresTheCable) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_network/>"));
    slot.write_guest("sleep 600");
    RUN_RESULT r =
        run(slot, {"--at", "6=suspend_network", "--at", "10=resume_network", "--at", "14=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string replay = slot.read("vbox_replay.txt");
    size_t off = replay.find("setlinkstate1 off");
    ASSERT_NE(off, std::string::npos) << replay;
    // The search starts at the "off" command, so a cable switched on earlier, while the VM was
    // being set up, does not count as the restoration.
    EXPECT_NE(replay.find("setlinkstate1 on", off), std::string::npos) << replay;
}

// The texts of the trickle-up files the client took, joined.
std::string trickles_sent(const E2E_SLOT& slot) {
    // The texts are joined in the order of the client's report, so a test can compare the whole
    // string when it expects exactly one trickle.
    std::string all;
    for (const std::string& f : slot.client_lines("TRICKLE_UP")) {
        // The client reports a path that contains the outbox, a directory beside the slot, while
        // read takes a path relative to the slot. A path ending in slot_outbox/x thus becomes
        // ../slot_outbox/x. Without that directory name in the line, substr would throw
        // out_of_range.
        all += slot.read("../" + f.substr(f.find("slot_outbox")));
    }
    return all;
}

TEST(Client, GuestTrickleFilesAreSentAndConsumed) {
    E2E_SLOT slot;
    slot.write_job(
        runnable_job("<trickle_trigger_file>trickle_a</trickle_trigger_file>\n"
                     "<trickle_trigger_file>trickle_b</trickle_trigger_file>"));
    slot.write_guest("trickle shared/trickle_b <result>42</result>\nsleep 600");
    // The loop looks for trickle files every tenth pass, so the quit must come late enough for one
    // such look after the start-up.
    RUN_RESULT r = run(slot, {"--at", "16=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_NE(log.find("Reporting a trickle. (trickle_b)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Reporting a trickle. (trickle_a)"), std::string::npos);
    EXPECT_FALSE(slot.exists("shared/trickle_b"));
    // Compares everything that was sent: one trickle, with the trigger file's name as its variety
    // and the guest's text unchanged. The trickle_a that the job declares but the guest does not
    // write must add nothing.
    EXPECT_EQ(trickles_sent(slot), "<variety>trickle_b</variety>\n<result>42</result>\n")
        << slot.run_output();
}

TEST(Client, ElapsedTimeTricklesFollowTheInterval) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    RUN_RESULT r = run(slot, {"--at", "15=quit"}, {"--trickle", "4"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_NE(log.find("Feature: Enabling trickle-ups (Interval: 4.000000)"), std::string::npos);
    EXPECT_GE(count_of(log, "Status Report: Trickle-Up Event."), 2) << log;
    // The value sent under the name cpu_time is the elapsed time. Four seconds apart, the trickles
    // due at 4 and 8 both fit into the 15 seconds before the quit.
    std::string sent = trickles_sent(slot);
    EXPECT_NE(sent.find("<variety>cpu_time</variety>\n<cpu_time>4.000000</cpu_time>"),
              std::string::npos)
        << sent;
    EXPECT_NE(sent.find("<cpu_time>8.000000</cpu_time>"), std::string::npos) << sent;
}

TEST(Client, IntermediateUploadIsRequestedThenConfirmed) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<intermediate_upload_file>result.dat</intermediate_upload_file>"));
    slot.write_guest("upload shared/result.dat 100\nsleep 600");
    // The project's logical name in the slot leads to the guest's file.
    ASSERT_EQ(symlink("shared/result.dat", slot.path("result.dat").c_str()), 0);
    RUN_RESULT r = run(slot, {"--at", "35=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    size_t requested = log.find("Reporting an intermediate file. (result.dat)");
    ASSERT_NE(requested, std::string::npos) << log;
    // Searching from the request onwards proves the order: a confirmation counts only if it
    // follows the request.
    EXPECT_NE(log.find("Intermediate file uploaded. (result.dat)", requested), std::string::npos)
        << log << slot.run_output();
    // The quit at second 35 leaves time for further looks at the file, so a count of 1 shows that
    // an uploaded file is not requested again although it stays in place.
    EXPECT_EQ(count_of(log, "Reporting an intermediate file."), 1);
    EXPECT_EQ(slot.read("shared/result.dat").size(), 100u);  // left alone
}

TEST(Client, ProgressFileGivesTheFraction) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<fraction_done_filename>progress.txt</fraction_done_filename>"));
    // The 4 seconds before the write give the loop time to report at least once without a progress
    // file, which the value 0.001 below depends on.
    slot.write_guest("sleep 4\nprogress shared/progress.txt 0.25\nsleep 600");
    RUN_RESULT r = run(slot, {"--at", "14=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::vector<double> fractions = reported_fractions(slot);
    ASSERT_GE(fractions.size(), 2u) << slot.run_output();
    // After the start-up report (0), the loop reports 0.001 while the guest
    // has written no progress file, then the guest's value.
    EXPECT_DOUBLE_EQ(fractions[0], 0);
    EXPECT_DOUBLE_EQ(fractions[1], 0.001);
    EXPECT_DOUBLE_EQ(fractions.back(), 0.25);
}

// The name becomes part of the generated test's name, so it must be unique and consist of letters
// and digits. The expected text is searched for as a substring, not compared with all the guest
// received.
struct FloppyCase {
    const char* name;
    const char* extra_job;
    const char* expected_text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FloppyCase. Without it a failure would print the raw bytes of the three pointers.
void PrintTo(const FloppyCase& c, std::ostream* os) {
    *os << c.name;
}

class Floppy : public ::testing::TestWithParam<FloppyCase> {};

TEST_P(Floppy, GuestReceivesTheUserData) {
    E2E_SLOT slot;
    slot.write_job(runnable_job(std::string("<enable_floppyio/>\n") + GetParam().extra_job));
    // The guest copies what it reads from the floppy into the shared folder, which is how the host
    // side gets to see the data as the guest received it.
    slot.write_guest("floppy-read shared/userdata.txt 30\nsleep 600");
    // The values differ from one another, so a field filled from the wrong source shows up in the
    // expected text.
    RUN_RESULT r =
        run(slot, {"--init", "user_name=Ada", "--init", "userid=17", "--init", "hostid=23",
                   "--init", "user_total_credit=12.5", "--init", "slot=3", "--at", "14=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string received = slot.read("shared/userdata.txt");
    EXPECT_NE(received.find(GetParam().expected_text), std::string::npos) << received << slot.log();
}

// The first case uses the default format, the second the line format that enable_alto_dataformat
// selects. The latter pins the order of the lines and also the values no "--init" supplies: an
// empty authenticator and a host credit of 0.
INSTANTIATE_TEST_SUITE_P(
    Formats, Floppy,
    ::testing::Values(FloppyCase{"InitData", "", "<user_name>Ada</user_name>"},
                      FloppyCase{"KelpaLines", "<enable_alto_dataformat/>",
                                 "KELPA_USERNAME=Ada\nKELPA_AUTHENTICATOR=\nKELPA_USERID=17\n"
                                 "KELPA_HOSTID=23\nKELPA_USER_TOTAL_CREDIT=12.5\n"
                                 "KELPA_HOST_TOTAL_CREDIT=0\n"}),
    [](const ::testing::TestParamInfo<FloppyCase>& info) { return info.param.name; });

TEST(Client, WebApplicationAndRemoteDesktopAreAdvertised) {
    E2E_SLOT slot;
    slot.write_job(
        runnable_job("<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
                     "<enable_remotedesktop/>"));
    slot.write_guest("sleep 600");
    RUN_RESULT r = run(slot, {"--at", "10=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    // The host ports are chosen during the run, so they cannot be written into the test. They are
    // read from the two files here and then looked for in the log and in the client's report,
    // which must all name the same ports.
    int webapi = static_cast<int>(xml_number(slot.read("vbox_webapi.xml"), "host_port"));
    int desktop = static_cast<int>(xml_number(slot.read("vbox_remote_desktop.xml"), "host_port"));
    ASSERT_GT(webapi, 0) << log;
    ASSERT_GT(desktop, 0) << log;
    EXPECT_EQ(slot.read("vbox_webapi.xml"),
              "<webapi>\n  <host_port>" + std::to_string(webapi) + "</host_port>\n</webapi>\n");
    EXPECT_EQ(slot.read("vbox_remote_desktop.xml"), "<remote_desktop>\n  <host_port>" +
                                                        std::to_string(desktop) +
                                                        "</host_port>\n</remote_desktop>\n");
    EXPECT_NE(log.find("Detected: Web Application Enabled (http://localhost:" +
                       std::to_string(webapi) + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("Detected: Remote Desktop Enabled (localhost:" + std::to_string(desktop) + ")"),
        std::string::npos);
    std::string graphics;
    // Joined because the check is that both addresses reached the client, in whichever GRAPHICS
    // line.
    for (const std::string& line : slot.client_lines("GRAPHICS")) graphics += line;
    EXPECT_NE(graphics.find("http://localhost:" + std::to_string(webapi)), std::string::npos)
        << slot.run_output();
    EXPECT_NE(graphics.find("localhost:" + std::to_string(desktop)), std::string::npos);
}

TEST(Client, GraphicsAppSuppressesTheWebApplication) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_network/>\n<pf_guest_port>80</pf_guest_port>"));
    slot.write_guest("sleep 600");
    // The presence of the file is what counts; it is empty. The port is still forwarded and
    // written to vbox_webapi.xml, as the last check shows, and just the advertisement is dropped.
    slot.write("graphics_app", "");
    RUN_RESULT r = run(slot, {"--at", "8=quit"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(slot.log().find("Detected: Web Application Enabled"), std::string::npos);
    EXPECT_GT(xml_number(slot.read("vbox_webapi.xml"), "host_port"), 0);
}

// Trickles the guest writes just before the job ends are sent before it
// leaves: the loop looks for them only every tenth pass, and each of these
// exits comes earlier. The second trickle finds the first not yet taken and
// goes once the client has taken it.
const char* const kLastTrickles =
    "<trickle_trigger_file>trickle_a</trickle_trigger_file>\n"
    "<trickle_trigger_file>trickle_b</trickle_trigger_file>\n";
// Belongs with kLastTrickles, which names the same two files in the job. It ends with a newline so
// that a test can append the guest command that brings about the exit.
const char* const kWriteLastTrickles =
    "trickle shared/trickle_a <result>1</result>\n"
    "trickle shared/trickle_b <result>2</result>\n";

void expect_last_trickles_sent(const E2E_SLOT& slot) {
    std::string sent = trickles_sent(slot);
    std::string log = slot.log();
    EXPECT_NE(sent.find("<variety>trickle_a</variety>\n<result>1</result>\n"), std::string::npos)
        << sent << log;
    EXPECT_NE(sent.find("<variety>trickle_b</variety>\n<result>2</result>\n"), std::string::npos)
        << sent << log;
    EXPECT_FALSE(slot.exists("shared/trickle_a"));
    EXPECT_FALSE(slot.exists("shared/trickle_b"));
    // This is part of the warning the driver logs for a trickle it could not send, as the test
    // with the held trickle expects it. Its absence here rules out a trickle that was given up.
    EXPECT_EQ(log.find("left in the shared folder"), std::string::npos) << log;
}

TEST(Client, TricklesWrittenWithTheCompletionFileAreSent) {
    E2E_SLOT slot;
    slot.write_job(runnable_job(kLastTrickles));
    // The sleep after the completion file keeps the guest running, so the driver has to end the
    // job because of the file and not because the VM stopped.
    slot.write_guest(std::string("sleep 1\n") + kWriteLastTrickles +
                     "complete shared/finished 0 0\nsleep 600");
    RUN_RESULT r = run(slot, {});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n") << slot.log();
    expect_last_trickles_sent(slot);
}

TEST(Client, TricklesWrittenWithTheTemporaryExitFileAreSent) {
    E2E_SLOT slot;
    slot.write_job(
        runnable_job(std::string(kLastTrickles) +
                     "<temporary_exit_trigger_file>tmpexit</temporary_exit_trigger_file>\n"));
    // The guest asks for a delay of 600, and the exit file must carry that number in place of the
    // 86400 of a quit.
    slot.write_guest(std::string("sleep 1\n") + kWriteLastTrickles +
                     "tempexit shared/tmpexit 600 0\nsleep 600");
    RUN_RESULT r = run(slot, {});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "600\n") << slot.log();
    expect_last_trickles_sent(slot);
}

TEST(Client, TricklesWrittenAsTheJobDurationEndsAreSent) {
    E2E_SLOT slot;
    slot.write_job(runnable_job(std::string(kLastTrickles) + "<job_duration>3</job_duration>\n"));
    // Nothing in the script ends the job; the job duration of 3 seconds does. Reaching it counts
    // as success, hence status 0 and a finish file.
    slot.write_guest(std::string(kWriteLastTrickles) + "sleep 600");
    RUN_RESULT r = run(slot, {});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n") << slot.log();
    expect_last_trickles_sent(slot);
}

TEST(Client, TricklesWrittenBeforeTheClientsQuitAreSent) {
    E2E_SLOT slot;
    slot.write_job(runnable_job(kLastTrickles));
    slot.write_guest(std::string(kWriteLastTrickles) + "sleep 600");
    // Second 6 comes before the tenth pass, so the regular look at the trickle files has not
    // happened yet and the sending must be part of leaving.
    RUN_RESULT r = run(slot, {"--at", "6=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\n") << slot.log();
    expect_last_trickles_sent(slot);
}

// A client that never takes a trickle cannot hold the job: it leaves after
// a bounded wait and says what it left.
TEST(Client, ATrickleTheClientNeverTakesIsLeftInTheSharedFolder) {
    E2E_SLOT slot;
    slot.write_job(runnable_job(kLastTrickles));
    slot.write_guest(std::string("sleep 1\n") + kWriteLastTrickles +
                     "complete shared/finished 0 0\nsleep 600");
    // From second 0 on the client leaves the trickle it is handed where it is. The driver has room
    // for one at a time, so trickle_a stays untaken and trickle_b cannot follow, which gives the
    // two different warnings below. The job still finishes with status 0.
    RUN_RESULT r = run(slot, {"--at", "0=hold_trickle"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    std::string log = slot.log();
    EXPECT_NE(
        log.find("WARNING: Trickle trickle_b was not sent; it was left in the shared folder."),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING: The client did not take the last trickle before the exit."),
              std::string::npos)
        << log;
    EXPECT_TRUE(slot.exists("shared/trickle_b"));
}
}  // namespace

namespace {

TEST(Client, QuitDuringStartupAsksForCleanup) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    // Creating the VM takes long enough for the quit to arrive meanwhile.
    slot.write_standin_conf("fault 1 \"createvm *\" delay 3\n");
    // The createvm command lasts 3 seconds, so a quit at second 1 falls into the start-up, before
    // the loop that normally handles it. The driver must still notice it, give its own reason for
    // the exit and not start the VM.
    RUN_RESULT r = run(slot, {"--at", "1=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\nVM environment needed to be cleaned up.\n")
        << slot.log();
    EXPECT_NE(slot.log().find("    KELPA will be notified that it needs to clean up the "
                              "environment.\n    This is a temporary problem"),
              std::string::npos)
        << slot.log();
    EXPECT_EQ(slot.replay_count("startvm"), 0);
}

}  // namespace

namespace {

TEST(Client, ServiceInstallWithVmWindowIsRefused) {
    E2E_SLOT slot;
    slot.write_job(runnable_job());
    slot.write_guest("sleep 600");
    // The project directory with an app_info.xml is what makes the driver report an anonymous
    // platform, the first of the expected messages.
    std::string project = slot.root() + "/project";
    ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    { std::ofstream(project + "/app_info.xml") << "<app_info/>\n"; }
    RUN_RESULT r = run(slot, {"--init", "project_dir=" + project, "--init", "using_sandbox=1",
                              "--init", "vbox_window=1"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0);
    std::string log = slot.log();
    const char* in_order[] = {
        "Detected: Anonymous Platform Enabled",
        "Detected: Sandbox Configuration Enabled",
        "Detected: Headless Mode Disabled",
        "Invalid configuration detected.",
        ("NOTE: KELPA cannot be installed as a service and run VirtualBox in headfull mode at the "
         "same time."),
    };
    // The search resumes from the last match, so the messages must appear in the array's order;
    // one that exists only further up in the log fails as missing.
    size_t pos = 0;
    for (const char* text : in_order) {
        size_t found = log.find(text, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
        pos = found;
    }
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "86400\nIncompatible configuration detected.\n");
    // The refusal comes before any VM is created, so it leaves nothing to clean up.
    EXPECT_EQ(slot.replay_count("createvm"), 0);
}

}  // namespace

namespace {

// Two trickles fall due in the same pass, but the client takes one at a time. The second has to
// wait for the first and must neither replace it nor be lost.
TEST(Client, TricklesOfOnePassAreAllDelivered) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<trickle_trigger_file>trickle_b</trickle_trigger_file>"));
    slot.write_guest("trickle shared/trickle_b <result>7</result>\nsleep 600");
    // The tenth pass sends the guest's trickle and, at elapsed time 9, the
    // first elapsed-time trickle.
    RUN_RESULT r = run(slot, {"--at", "18=quit"}, {"--trickle", "9"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string sent;
    for (const std::string& f : slot.client_lines("TRICKLE_UP")) {
        sent += slot.read("../" + f.substr(f.find("slot_outbox")));
    }
    EXPECT_NE(sent.find("<variety>trickle_b</variety>\n<result>7</result>"), std::string::npos)
        << sent << slot.log();
    // Held back while the client still had the first, then sent.
    EXPECT_NE(sent.find("<variety>cpu_time</variety>\n<cpu_time>"), std::string::npos)
        << sent << slot.log();
    EXPECT_FALSE(slot.exists("shared/trickle_b"));
}

}  // namespace

namespace {

// The file claims 7000 seconds although the slot has no VM. As its CPU time is 0, the driver keeps
// that elapsed time; with a CPU time above 0 it would look for a snapshot, as the checkpoint tests
// show, and start from zero on finding none.
TEST(Client, RestoredElapsedTimeGivesAStatusBlockAtOnce) {
    E2E_SLOT slot;
    slot.write_job(runnable_job("<enable_network/>"));
    slot.write_guest("sleep 600");
    // No CPU time yet, so no snapshot is asked for; the elapsed time counts.
    slot.write("vbox_checkpoint.xml",
               "<vbox_checkpoint>\n    <elapsed_time>7000.000000</elapsed_time>\n"
               "    <cpu_time>0.000000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
               "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
    RUN_RESULT r = run(slot, {"--init", "daily_xfer_limit_mb=100", "--at", "8=quit"});
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    // Exactly one block is expected in the 8-second run: the restored time triggers it at once,
    // and the few seconds that follow must not trigger another.
    EXPECT_EQ(count_of(log, "Status Report: Elapsed Time: '7000.000000'"), 1) << log;
    EXPECT_EQ(count_of(log, "Status Report: CPU Time: '"), 1);
    EXPECT_EQ(count_of(log, "Status Report: Network Bytes Sent (Total): '0.000000'"), 1);
    EXPECT_EQ(count_of(log, "Status Report: Network Bytes Received (Total): '0.000000'"), 1);
    EXPECT_EQ(log.find("Status Report: Job Duration"), std::string::npos);
}

}  // namespace

namespace {

// A job that shares only the project's scratch directory: the directory is
// made before it is shared (VirtualBox refuses a missing host path) and the
// guest writes into it; without a project directory nothing is shared and
// the job still runs to its end.
TEST(Client, ScratchDirectoryAloneIsMadeAndShared) {
    for (bool with_project : {true, false}) {
        SCOPED_TRACE(with_project ? "project directory" : "no project directory");
        // A new slot for each pass, so that the second cannot see the scratch directory, the VM or
        // the replayed commands of the first.
        E2E_SLOT slot;
        // Written out instead of using runnable_job, so that the scratch directory is the one
        // thing shared. With no shared folder there is no completion file either, and the job
        // duration ends the job.
        slot.write_job(
            "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
            "<enable_scratch_directory/>\n<job_duration>3</job_duration>\n");
        slot.write_guest("write scratch/hello from the guest\nsleep 600");
        std::string project = slot.root() + "/project";
        // The directory exists in both passes; they differ in whether the driver is told about it
        // through project_dir.
        ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
        std::vector<std::string> extra;
        if (with_project) extra = {"--init", "project_dir=" + project};
        RUN_RESULT r = run(slot, extra);
        ASSERT_TRUE(r.exited) << slot.run_output();
        EXPECT_EQ(r.status, 0) << slot.log();
        if (with_project) {
            // Read on the host side, under the project directory: the text arrives there only if
            // the driver made the scratch directory and shared that very path with the guest.
            std::ifstream written(project + "/scratch/hello");
            std::string text;
            std::getline(written, text);
            EXPECT_EQ(text, "from the guest") << slot.log();
            EXPECT_EQ(
                slot.replay_count("--name \"scratch\" --hostpath \"" + project + "/scratch\""), 1);
        } else {
            EXPECT_EQ(slot.replay_count("--name \"scratch\""), 0);
            EXPECT_NE(slot.log().find("WARNING: No project directory is known; the scratch "
                                      "directory is not shared."),
                      std::string::npos)
                << slot.log();
        }
        EXPECT_FALSE(slot.any_vm_registered());
    }
}

}  // namespace
