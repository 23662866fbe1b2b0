// vmpilot following the client stand-in on a real VM: progress, trickles and
// uploads, suspend and resume, checkpoints by live snapshot, quit with and
// without the saved state and the restart after it, the floppy's user data
// read by the guest, the CPU cap, network suspension, and the VM process's
// id, CPU time and priority. The guest's files in the shared folder are
// written by the test (the boot-program guest has no shared-folder driver).
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "tests/realvm/realvm_support.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_for.h"

namespace {

const int kRunTimeout = 280;

using realvm::job;
using realvm::put_guest_file;

std::vector<std::string> options(std::vector<std::string> extra = {}) {
    return client_options(240, extra);
}

// Ends a job whose guest is still running by its completion file.
void complete(realvm::SLOT& slot) {
    put_guest_file(slot, "finished", "0\n0\n");
    RUN_RESULT r = slot.finish(120);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    EXPECT_EQ(slot.read("kelpa_finish_called"), "0\n");
}

bool wait_for_output(const realvm::SLOT& slot, const std::string& text, int timeout_seconds) {
    return test_support::wait_until(
        timeout_seconds, [&]() { return slot.run_output().find(text) != std::string::npos; });
}

// Waits until the guest has logged more steps than it had.
bool wait_for_more_steps(const realvm::SLOT& slot, size_t more, int timeout_seconds) {
    size_t before = realvm::guest_steps(slot.log()).size();
    return test_support::wait_until(
        timeout_seconds, [&]() { return realvm::guest_steps(slot.log()).size() >= before + more; });
}

std::vector<double> reported_fractions(const realvm::SLOT& slot) {
    std::vector<double> values;
    for (const std::string& line : slot.client_lines("STATUS")) {
        double f = xml_number(line, "fraction_done");
        if (f >= 0) values.push_back(f);
    }
    return values;
}

std::string trickles_sent(const realvm::SLOT& slot) {
    std::string all;
    for (const std::string& f : slot.client_lines("TRICKLE_UP")) {
        all += slot.read("../" + f.substr(f.find("slot_outbox")));
    }
    return all;
}

int logged_vm_pid(const std::string& log) {
    const std::string marker = "Successfully started VM. (PID = '";
    size_t pos = log.find(marker);
    return pos == std::string::npos ? 0 : atoi(log.c_str() + pos + marker.size());
}

// The snapshot names of `snapshot VM list` output.
std::vector<std::string> snapshot_names(const realvm::SLOT& slot) {
    std::vector<std::string> names;
    std::istringstream lines(slot.vboxmanage("snapshot \"" + slot.vm_name() + "\" list"));
    std::string line;
    while (std::getline(lines, line)) {
        size_t pos = line.find("Name: ");
        if (pos == std::string::npos) continue;
        size_t end = line.find(" (UUID: ", pos);
        names.push_back(line.substr(pos + 6, end == std::string::npos ? end : end - pos - 6));
    }
    return names;
}

TEST(RealVmClient, ProgressFileGivesTheFraction) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job("<fraction_done_filename>progress</fraction_done_filename>"));
    slot.write_guest_job("steps 600\n");
    slot.start(client_binary(), slot.client_args(options()));
    ASSERT_TRUE(slot.wait_for_guest("step 2", 120)) << slot.log();
    put_guest_file(slot, "progress", "0.25\n");
    ASSERT_TRUE(wait_for_output(slot, "<fraction_done>2.500000e-01</fraction_done>", 30))
        << slot.run_output();
    put_guest_file(slot, "progress", "0.25\n0.5\n");
    ASSERT_TRUE(wait_for_output(slot, "<fraction_done>5.000000e-01</fraction_done>", 30))
        << slot.run_output();
    complete(slot);
    std::vector<double> fractions = reported_fractions(slot);
    ASSERT_GE(fractions.size(), 3u);
    // No progress file yet: 0.001; then the guest's values, in order.
    EXPECT_DOUBLE_EQ(fractions[1], 0.001);
    auto quarter = std::find(fractions.begin(), fractions.end(), 0.25);
    ASSERT_NE(quarter, fractions.end());
    EXPECT_NE(std::find(quarter, fractions.end(), 0.5), fractions.end());
    slot.expect_nothing_left();
}

TEST(RealVmClient, TricklesAndAnIntermediateUpload) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(
        job("<trickle_trigger_file>trickle_a</trickle_trigger_file>\n"
            "<intermediate_upload_file>result.dat</intermediate_upload_file>"));
    ASSERT_EQ(symlink("shared/result.dat", slot.path("result.dat").c_str()), 0);
    slot.write_guest_job("steps 600\n");
    slot.start(client_binary(), slot.client_args(options()));
    ASSERT_TRUE(slot.wait_for_guest("step 2", 120)) << slot.log();
    put_guest_file(slot, "trickle_a", "<result>42</result>\n");
    put_guest_file(slot, "result.dat", std::string(100, 'r'));
    ASSERT_TRUE(slot.wait_for_log("Intermediate file uploaded. (result.dat)", 60)) << slot.log();
    ASSERT_TRUE(wait_for_output(slot, "TRICKLE_UP", 30)) << slot.run_output();
    complete(slot);
    std::string log = slot.log();
    EXPECT_EQ(count_of(log, "Reporting a trickle. (trickle_a)"), 1) << log;
    EXPECT_FALSE(slot.exists("shared/trickle_a"));
    EXPECT_EQ(trickles_sent(slot), "<variety>trickle_a</variety>\n<result>42</result>\n");
    EXPECT_EQ(count_of(log, "Reporting an intermediate file. (result.dat)"), 1) << log;
    EXPECT_NE(slot.run_output().find("UPLOAD name=result.dat status=0"), std::string::npos)
        << slot.run_output();
    slot.expect_nothing_left();
}

TEST(RealVmClient, SuspendPausesTheVmAndItsGuest) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job("<job_duration>30</job_duration>"));
    slot.write_guest_job("steps 600\n");
    slot.start(client_binary(),
               slot.client_args(options({"--at", "15=suspend", "--at", "30=resume"})));
    // No showvminfo of the test's while vmpilot builds the VM: VirtualBox
    // 7.0's bandwidthctl, meeting the shared session it holds, refuses the
    // group ("cannot be created while the VM is running") with status 0.
    ASSERT_TRUE(slot.wait_for_log("Successfully started VM.", 120)) << slot.log();
    ASSERT_TRUE(slot.wait_for_state("paused", 60)) << slot.log();
    // The guest stands still while the VM is paused.
    size_t steps_paused = realvm::guest_steps(slot.log()).size();
    sleep(5);
    EXPECT_EQ(slot.vm_state(), "paused");
    EXPECT_EQ(realvm::guest_steps(slot.log()).size(), steps_paused) << slot.log();
    ASSERT_TRUE(slot.wait_for_state("running", 30)) << slot.log();
    ASSERT_TRUE(wait_for_more_steps(slot, 2, 30)) << slot.log();
    std::string vbox_log = slot.vbox_log();

    RUN_RESULT r = slot.finish(kRunTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    std::string log = slot.log();
    EXPECT_NE(log.find("VM state change detected. (old = 'running', new = 'paused')"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VM state change detected. (old = 'paused', new = 'running')"),
              std::string::npos)
        << log;
    // VirtualBox's own account of the pause and the resume.
    size_t suspending = vbox_log.find("Changing the VM state from 'RUNNING' to 'SUSPENDING'");
    ASSERT_NE(suspending, std::string::npos) << vbox_log;
    EXPECT_NE(vbox_log.find("Console: Machine state changed to 'Paused'", suspending),
              std::string::npos);
    size_t resuming = vbox_log.find("Changing the VM state from 'SUSPENDED' to 'RESUMING'");
    ASSERT_NE(resuming, std::string::npos) << vbox_log;
    EXPECT_NE(vbox_log.find("Console: Machine state changed to 'Running'", resuming),
              std::string::npos);
    // The pause lasted the client's suspension, and the guest logged
    // nothing during it.
    double paused_at = realvm::vbox_log_time(vbox_log, "to 'SUSPENDING'");
    double resumed_at = realvm::vbox_log_time(vbox_log, "to 'RESUMING'");
    EXPECT_GT(resumed_at - paused_at, 10) << vbox_log;
    EXPECT_EQ(vbox_log.substr(suspending, resuming - suspending).find("Guest Log:"),
              std::string::npos)
        << vbox_log;
    EXPECT_NE(vbox_log.find("Guest Log: step ", resuming), std::string::npos) << vbox_log;
    // Elapsed time stood still too: the 30-second job took 30 seconds of
    // running plus the 15 of the pause.
    double started = log_time_of(log, "Successfully started VM.");
    double finished = log_time_of(log, "Deregistering VM.");
    ASSERT_GT(started, 0);
    EXPECT_GT(finished - started, 30 + 10) << log;
    slot.expect_nothing_left();
}

TEST(RealVmClient, CheckpointsByLiveSnapshotKeepOnlyTheLatest) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job("<minimum_checkpoint_interval>3</minimum_checkpoint_interval>"));
    slot.write_guest_job("steps 600\n");
    slot.start(client_binary(),
               slot.client_args({"--init", "checkpoint_period=3", "--timeout", "240"}));
    // The epoch-dated image gives the same first-checkpoint offset each time.
    ASSERT_TRUE(slot.wait_for_log("Deleting stale snapshot.", 150)) << slot.log();
    ASSERT_TRUE(slot.wait_for_log("Checkpoint completed.", 30));
    // Checkpoints follow each other every 3 s, and each takes its snapshot
    // before it deletes the stale one: between two of them the VM holds only
    // the latest, and never more than two.
    size_t most = 0;
    bool only_latest = test_support::wait_until(30, [&] {
        size_t count = snapshot_names(slot).size();
        most = std::max(most, count);
        return count == 1;
    });
    EXPECT_TRUE(only_latest) << slot.vboxmanage("snapshot \"" + slot.vm_name() + "\" list");
    EXPECT_LE(most, 2u) << slot.log();
    std::string vbox_log = slot.vbox_log();
    complete(slot);
    std::string log = slot.log();
    EXPECT_GE(count_of(log, "Creating new snapshot for VM."), 2) << log;
    // A live snapshot: the guest went on while it was taken.
    EXPECT_NE(vbox_log.find("Changing the VM state from 'SUSPENDED' to 'RESUMING'"),
              std::string::npos);
    std::string checkpoint = slot.read("vbox_checkpoint.xml");
    EXPECT_GT(xml_number(checkpoint, "elapsed_time"), 3) << checkpoint;
    slot.expect_nothing_left();
}

// Quit and restart: with enable_vm_savestate_usage the VM's state is saved
// and the guest goes on where it was; without, the VM is powered off and the
// restart goes back to the last checkpoint's snapshot.
TEST(RealVmClient, QuitWithSavedStateThenRestartResumesTheGuest) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job("<enable_vm_savestate_usage/>"));
    slot.write_guest_job("steps 600\n");
    slot.start(client_binary(), slot.client_args(options({"--at", "25=quit", "--restart", "1",
                                                          "--max-restart-delay", "2"})));
    ASSERT_TRUE(wait_for_output(slot, "START run=2", 120)) << slot.run_output() << slot.log();
    ASSERT_TRUE(slot.wait_for_log("Restore completed.", 60)) << slot.log();
    ASSERT_TRUE(wait_for_more_steps(slot, 4, 60)) << slot.log();
    std::string first_run_log = slot.vbox_log(1);
    std::string second_run_log = slot.vbox_log();
    complete(slot);

    std::string log = slot.log();
    EXPECT_EQ(slot.read("kelpa_temporary_exit"), "") << "the second run finished";
    // VirtualBox 7.0 saves a running VM by suspending it first.
    size_t saving = first_run_log.find("Console: Machine state changed to 'Saving'");
    ASSERT_NE(saving, std::string::npos) << first_run_log;
    EXPECT_NE(first_run_log.find("Changing the VM state from 'SUSPENDED' to 'SAVING'", saving),
              std::string::npos);
    EXPECT_NE(first_run_log.find("Console: Machine state changed to 'Saved'", saving),
              std::string::npos);
    // The VM stayed paused from the quit's snapshot to the save: the
    // snapshot restored at the restart holds the saved moment.
    size_t snapshot = first_run_log.rfind("Console: Machine state changed to 'OnlineSnapshotting'");
    ASSERT_NE(snapshot, std::string::npos) << first_run_log;
    EXPECT_EQ(first_run_log.find("to 'RESUMING'", snapshot), std::string::npos) << first_run_log;
    EXPECT_NE(second_run_log.find("Changing the VM state from 'CREATED' to 'LOADING'"),
              std::string::npos)
        << second_run_log;
    // The guest booted once and counted on across the restart. Its own
    // account is in the VM's logs of the two runs: vmpilot's echo misses the
    // lines of the last moments before the save.
    EXPECT_EQ(count_of(log, "Guest Log: guest: started"), 1) << log;
    std::vector<int> steps = realvm::guest_steps(first_run_log + second_run_log);
    ASSERT_GE(steps.size(), 6u) << first_run_log << second_run_log;
    int repeated = 0, skipped = 0;
    for (size_t i = 1; i < steps.size(); ++i) {
        if (steps[i] <= steps[i - 1]) repeated += steps[i - 1] - steps[i] + 1;
        if (steps[i] > steps[i - 1] + 1) skipped += steps[i] - steps[i - 1] - 1;
    }
    EXPECT_EQ(repeated, 0) << first_run_log << second_run_log;
    EXPECT_EQ(skipped, 0) << first_run_log << second_run_log;
    slot.expect_nothing_left();
}

TEST(RealVmClient, QuitWithoutSavedStateThenRestartFromTheSnapshot) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job("<minimum_checkpoint_interval>3</minimum_checkpoint_interval>"));
    slot.write_guest_job("steps 600\n");
    slot.start(client_binary(),
               slot.client_args({"--init", "checkpoint_period=3", "--timeout", "240", "--at",
                                 "40=quit", "--restart", "1", "--max-restart-delay", "2"}));
    ASSERT_TRUE(wait_for_output(slot, "START run=2", 150)) << slot.run_output() << slot.log();
    ASSERT_TRUE(slot.wait_for_log("Restore completed.", 60)) << slot.log();
    ASSERT_TRUE(wait_for_more_steps(slot, 3, 60)) << slot.log();
    complete(slot);

    std::string log = slot.log();
    EXPECT_NE(log.find("Powering off VM."), std::string::npos);
    // The second run went back to the snapshot: the guest did not boot
    // again, and it counted on from a step it had already logged.
    EXPECT_EQ(count_of(log, "Guest Log: guest: started"), 1) << log;
    size_t restore = log.find("Restore completed.");
    std::vector<int> before = realvm::guest_steps(log.substr(0, restore));
    std::vector<int> after = realvm::guest_steps(log.substr(restore));
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // The loop echoes the guest's lines once a pass, so the step the guest
    // logged in the last moment before the quit's snapshot may be missing
    // from the first run's echo: the restored guest goes on at most one step
    // past the last one echoed.
    EXPECT_LE(after.front(), before.back() + 1) << log;
    EXPECT_GT(after.front(), 1) << log;
    slot.expect_nothing_left();
}

// A checkpoint file emptied between two runs: the second run takes the
// elapsed time from the name of the snapshot the real VirtualBox lists as
// current, restores it, and the guest counts on from where it was.
TEST(RealVmClient, DamagedCheckpointFileRestoresTheSnapshotByItsName) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job("<minimum_checkpoint_interval>3</minimum_checkpoint_interval>"));
    slot.write_guest_job("steps 600\n");
    RUN_RESULT first = slot.run_client(
        slot.client_args(options({"--init", "checkpoint_period=3", "--at", "40=quit"})),
        kRunTimeout);
    ASSERT_TRUE(first.exited) << slot.run_output();
    ASSERT_EQ(slot.read("kelpa_temporary_exit"), "86400\n") << slot.log();
    std::vector<std::string> names = snapshot_names(slot);
    ASSERT_EQ(names.size(), 1u) << slot.log();
    const std::string seconds = names[0].substr(names[0].find('_') + 1);
    unlink(slot.path("kelpa_temporary_exit").c_str());
    slot.write("vbox_checkpoint.xml", "");
    const size_t first_log = slot.log().size();

    slot.start(client_binary(), slot.client_args(options()));
    ASSERT_TRUE(slot.wait_for_log("Restore completed.", 120)) << slot.log();
    ASSERT_TRUE(wait_for_more_steps(slot, 3, 60)) << slot.log();
    complete(slot);
    std::string log = slot.log();
    std::string second_log = log.substr(first_log);
    EXPECT_NE(second_log.find("WARNING: vbox_checkpoint.xml is damaged; restoring the VM's "
                              "snapshot '" +
                              names[0] + "' with the elapsed time of its name (" + seconds +
                              " seconds) and CPU time from 0."),
              std::string::npos)
        << second_log;
    EXPECT_EQ(count_of(log, "Guest Log: guest: started"), 1) << log;
    std::vector<int> after = realvm::guest_steps(second_log);
    ASSERT_FALSE(after.empty());
    EXPECT_GT(after.front(), 1) << log;
    slot.expect_nothing_left();
}

TEST(RealVmClient, GuestReadsTheUserDataFromTheFloppy) {
    REALVM_REQUIRE();
    struct CASE {
        const char* extra_job;
        std::vector<std::string> lines;
    } cases[] = {
        {"<enable_alto_dataformat/>",
         {"KELPA_USERNAME=Ada", "KELPA_AUTHENTICATOR=", "KELPA_USERID=17", "KELPA_HOSTID=23",
          "KELPA_USER_TOTAL_CREDIT=12.5", "KELPA_HOST_TOTAL_CREDIT=0"}},
        {"", {"<user_name>Ada</user_name>", "<userid>17</userid>"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.extra_job);
        realvm::SLOT slot;
        slot.write_job(job(std::string("<enable_floppyio/>\n") + c.extra_job));
        slot.write_guest_job("steps 4\nfloppy\nsteps 600\n");
        slot.start(
            client_binary(),
            slot.client_args(options({"--init", "user_name=Ada", "--init", "userid=17", "--init",
                                      "hostid=23", "--init", "user_total_credit=12.5"})));
        ASSERT_TRUE(slot.wait_for_guest("guest: floppy read", 120)) << slot.log();
        complete(slot);
        std::vector<std::string> lines = realvm::guest_lines(slot.log());
        for (const std::string& expected : c.lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), "floppy: " + expected), lines.end())
                << expected << "\n"
                << slot.log();
        }
        slot.expect_nothing_left();
    }
}

// The median of the burn rounds in [first, last) of the guest's burn lines.
double median(std::vector<long> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]);
}

TEST(RealVmClient, CpuCapSlowsTheGuestsBurn) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job());
    slot.write_guest_job("burn 600\n");
    slot.start(client_binary(), slot.client_args(options({"--at", "25=set:cpu_usage_limit=10",
                                                          "--at", "25.5=reread_app_info"})));
    ASSERT_TRUE(slot.wait_for_log("Setting CPU throttle for VM. (10%)", 120)) << slot.log();
    size_t capped_at = slot.log().find("Setting CPU throttle for VM. (10%)");
    // The VM process's CPU use over five seconds under the cap.
    std::vector<pid_t> vm = slot.vm_processes();
    ASSERT_EQ(vm.size(), 1u);
    sleep(2);
    double cpu_before = realvm::process_cpu_seconds(vm[0]);
    double t_before = test_support::monotonic_now();
    sleep(6);
    double capped_share = (realvm::process_cpu_seconds(vm[0]) - cpu_before) /
                          (test_support::monotonic_now() - t_before);
    complete(slot);
    std::string log = slot.log();
    std::vector<long> uncapped = realvm::guest_burn_rounds(log.substr(0, capped_at));
    std::vector<long> capped = realvm::guest_burn_rounds(log.substr(capped_at));
    ASSERT_GE(uncapped.size(), 6u) << log;
    ASSERT_GE(capped.size(), 6u) << log;
    // The first second of each part runs partly at the other speed.
    uncapped.erase(uncapped.begin(), uncapped.begin() + 2);
    capped.erase(capped.begin(), capped.begin() + 2);
    EXPECT_LT(median(capped), 0.6 * median(uncapped)) << log;
    EXPECT_LT(capped_share, 0.6) << "VM process CPU share under a 10% cap";
    slot.expect_nothing_left();
}

TEST(RealVmClient, NetworkCutWhileTheClientSuspendsNetworkActivity) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job("<enable_network/>"));
    slot.write_guest_job("steps 600\n");
    slot.start(
        client_binary(),
        slot.client_args(options({"--at", "15=suspend_network", "--at", "25=resume_network"})));
    auto cable = [&slot]() {
        std::string info =
            slot.vboxmanage("showvminfo \"" + slot.vm_name() + "\" --machinereadable");
        size_t pos = info.find("cableconnected1=\"");
        return pos == std::string::npos
                   ? std::string()
                   : info.substr(pos + 17, info.find('"', pos + 17) - pos - 17);
    };
    ASSERT_TRUE(slot.wait_for_log("Disabling network access for VM.", 120)) << slot.log();
    sleep(1);
    EXPECT_EQ(cable(), "off");
    ASSERT_TRUE(slot.wait_for_log("Enabling network access for VM.", 30)) << slot.log();
    sleep(1);
    EXPECT_EQ(cable(), "on");
    complete(slot);
    EXPECT_EQ(slot.log().find("ERROR"), std::string::npos) << slot.log();
    slot.expect_nothing_left();
}

TEST(RealVmClient, ProcessIdCpuTimeAndPriorityOfTheVmProcess) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    slot.write_job(job());
    slot.write_guest_job("burn 600\n");
    slot.start(client_binary(),
               slot.client_args(options({"--at", "30=suspend", "--at", "40=resume"})));
    ASSERT_TRUE(slot.wait_for_guest("burn 5 ", 120)) << slot.log();
    std::vector<pid_t> vm = slot.vm_processes();
    ASSERT_EQ(vm.size(), 1u);
    int pid = logged_vm_pid(slot.log());
    EXPECT_EQ(pid, vm[0]) << slot.log();
    EXPECT_NE(slot.vbox_log().find("Process ID: " + std::to_string(pid)), std::string::npos);
    // Lowered once the VM is up, back to normal while paused, lowered again
    // after the resume.
    EXPECT_EQ(realvm::proc_stat_field(pid, 19), 10);
    ASSERT_TRUE(slot.wait_for_state("paused", 40)) << slot.log();
    sleep(1);
    EXPECT_EQ(realvm::proc_stat_field(pid, 19), 0);
    ASSERT_TRUE(slot.wait_for_state("running", 30)) << slot.log();
    ASSERT_TRUE(
        slot.wait_for_log("VM state change detected. (old = 'paused', new = 'running')", 10));
    sleep(1);
    EXPECT_EQ(realvm::proc_stat_field(pid, 19), 10);
    double vm_cpu = realvm::process_cpu_seconds(pid);
    complete(slot);

    // The client heard the VM's process id, and CPU time that the burning
    // guest's process really used.
    std::string out = slot.run_output();
    EXPECT_NE(out.find("<other_pid>" + std::to_string(pid) + "</other_pid>"), std::string::npos)
        << out;
    double reported = 0;
    for (const std::string& line : slot.client_lines("STATUS")) {
        reported = std::max(reported, xml_number(line, "current_cpu_time"));
    }
    EXPECT_GT(reported, 5) << out;
    EXPECT_LE(reported, vm_cpu + 15) << out;
    slot.expect_nothing_left();
}

}  // namespace
