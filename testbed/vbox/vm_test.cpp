// The VM process: start-up, states, the guest program, saved states and
// snapshots that resume the guest where it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "testbed/vbox/standin_fixture.h"

namespace standin {
namespace {

using VboxVmTest = StandinTest;

// Counts newline characters, so a last line without its newline is not counted and empty text
// gives 0. The tests append one line per loop round and use this count to tell how far the guest
// got.
int count_lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n' ? 1 : 0;
    return n;
}

// Adds the user and system CPU time of a process from /proc/<pid>/stat and converts clock ticks to
// seconds: 30 and 10 ticks at 100 ticks per second give 0.4. Returns -1 if the file cannot be read
// or is too short, which also fails a caller's lower-bound check.
double cpu_seconds(pid_t pid) {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return -1;
    // The process name stands in parentheses and may itself hold spaces or ")", so splitting
    // starts after the last ")". That makes f[0] the state, the file's third field, and f[11] and
    // f[12] its fields 14 and 15, utime and stime.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::vector<std::string> f = split_words(stat.substr(name_end + 1));
    if (f.size() < 13) return -1;
    return (atof(f[11].c_str()) + atof(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(VboxVmTest, StartRunsTheGuestAndLogsItsPid) {
    // The "%d" must reach the log unchanged, which shows that guest text is not used as a format
    // string. In the last command the program holds a backslash and an "n" as two characters; the
    // guest turns them into a real line break in shared/finished.
    make_vm(
        "log booted %d\nprogress shared/progress 0.25\nprogress shared/progress +0.5\n"
        "trickle shared/trickle_1 <msg>hi</msg>\nupload shared/result.dat 300\n"
        "complete shared/finished 5 1 Done\\nsecond line\n");
    CmdResult r = run("startvm \"vm1\" --type headless");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "Waiting for VM \"vm1\" to power on...\nVM \"vm1\" has been successfully started.\n");
    EXPECT_EQ(state(), "running");
    pid_t pid = vm_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_alive(pid));
    // The file comes from the program's last command, so once it exists the output of the earlier
    // commands can be checked without more waiting.
    ASSERT_TRUE(eventually([&] { return file_exists(slot_ + "/shared/finished"); }));
    EXPECT_EQ(read("shared/finished"), "5\n1\nDone\nsecond line\n");
    // A plain number sets the progress and one with "+" adds to it: 0.25 + 0.5 is written with six
    // decimals as 0.750000.
    EXPECT_EQ(read("shared/progress"), "0.750000\n");
    EXPECT_EQ(read("shared/trickle_1"), "<msg>hi</msg>\n");
    EXPECT_EQ(read("shared/result.dat").size(), 300u);
    std::string log = read("vm1/Logs/VBox.log");
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\n[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} VMMDev: Guest Log: booted %d\n")))
        << log;
    EXPECT_NE(log.find("Console: Machine state changed to 'Running'"), std::string::npos);

    CmdResult again = run("startvm vm1 --type headless");
    EXPECT_NE(again.output.find("is already locked by a session"), std::string::npos);
    EXPECT_NE(again.output.find("(0x80bb0007)"), std::string::npos);
}

TEST_F(VboxVmTest, ExclusiveLockCommandsFailWhileRunning) {
    // After "halt" the guest does nothing more but the VM process stays and the state remains
    // "running", so the lock is held for the whole test.
    make_vm("halt\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    // These commands change the stored configuration and need the machine to themselves. The
    // shared folder is refused here because it is permanent; the same kind of folder with
    // --transient is accepted at the end of the test.
    for (const char* args : {"modifyvm \"vm1\" --cableconnected1 on ",
                             "storagectl vm1 --name \"Floppy Controller\" --remove",
                             "sharedfolder add vm1 --name scratch --hostpath /tmp"}) {
        CmdResult r = run(args);
        EXPECT_NE(r.output.find(
                      "The machine 'vm1' is already locked for a session (or being unlocked)\n"
                      "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"),
                  std::string::npos)
            << args << ": " << r.output;
    }
    CmdResult un = run("unregistervm vm1 --delete");
    EXPECT_NE(un.output.find("(0x80bb0007)"), std::string::npos);
    // The whole output is compared, so this refusal must be the single line shown, without the
    // "Details" line that the lock errors above carry.
    CmdResult bw = run("bandwidthctl vm1 add g --type network --limit 1G");
    EXPECT_EQ(bw.output,
              "VBoxManage: error: Bandwidth groups cannot be created while the VM is running\n");
    // Run-time equivalents work.
    EXPECT_EQ(run("controlvm vm1 setlinkstate1 off").status, 0);
    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("cableconnected1=\"off\""),
              std::string::npos);
    EXPECT_EQ(run("controlvm \"vm1\" cpuexecutioncap 40 ").status, 0);
    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("cpuexecutioncap=40\n"),
              std::string::npos);
    EXPECT_EQ(run("sharedfolder add vm1 --name t --hostpath /tmp --transient").status, 0);
}

TEST_F(VboxVmTest, PauseStopsTheProcessAndResumeContinuesIt) {
    // The loop needs at least 1000 * 0.05 = 50 seconds, so the guest is still ticking at each
    // check below and a standstill can only come from the pause.
    make_vm("repeat 1000\nsleep 0.05\nappend shared/ticks x\nend\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    pid_t pid = vm_pid();
    ASSERT_EQ(run("controlvm \"vm1\" pause").status, 0);
    EXPECT_EQ(state(), "paused");
    std::string stat;
    read_file("/proc/" + std::to_string(pid) + "/stat", &stat);
    size_t name_end = stat.rfind(')');  // the state follows the name's last ")"
    ASSERT_NE(name_end, std::string::npos) << stat;
    ASSERT_GT(stat.size(), name_end + 2) << stat;
    // The state letter comes after ") ", hence the offset of 2. "T" means stopped by a signal: the
    // pause halts the real process and does not merely change the reported state.
    EXPECT_EQ(stat[name_end + 2], 'T');
    CmdResult twice = run("controlvm vm1 pause");
    // Comparing the position with 0 requires the output to begin with this error, not just to
    // contain it.
    EXPECT_EQ(twice.output.find("VBoxManage: error: Already paused\n"), 0u) << twice.output;
    EXPECT_NE(twice.output.find("VBOX_E_INVALID_VM_STATE (0x80bb0002)"), std::string::npos);
    // Taken after the pause has returned. A guest that still ran would add about six ticks during
    // the 0.3 seconds of sleep, so an unchanged size shows that it stands still.
    size_t frozen = read("shared/ticks").size();
    sleep_seconds(0.3);
    EXPECT_EQ(read("shared/ticks").size(), frozen);
    ASSERT_EQ(run("controlvm \"vm1\" resume").status, 0);
    EXPECT_TRUE(eventually([&] { return read("shared/ticks").size() > frozen; }));
    CmdResult not_paused = run("controlvm vm1 resume");
    EXPECT_NE(not_paused.output.find(
                  "Cannot resume the machine as it is not paused (machine state: Running)"),
              std::string::npos);
    EXPECT_NE(not_paused.output.find("(0x80bb0002)"), std::string::npos);

    CmdResult off = run("controlvm \"vm1\" poweroff");
    EXPECT_EQ(off.status, 0);
    EXPECT_NE(off.output.find("100%"), std::string::npos);
    EXPECT_EQ(state(), "poweroff");
    // Checked without waiting: by the time poweroff returns, the process must be gone and the
    // state already stored.
    EXPECT_FALSE(process_alive(pid));
    // The error depends on the state: pausing twice gives "Already paused", while a machine that
    // is off is reported as not running at all.
    CmdResult again = run("controlvm vm1 pause");
    EXPECT_EQ(again.output, "VBoxManage: error: Machine 'vm1' is not currently running.\n");
}

TEST_F(VboxVmTest, SavedStateResumesTheGuestWhereItWas) {
    make_vm("repeat 40\nsleep 0.05\nappend shared/ticks x\nend\ncomplete shared/finished 0 0\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    // The loop takes at least 40 * 0.05 = 2 seconds. Waiting for 10 ticks puts the save in the
    // middle of it, with rounds both behind and ahead of the guest.
    ASSERT_TRUE(eventually([&] { return count_lines(read("shared/ticks")) >= 10; }));
    CmdResult save = run("controlvm \"vm1\" savestate");
    ASSERT_EQ(save.status, 0) << save.output;
    EXPECT_EQ(state(), "saved");
    EXPECT_NE(run("showvminfo vm1 --machinereadable").output.find("VMStateFile=\""),
              std::string::npos);
    int at_save = count_lines(read("shared/ticks"));
    // Guards the test itself: had the loop ended before the save, the total of 40 below would say
    // nothing about resuming.
    EXPECT_LT(at_save, 40);
    CmdResult start = run("startvm vm1 --type headless");
    ASSERT_EQ(start.status, 0) << start.output;
    ASSERT_TRUE(eventually([&] { return file_exists(slot_ + "/shared/finished"); }));
    // Neither restarted from the top nor skipped: exactly 40 ticks in all.
    EXPECT_EQ(count_lines(read("shared/ticks")), 40);
    // The saved state is used up by the start, so the machine must no longer name a state file.
    EXPECT_EQ(run("showvminfo vm1 --machinereadable").output.find("VMStateFile="),
              std::string::npos);
}

TEST_F(VboxVmTest, RestoredSnapshotContinuesFromTheSnapshot) {
    make_vm("repeat 30\nsleep 0.05\nappend shared/ticks x\nend\nhalt\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    ASSERT_TRUE(eventually([&] { return count_lines(read("shared/ticks")) >= 5; }));
    ASSERT_EQ(run("controlvm vm1 pause").status, 0);
    // Counted while the guest is paused, so the number matches the guest position that the
    // snapshot stores on the next line.
    int at_snapshot = count_lines(read("shared/ticks"));
    CmdResult take = run("snapshot \"vm1\" take kelpa_5");
    ASSERT_EQ(take.status, 0) << take.output;
    ASSERT_EQ(run("controlvm vm1 resume").status, 0);
    // Lets the first run finish its loop, so the ticks after the snapshot are written once before
    // the restore makes the guest write them again.
    ASSERT_TRUE(eventually([&] { return count_lines(read("shared/ticks")) == 30; }));
    CmdResult running = run("snapshot vm1 restorecurrent ");
    EXPECT_NE(running.output.find("(0x80bb0002)"), std::string::npos);
    ASSERT_EQ(run("controlvm vm1 poweroff").status, 0);
    CmdResult restore = run("snapshot \"vm1\" restorecurrent ");
    ASSERT_EQ(restore.status, 0) << restore.output;
    EXPECT_NE(restore.output.find("Restoring snapshot 'kelpa_5' ("), std::string::npos);
    // The snapshot was taken of a paused, live VM and so includes the guest's execution state.
    // Restoring it leaves the machine "saved", and the next start resumes instead of booting.
    EXPECT_EQ(state(), "saved");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    // The ticks file lies in a host folder, which a restore does not roll back. With the snapshot
    // at 6 ticks, the first run leaves 30 lines and the resumed one adds rounds 7 to 30, giving 30
    // + 24 = 54.
    int expected = 30 + (30 - at_snapshot);
    ASSERT_TRUE(eventually([&] { return count_lines(read("shared/ticks")) >= expected; }));
    // Time for about four more rounds, so that a guest that repeats too many of them is caught by
    // the exact comparison that follows.
    sleep_seconds(0.2);
    EXPECT_EQ(count_lines(read("shared/ticks")), expected);
}

TEST_F(VboxVmTest, FloppyChannelBothWays) {
    // The guest starts before the host has put its text on the floppy, so the read has to wait for
    // the control byte rather than take what is there at boot.
    make_vm("floppy-read shared/userdata.txt 10\nfloppy-write guest says hi\nhalt\n");
    // Host side: text in the first half, control byte 28670 set.
    std::string image(28672, '\0');
    std::string text = "KELPA_USERNAME=alice\nKELPA_HOSTID=7\n";
    image.replace(0, text.size(), text);
    image[28670] = 1;
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    // The image is written under another name and then renamed over the real one, so the running
    // guest sees either the old image or the complete new one, never text without its control byte
    // or the reverse.
    write("vm1_floppy.img.new", image);
    ASSERT_EQ(rename((slot_ + "/vm1_floppy.img.new").c_str(), (slot_ + "/vm1_floppy.img").c_str()),
              0);
    ASSERT_TRUE(eventually([&] { return file_exists(slot_ + "/shared/userdata.txt"); }));
    EXPECT_EQ(read("shared/userdata.txt"), text);
    // The guest sets byte 28671 once its text is in the second area, so waiting for it makes the
    // checks of that text below valid.
    ASSERT_TRUE(eventually([&] { return read("vm1_floppy.img")[28671] == 1; }));
    std::string img = read("vm1_floppy.img");
    EXPECT_EQ(img[28670], 0);  // marked read
    EXPECT_EQ(img.substr(14335, 13), "guest says hi");
    // The text is 13 bytes long and must be followed by a zero byte, which marks its end for the
    // host.
    EXPECT_EQ(img[14335 + 13], 0);
}

TEST_F(VboxVmTest, GuestEndings) {
    // The reported state and the console's name for it can differ: a guru meditation reads
    // "gurumeditation" but is logged as 'Stuck'. The two memory cases differ too: "hostoom" ends
    // the VM, while "oom" is a failure inside the guest that leaves it running.
    struct Case {
        const char* program;
        const char* state;
        const char* log_text;
    } cases[] = {
        {"crash aborted\n", "aborted", "Console: Machine state changed to 'Aborted'"},
        {"crash guru\n", "gurumeditation", "Console: Machine state changed to 'Stuck'"},
        {"poweroff\n", "poweroff", "Console: Machine state changed to 'PoweredOff'"},
        {"hostoom\n", "aborted", "VERR_NO_MEMORY"},
        {"oom\nhalt\n", "running", "Guest Log: EXIT_OUT_OF_MEMORY"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case gets its own machine, numbered by its place in the table. The power-off after
        // the loop relies on this: vm_end1 is the guru case, so reordering the table means
        // changing that name.
        std::string vm = "vm_end" + std::to_string(i++);
        make_vm(c.program, vm);
        ASSERT_EQ(run("startvm " + vm + " --type headless").status, 0);
        // startvm can return before the guest reaches its ending, so both the state and the log
        // text are waited for.
        EXPECT_TRUE(eventually([&] { return state(vm) == c.state; })) << c.program << state(vm);
        EXPECT_TRUE(eventually([&] {
            return read(vm + "/Logs/VBox.log").find(c.log_text) != std::string::npos;
        })) << c.program;
    }
    // A guru meditation keeps its process until it is powered off.
    EXPECT_EQ(run("controlvm vm_end1 poweroff").status, 0);
    EXPECT_EQ(state("vm_end1"), "poweroff");
}

// VBox.log tells each state change as VirtualBox 7.0 does: the VM state
// machine's "Changing the VM state from 'A' to 'B'" lines (no final period)
// and the console's "Machine state changed to" lines, in order.
TEST_F(VboxVmTest, LogTellsTheStateChangesInOrder) {
    // The guest causes no state change of its own, so the logged changes come from the commands
    // below.
    make_vm("halt\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    ASSERT_EQ(run("controlvm vm1 pause").status, 0);
    ASSERT_EQ(run("snapshot vm1 take kelpa_5").status, 0);
    ASSERT_EQ(run("controlvm vm1 resume").status, 0);
    ASSERT_EQ(run("controlvm vm1 savestate").status, 0);
    // Must be read before the next start, which begins a new VBox.log and moves this one aside.
    std::string first = read("vm1/Logs/VBox.log");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    ASSERT_EQ(run("controlvm vm1 poweroff").status, 0);
    std::string second = read("vm1/Logs/VBox.log");

    // Returns an empty text if the lines occur in this order, otherwise a message with the first
    // one not found; other log lines may lie between them. The leading space and the newline pin
    // the end of the line, so an added period fails. The search restarts at the previous match,
    // not after it, so a list must not name the same line twice in a row.
    auto in_order = [](const std::string& log, const std::vector<std::string>& lines) {
        size_t pos = 0;
        for (const std::string& line : lines) {
            pos = log.find(" " + line + "\n", pos);
            if (pos == std::string::npos) return "missing or out of order: " + line;
        }
        return std::string();
    };
    auto change = [](const char* from, const char* to) {
        return std::string("Changing the VM state from '") + from + "' to '" + to + "'";
    };
    auto console = [](const char* state) {
        return std::string("Console: Machine state changed to '") + state + "'";
    };
    // The snapshot shows as SUSPENDED to SAVING and back, since the VM goes on afterwards. Saving
    // the state first suspends the running VM and, after SAVING, powers the process off, ending in
    // 'Saved' rather than 'PoweredOff'.
    EXPECT_EQ(in_order(first, {console("Starting"),
                               change("CREATED", "POWERING_ON"),
                               change("POWERING_ON", "RUNNING"),
                               console("Running"),
                               change("RUNNING", "SUSPENDING"),
                               change("SUSPENDING", "SUSPENDED"),
                               console("Paused"),
                               console("OnlineSnapshotting"),
                               change("SUSPENDED", "SAVING"),
                               change("SAVING", "SUSPENDED"),
                               console("Paused"),
                               change("SUSPENDED", "RESUMING"),
                               change("RESUMING", "RUNNING"),
                               console("Running"),
                               change("RUNNING", "SUSPENDING"),
                               console("Paused"),
                               console("Saving"),
                               change("SUSPENDED", "SAVING"),
                               change("SUSPENDED", "POWERING_OFF"),
                               console("Saved")}),
              "")
        << first;
    // A start from a saved state goes through LOADING and SUSPENDED and then resumes, where the
    // first start went through POWERING_ON.
    EXPECT_EQ(in_order(second, {console("Restoring"), change("CREATED", "LOADING"),
                                change("LOADING", "SUSPENDED"), change("RESUMING", "RUNNING"),
                                console("Running"), console("Stopping"),
                                change("RUNNING", "POWERING_OFF"), console("PoweredOff")}),
              "")
        << second;
}

TEST_F(VboxVmTest, KilledVmProcessReadsAsAborted) {
    make_vm("halt\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    pid_t pid = vm_pid();
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the VM process has no chance to record its own end. The
    // "aborted" state has to be derived from the process being gone.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return state() == "aborted"; }));
    // Starting again works and writes a new log; the old one is rotated.
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    EXPECT_NE(vm_pid(), pid);
    EXPECT_TRUE(file_exists(slot_ + "/vm1/Logs/VBox.log.1"));
}

// A process killed while it writes a file of the VM (the VM process its
// position, a VBoxManage the settings) leaves a temporary file in the VM
// folder; deleting the VM still removes the folder, however the VM ended.
TEST_F(VboxVmTest, DeletedVmLeavesNoFolderAfterKilledWriters) {
    // Both rounds use the name vm1, so the second make_vm also depends on the first round having
    // deleted its machine.
    for (const char* ending : {"poweroff", "killed"}) {
        SCOPED_TRACE(ending);
        make_vm("sleep 60\n");
        ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
        pid_t pid = vm_pid();
        ASSERT_GT(pid, 0);
        // Leaves behind what interrupted writers would: one temporary file named for the VM
        // process and one for a different process, here number 1. Deleting must therefore not look
        // for the VM's own process number alone.
        ASSERT_TRUE(append_file(atomic_temp_path(slot_ + "/vm1/.standin-run", pid), "position"));
        ASSERT_TRUE(append_file(atomic_temp_path(slot_ + "/vm1/vm1.vbox", 1), "<Machine"));
        if (std::string(ending) == "poweroff") {
            ASSERT_EQ(run("controlvm vm1 poweroff").status, 0);
        } else {
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            ASSERT_TRUE(eventually([&] { return state() == "aborted"; }));
        }
        ASSERT_EQ(run("unregistervm vm1 --delete").status, 0);
        EXPECT_FALSE(file_exists(slot_ + "/vm1"));
    }
}

TEST_F(VboxVmTest, BurnUsesCpuAndNetIsCounted) {
    make_vm("burn 0.4\nnet 1000 234\nnet 500 0\nwrite shared/done x\nhalt\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    pid_t pid = vm_pid();
    ASSERT_TRUE(eventually([&] { return file_exists(slot_ + "/shared/done"); }));
    // The guest burns 0.4 seconds; the lower limit leaves room for the coarse tick accounting. The
    // VM process must still exist here, as its /proc entry goes away with it, which is why the
    // program ends in "halt".
    EXPECT_GE(cpu_seconds(pid), 0.3);
    // The two "net" commands add up per direction: 1000 + 500 = 1500 bytes sent and 234 + 0 = 234
    // received.
    CmdResult tx = run("debugvm \"vm1\" statistics --pattern \"/Devices/*/TransmitBytes\" ");
    EXPECT_EQ(tx.output,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
              "<Counter c=\"1500\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n"
              "</Statistics>\n");
    CmdResult rx = run("debugvm vm1 statistics --pattern \"/Devices/*/ReceiveBytes\"");
    EXPECT_NE(rx.output.find("c=\"234\""), std::string::npos);
    CmdResult none = run("debugvm vm1 statistics --pattern \"/Nothing/*\"");
    EXPECT_EQ(none.output.find("<Counter"), std::string::npos);
    // A "|" separates alternative patterns, and the counters matching either one are listed.
    CmdResult both = run(
        "debugvm vm1 statistics --pattern \"/Devices/*/TransmitBytes|/Devices/*/ReceiveBytes\"");
    EXPECT_NE(both.output.find("c=\"1500\""), std::string::npos);
    EXPECT_NE(both.output.find("c=\"234\""), std::string::npos);
    // The guest has halted and sends nothing more, so after the reset the counter must read
    // exactly 0.
    EXPECT_EQ(run("debugvm vm1 statistics --reset").status, 0);
    EXPECT_NE(
        run("debugvm vm1 statistics --pattern \"/Devices/*/TransmitBytes\"").output.find("c=\"0\""),
        std::string::npos);
    ASSERT_EQ(run("controlvm vm1 poweroff").status, 0);
    EXPECT_EQ(run("debugvm vm1 statistics").output,
              "VBoxManage: error: Machine 'vm1' is not currently running.\n");
}

TEST_F(VboxVmTest, CableOffCountsNoTraffic) {
    // The "wait" holds the guest until the cable is off. Without it the traffic could be sent, and
    // counted, before setlinkstate1 takes effect.
    make_vm("wait shared/go\nnet 1000 1000\nwrite shared/done x\nhalt\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    ASSERT_EQ(run("controlvm vm1 setlinkstate1 off").status, 0);
    write("shared/go", "");
    // This file is written after the "net" command, so the counter is read when the traffic has
    // already been attempted.
    ASSERT_TRUE(eventually([&] { return file_exists(slot_ + "/shared/done"); }));
    EXPECT_NE(
        run("debugvm vm1 statistics --pattern \"/Devices/*/TransmitBytes\"").output.find("c=\"0\""),
        std::string::npos);
}

TEST_F(VboxVmTest, BadGuestPathsAreRefused) {
    // The three bad writes come before the good one: once shared/ok exists they have all been
    // tried, and it also shows that a refused write does not stop the guest.
    make_vm(
        "write shared/../escape x\nwrite nosuch/file x\nwrite gone/file x\nwrite shared/ok "
        "x\nhalt\n");
    // VirtualBox refuses to add a missing host path; one that goes away later
    // is only noticed by the guest.
    ASSERT_EQ(mkdir((slot_ + "/missing").c_str(), 0755), 0);
    ASSERT_EQ(run("sharedfolder add vm1 --name gone --hostpath \"" + slot_ + "/missing\"").status,
              0);
    ASSERT_EQ(rmdir((slot_ + "/missing").c_str()), 0);
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    ASSERT_TRUE(eventually([&] { return file_exists(slot_ + "/shared/ok"); }));
    EXPECT_FALSE(file_exists(slot_ + "/escape"));
    std::string log = read("vm1/Logs/VBox.log");
    EXPECT_NE(log.find("leaves its shared folder"), std::string::npos);
    EXPECT_NE(log.find("no shared folder named 'nosuch'"), std::string::npos);
    EXPECT_NE(log.find("shared folder 'gone' is not available on the host"), std::string::npos);
    // The guest's write must not bring the removed host folder back into being.
    EXPECT_FALSE(file_exists(slot_ + "/missing"));
}

TEST_F(VboxVmTest, NoBootableMedium) {
    make_vm("halt\n");
    // Replaces the disk that make_vm prepared. The start itself still succeeds, because the
    // missing boot medium is found by the guest and shows up in its log.
    write("vm1_disk.vdi", "not a guest program\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    EXPECT_TRUE(eventually([&] {
        return read("vm1/Logs/VBox.log")
                   .find("Guest Log: FATAL: No bootable medium found! System halted.") !=
               std::string::npos;
    }));
}

TEST_F(VboxVmTest, DamagedSavedStateFailsTheStart) {
    make_vm("repeat 100\nsleep 0.05\nend\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    ASSERT_EQ(run("controlvm vm1 savestate").status, 0);
    std::string info = run("showvminfo vm1 --machinereadable").output;
    size_t p = info.find("VMStateFile=\"");
    ASSERT_NE(p, std::string::npos);
    // The prefix VMStateFile=" is 13 characters long, so the path starts at p + 13 and runs to the
    // next quote. With p = 100 and that quote at 150, it is 150 - 100 - 13 = 37 characters long.
    std::string sav = info.substr(p + 13, info.find('"', p + 13) - p - 13);
    ASSERT_TRUE(write_file_atomic(sav, "garbage\n"));
    CmdResult r = run("startvm vm1 --type headless");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("(VERR_SSM_INTEGRITY_MAGIC)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(0x80004005)"), std::string::npos);
    // A failed start must leave the machine in "saved", neither aborted nor powered off.
    EXPECT_EQ(state(), "saved");
}

TEST_F(VboxVmTest, StaleRunningStateOfAReRegisteredMachineIsAborted) {
    make_vm("halt\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    pid_t pid = vm_pid();
    // Copied while the VM runs, so this text records the running state that is put back later.
    std::string settings = read("vm1/vm1.vbox");
    ASSERT_EQ(run("controlvm vm1 poweroff").status, 0);
    // Without --delete the machine's folder stays, so the old settings can be written back into
    // it.
    ASSERT_EQ(run("unregistervm vm1").status, 0);
    // The settings file as a host crash would leave it: running, by a process now gone.
    write("vm1/vm1.vbox", settings);
    // The case needs a process number that is no longer in use; if another process had taken it,
    // the recorded state would not be stale.
    ASSERT_FALSE(process_alive(pid));
    ASSERT_EQ(run("registervm vm1/vm1.vbox").status, 0);
    EXPECT_EQ(state(), "aborted");
    EXPECT_EQ(run("startvm vm1 --type headless").status, 0);
}

TEST_F(VboxVmTest, ControlCommandsRaceWithPollersWithoutLoss) {
    // At least 1000 seconds of ticks, so the guest outlasts the 15 rounds and can still be seen
    // moving at the end.
    make_vm("repeat 100000\nsleep 0.01\nappend shared/ticks x\nend\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad_polls{0};
    std::thread poller([&] {
        while (!stop) {
            std::string s = state();
            // Only the two settled states are accepted. An empty answer from a half-written file,
            // or a passing state during a snapshot, counts as a bad poll.
            if (s != "running" && s != "paused") bad_polls++;
        }
    });
    int failures = 0;
    for (int i = 0; i < 15; i++) {
        // Failures are counted instead of asserted: a fatal assertion would return from the test
        // with the poller still joinable, and destroying such a std::thread ends the whole
        // program.
        failures += run("controlvm vm1 pause").status != 0;
        failures += run("snapshot vm1 take s" + std::to_string(i)).status != 0;
        failures += run("controlvm vm1 resume").status != 0;
    }
    // Must come before join, as the poller loops until it sees this flag.
    stop = true;
    poller.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_polls.load(), 0);
    EXPECT_EQ(state(), "running");
    size_t before = read("shared/ticks").size();
    EXPECT_TRUE(eventually([&] { return read("shared/ticks").size() > before; }));
    // The list has one line per snapshot, s0 to s14, so 15 lines show that none was lost to the
    // concurrent polling.
    EXPECT_EQ(count_lines(run("snapshot vm1 list").output), 15);
}

TEST_F(VboxVmTest, VmProcessEndsWhenItsHomeIsRemoved) {
    make_vm("halt\n");
    ASSERT_EQ(run("startvm vm1 --type headless").status, 0);
    pid_t pid = vm_pid();
    ASSERT_TRUE(process_alive(pid));
    // With the home folder gone there is no stored state left to control the VM through, so the
    // process has to notice this and end by itself.
    ASSERT_TRUE(remove_tree(home_));
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5.0));
}

}  // namespace
}  // namespace standin
