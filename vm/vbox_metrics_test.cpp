// Throttles, network access and counters, the VM process id, exit code, CPU
// time and priorities.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"
#include "tests/support/job_edit.h"
#include "tests/support/vbox_test_support.h"
#include "tests/support/wait_for.h"
#include "vm/vboxmanage.h"

using test_support::edit_job;

namespace {

using vbox_test::read_file;
using vbox_test::write_file;

// Busy-loops until killed.
[[noreturn]] void burn_forever() {
    // Volatile makes each pass a real memory access, so the compiler can't drop the loop and the
    // process keeps using CPU time.
    volatile unsigned long counter = 0;
    for (;;) counter = counter + 1;
}

// Adds the user and system clock ticks of one process, without its children. Text with no ')'
// gives 0, so the result reads as "no CPU used yet".
double cpu_seconds_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold blanks or ')', so the fields are
    // counted from the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long user = 0, system = 0;
    // Fields after the command: state (3) ... utime (14), stime (15).
    sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
           &system);
    // With 100 ticks per second, 45 user and 5 system ticks give 0.5.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// SIGKILL can't be caught, so this also ends a child sitting in pause(). Waiting for it afterwards
// removes the zombie, and only then is the pid really gone.
void reap(pid_t pid) {
    kill(pid, SIGKILL);
    test_support::waitpid_within(pid, nullptr, 0, 10);
}

// A slot directory as the working directory; no VBoxManage needed.
class MetricsTest : public vbox_test::VmSlotTest {
  protected:
    void SetUp() override {
        VmSlotTest::SetUp();
        if (HasFatalFailure()) return;
    }
    void TearDown() override {
        // An empty saved_path means that recorded_vboxmanage never ran and PATH is still as the
        // test found it.
        if (!saved_path.empty()) setenv("PATH", saved_path.c_str(), 1);
        VmSlotTest::TearDown();
    }

    // A VBoxManage that prints a recorded output, whatever it is asked, and
    // logs its arguments one per line.
    void recorded_vboxmanage(const std::string& output) {
        std::string bin = slot + "/bin";
        std::filesystem::create_directories(bin);
        // The text goes through a file and cat, so its quotes and line feeds need no shell
        // escaping.
        write_file(bin + "/output.txt", output);
        // Each call appends one line with every argument in its own brackets, such as
        // [-q][debugvm], so a test can see where one argument ends and the next begins.
        write_file(bin + "/VBoxManage",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"" + bin +
                       "/args.txt\"\necho >> \"" + bin + "/args.txt\"\ncat \"" + bin +
                       "/output.txt\"\n");
        chmod((bin + "/VBoxManage").c_str(), 0755);
        // Saved on the first call only: on later calls PATH already starts with this bin directory
        // and is no longer the value to restore.
        if (saved_path.empty()) saved_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        // The directory goes in front, so this script is found before an installed VBoxManage.
        setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    }

    // PATH as it was before the first recorded_vboxmanage call; empty while PATH is unchanged.
    std::string saved_path;
};

TEST_F(MetricsTest, TrafficCountersSumTheValuesOfRecordedStatistics) {
    vm.set_identifier_for_test("kelpa_test");
    // 1000 + 234 checks the sum over two devices, and 8589934592 is 2^33, which a 32-bit counter
    // could not hold. Output without counters is a total of 0, not an error.
    struct Case {
        const char* output;
        double bytes;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
         "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n"
         "<Counter c=\"234\" unit=\"bytes\" name=\"/Devices/E1k1/TransmitBytes\"/>\n"
         "</Statistics>\n",
         1234},
        {"<?xml version=\"1.0\"?>\n<Statistics>\n</Statistics>\n", 0},
        {"<Counter c=\"8589934592\" unit=\"bytes\" name=\"/Devices/VNet0/ReceiveBytes\"/>\n",
         8589934592.0},
        {"<Counter c=\"12", 12},  // cut short: the value runs to the end
        {"Machine 'kelpa_test' is not currently running.\n", 0},
    };
    for (const Case& c : cases) {
        recorded_vboxmanage(c.output);
        // Starting from -1 shows that a total of 0 was really written.
        double sent = -1, received = -1;
        EXPECT_EQ(vm.get_network_bytes_sent(sent), 0) << c.output;
        // The script answers both queries with the same text, so both totals must equal c.bytes.
        EXPECT_EQ(vm.get_network_bytes_received(received), 0) << c.output;
        EXPECT_EQ(sent, c.bytes) << c.output;
        EXPECT_EQ(received, c.bytes) << c.output;
    }
    // The script appends, so this holds the calls of all the cases above.
    std::string args = read_file(slot + "/bin/args.txt");
    EXPECT_NE(
        args.find("[-q][debugvm][kelpa_test][statistics][--pattern][/Devices/*/TransmitBytes]\n"),
        std::string::npos)
        << args;
    EXPECT_NE(
        args.find("[-q][debugvm][kelpa_test][statistics][--pattern][/Devices/*/ReceiveBytes]\n"),
        std::string::npos)
        << args;

    // A failure leaves the value as it was.
    recorded_vboxmanage(
        "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component X\n");
    double sent = 42;
    // The script itself exits with 0, so this result can only come from the code in the printed
    // text. As a 32-bit int it is negative.
    EXPECT_EQ(vm.get_network_bytes_sent(sent), static_cast<int>(0x80BB0001u));
    EXPECT_EQ(sent, 42);
}

TEST_F(MetricsTest, ProcessIdIsReadFromTheVmLogHeaderAndOnlyAsAPositiveNumber) {
    // An expected pid of 555 is the one set before each case, so those rows check that a failed
    // read keeps the earlier pid. Blanks and a carriage return around the number are dropped, and
    // reading stops at the first character that is no digit: "12 (VBoxHeadless)" gives 12.
    // 99999999999 is beyond an int.
    struct Case {
        const char* log;
        int result;
        int pid;
    } cases[] = {
        {"00:00:01.440869 Executable: /usr/lib/virtualbox/VBoxHeadless\n"
         "00:00:01.440870 Process ID: 8384\n"
         "00:00:01.440871 Package type: LINUX_64BITS_GENERIC\n",
         0, 8384},
        {"00:00:01.440870 Process ID:   4242  \r\n", 0, 4242},
        {"00:00:01.440870 Process ID: 77", 0, 77},
        {"00:00:01.440870 Process ID: 12 (VBoxHeadless)\n", 0, 12},
        {"00:00:01.440870 no id yet\n", ERR_NOT_FOUND, 555},
        {"00:00:01.440870 Process ID: \n", ERR_NOT_FOUND, 555},
        {"00:00:01.440870 Process ID: -1\n", ERR_NOT_FOUND, 555},
        {"00:00:01.440870 Process ID: 0\n", ERR_NOT_FOUND, 555},
        {"00:00:01.440870 Process ID: 99999999999\n", ERR_NOT_FOUND, 555},
        {"00:00:01.440870 Process ID: abc\n", ERR_NOT_FOUND, 555},
        // Only VirtualBox's header line counts, never text the guest logged.
        {"00:00:01.440869 Executable: /usr/lib/virtualbox/VBoxHeadless\n"
         "00:00:07.819182 VMMDev: Guest Log: Process ID: 4242\n",
         ERR_NOT_FOUND, 555},
        {"00:00:07.819182 VMMDev: Guest Log: hello\n00:00:08.000000 Process ID: 4242\n",
         ERR_NOT_FOUND, 555},
        {"00:00:01.440870 Process ID: 8384\n00:00:07.819182 VMMDev: Guest Log: Process ID: 1\n", 0,
         8384},
        {"00:00:01.440870 Executable: Process ID: 4242\n", ERR_NOT_FOUND, 555},
        {"Process ID: 4242\n", ERR_NOT_FOUND, 555},
    };
    for (const Case& c : cases) {
        // Set again for each case, since a successful one replaces the pid.
        vbox_test::let_model_find_vm_process(vm, 555);
        write_file(slot + "/kelpa_test/Logs/VBox.log", c.log);
        EXPECT_EQ(vm.get_vm_process_id(), c.result) << c.log;
        EXPECT_EQ(vm.vm_pid(), c.pid) << c.log;
    }
}

// A child and its busy grandchild form the process tree. The test compares the tree's time with
// the grandchild's own, then ends the grandchild and checks that the reported time does not fall
// back.
TEST_F(MetricsTest, CpuTimeCoversTheProcessTreeAndNeverDecreases) {
    // VM process stand-in: a child with a CPU-burning grandchild.
    int ready_pipe[2];
    // The pipe tells the test the grandchild's pid, which only the child learns from fork().
    ASSERT_EQ(pipe(ready_pipe), 0);
    pid_t vm_process = fork();
    ASSERT_GE(vm_process, 0);
    if (vm_process == 0) {
        close(ready_pipe[0]);
        // Called here and again in the parent, so the group exists whichever of the two runs
        // first. The grandchild is forked after this and inherits the group.
        setpgid(0, 0);
        pid_t grandchild = fork();
        if (grandchild == 0) burn_forever();
        if (write(ready_pipe[1], &grandchild, sizeof(grandchild)) != sizeof(grandchild)) _exit(1);
        // Reaping the grandchild makes its /proc directory vanish once it is killed, which the
        // test waits for below.
        waitpid(grandchild, nullptr, 0);
        for (;;) pause();
    }
    setpgid(vm_process, vm_process);
    // Whatever the test's outcome, the CPU burner and its parent go with it.
    struct GroupKiller {
        pid_t group;
        ~GroupKiller() {
            kill(-group, SIGKILL);
            test_support::waitpid_within(group, nullptr, 0, 10);
        }
    } group_killer{vm_process};
    // Leaves the children as the only writers, so the pipe reports a hang-up if they all die
    // without writing.
    close(ready_pipe[1]);
    pid_t grandchild = 0;
    struct pollfd ready = {ready_pipe[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 60 * 1000), 1) << "the VM stand-in did not start within 60 s";
    ASSERT_EQ(read(ready_pipe[0], &grandchild, sizeof(grandchild)),
              static_cast<ssize_t>(sizeof(grandchild)));
    close(ready_pipe[0]);

    vbox_test::let_model_find_vm_process(vm, vm_process);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for CPU time rather than a fixed delay, since a loaded host may give the grandchild
    // only part of a processor.
    while (cpu_seconds_of(grandchild) < 0.5 && std::chrono::steady_clock::now() < deadline) {
        usleep(50000);
    }
    // Read before the tree's time: the grandchild goes on burning, so the later reading can't be
    // lower beyond the small allowance.
    double grandchild_cpu = cpu_seconds_of(grandchild);
    double tree = vm.get_vm_cpu_time();
    EXPECT_GE(tree, grandchild_cpu - 0.02);  // the grandchild's time is in the tree's
    EXPECT_GE(tree, 0.4);
    EXPECT_EQ(vm.current_cpu_time(), tree);

    // The grandchild ends and is reaped: the tree now holds less CPU time,
    // the reported time stays.
    kill(grandchild, SIGKILL);
    std::string grandchild_dir = "/proc/" + std::to_string(grandchild);
    // At most 500 waits of 10 ms, about 5 s. A killed process keeps its /proc directory until its
    // parent has reaped it.
    for (int i = 0; i < 500 && std::filesystem::exists(grandchild_dir); ++i) usleep(10000);
    ASSERT_FALSE(std::filesystem::exists(grandchild_dir));
    // Measured directly, the tree has lost the grandchild's time. The equal values below therefore
    // show that the model holds on to its highest reading.
    EXPECT_LT(process_tree_cpu_time(vm_process), tree);
    EXPECT_EQ(vm.get_vm_cpu_time(), tree);
    EXPECT_EQ(vm.current_cpu_time(), tree);
    reap(vm_process);
}

TEST_F(MetricsTest, PriorityChangesOnlyAKnownVmProcess) {
    // To setpriority and getpriority, pid 0 means the calling process. With no VM process known,
    // the two calls below must do nothing, or the test would change its own priority.
    ASSERT_EQ(vm.vm_pid(), 0);
    errno = 0;
    int before = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(vm.lower_vm_priority(), 0);
    EXPECT_EQ(vm.reset_vm_priority(), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) pause();
    }
    vbox_test::let_model_find_vm_process(vm, child);
    EXPECT_EQ(vm.lower_vm_priority(), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 10);
    // Raising the priority again needs privilege; a refusal is returned as -1.
    int reset = vm.reset_vm_priority();
    if (reset == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 0);
    } else {
        EXPECT_EQ(reset, -1);
        // A refused reset leaves the lowered priority in place.
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 10);
    }
    // The child must be reaped as well as killed, since a zombie's pid would still exist.
    reap(child);
    EXPECT_EQ(vm.lower_vm_priority(), -1);  // the process is gone
}

// Against the VirtualBox stand-in.
class MetricsStandinTest : public vbox_test::VboxTest {
  protected:
    // Brings up a VM whose disk image is a small guest script. The network is enabled before
    // creation, so the VM starts with it, and poll() comes before the check so that the model has
    // read the VM's state.
    void start_vm(const std::string& guest) {
        write_file(slot_dir + "/vm_image.vdi", guest);
        edit_job(vm)->enable_network = true;
        ASSERT_EQ(create_and_start_vm(), 0);
        ASSERT_EQ(vm.poll(false), 0);
        ASSERT_TRUE(vm.is_online());
    }
    std::string info_value(const std::string& key) {
        std::string info = vminfo(vm.vm_name());
        // The leading line feed ties the key to the start of a line, so it can't match the end of
        // a longer key.
        size_t at = info.find("\n" + key + "=");
        if (at == std::string::npos) return "<none>";
        // Skips the line feed and the '=' as well as the key.
        at += key.size() + 2;
        std::string value = info.substr(at, info.find('\n', at) - at);
        // Drops the quotes around text values, so "off" and a bare 50 can be compared alike.
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
};

TEST_F(MetricsStandinTest, CpuThrottleReachesTheRunningVm) {
    start_vm("#!vmguest\nhalt\n");
    // Drops the commands of the start-up, so replay() holds only those that follow.
    clear_trace();
    EXPECT_EQ(vm.set_cpu_usage(50), 0);
    EXPECT_EQ(info_value("cpuexecutioncap"), "50");
    ASSERT_EQ(replay().size(), 1u);
    EXPECT_EQ(replay()[0], "VBoxManage -q controlvm \"kelpa_test\" cpuexecutioncap 50 ");
}

TEST_F(MetricsStandinTest, NetworkThrottleUsesTheBandwidthGroupOrTheNicSpeed) {
    // Set before the VM is created, so creation and throttling both see the same release.
    vm.install_for_test().version = "4.3.12";
    start_vm("#!vmguest\nhalt\n");
    clear_trace();
    std::string log;
    // 0 means no limit. The bandwidth group gets 1024G for it, while the NIC speed option further
    // down takes the 0 itself.
    EXPECT_EQ(vm.set_network_usage(0), 0);
    EXPECT_EQ(vm.set_network_usage(500), 0);
    std::vector<std::string> lines = replay();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "VBoxManage -q bandwidthctl \"kelpa_test\" set \"kelpa_test_net\" --limit 1024G ");
    EXPECT_EQ(lines[1],
              "VBoxManage -q bandwidthctl \"kelpa_test\" set \"kelpa_test_net\" --limit 500K ");
    std::string groups =
        vbox_test::shell("VBoxManage -q bandwidthctl kelpa_test list --machinereadable");
    EXPECT_NE(groups.find("kelpa_test_net"), std::string::npos) << groups;
    // 500K is listed in bytes: 500 * 1024 = 512000.
    EXPECT_NE(groups.find("512000"), std::string::npos) << groups;

    // Old releases have no bandwidth groups: the NIC speed option, the same number.
    vm.install_for_test().version = "4.1.44";
    clear_trace();
    vm.set_network_usage(500);
    vm.set_network_usage(0);
    lines = replay();
    // A command may be repeated, so the count is a minimum and only the first and last lines are
    // compared.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "VBoxManage -q modifyvm \"kelpa_test\" --nicspeed1 500 ");
    EXPECT_EQ(lines.back(), "VBoxManage -q modifyvm \"kelpa_test\" --nicspeed1 0 ");
}

TEST_F(MetricsStandinTest, NetworkThrottleLogsTheLimit) {
    vm.install_for_test().version = "7.0.14";
    start_vm("#!vmguest\nhalt\n");
    fflush(stderr);
    // An array, not a literal, since mkstemp writes the chosen name over the XXXXXX.
    char path[] = "/tmp/vmpilot-vm-stderr-XXXXXX";
    int fd = mkstemp(path);
    // Keeps the real stderr open so that it can be put back on descriptor 2.
    int saved = dup(2);
    dup2(fd, 2);
    vm.set_network_usage(0);
    vm.set_network_usage(64);
    vm.set_cpu_usage(75);
    // Flushed while descriptor 2 still leads to the file, or buffered lines would go to the real
    // stderr.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string log = read_file(path);
    unlink(path);
    // The search starts at "): ", so whatever stands earlier on the log line doesn't matter.
    EXPECT_NE(log.find("): Setting network throttle for VM. (1024GB)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): Setting network throttle for VM. (64KB)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): Setting CPU throttle for VM. (75%)\n"), std::string::npos) << log;
}

TEST_F(MetricsStandinTest, CableUsesTheRunTimeCommandWhileTheVmRuns) {
    start_vm("#!vmguest\nhalt\n");
    clear_trace();
    EXPECT_EQ(vm.set_network_access(false), 0);
    EXPECT_TRUE(vm.is_network_suspended());
    EXPECT_EQ(info_value("cableconnected1"), "off");
    EXPECT_EQ(vm.set_network_access(true), 0);
    EXPECT_FALSE(vm.is_network_suspended());
    EXPECT_EQ(info_value("cableconnected1"), "on");
    std::vector<std::string> lines = replay();
    ASSERT_EQ(lines.size(), 2u);  // no lock error, no retry
    EXPECT_EQ(lines[0], "VBoxManage -q controlvm \"kelpa_test\" setlinkstate1 off ");
    EXPECT_EQ(lines[1], "VBoxManage -q controlvm \"kelpa_test\" setlinkstate1 on ");

    // A VM that is not running gets its settings changed instead.
    ASSERT_EQ(vm.poweroff(), 0);
    ASSERT_FALSE(vm.is_online());
    clear_trace();
    EXPECT_EQ(vm.set_network_access(false), 0);
    EXPECT_EQ(info_value("cableconnected1"), "off");
    lines = replay();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "VBoxManage -q modifyvm \"kelpa_test\" --cableconnected1 off ");
}

TEST_F(MetricsStandinTest, FailedCableCommandStillRecordsTheRequest) {
    start_vm("#!vmguest\nhalt\n");
    set_standin_conf("fault * \"controlvm * setlinkstate1 *\" code 0x80bb0003\n");
    EXPECT_EQ(vm.set_network_access(false), static_cast<int>(0x80BB0003u));
    // The flag follows what was asked for, not what the command achieved.
    EXPECT_TRUE(vm.is_network_suspended());
}

TEST_F(MetricsStandinTest, TrafficCountersSumEveryNic) {
    start_vm("#!vmguest\nnet 1000 500\nnet 234 66\nhalt\n");
    double sent = -1, received = -1;
    // The guest runs on its own, so its traffic may not be counted yet; up to 100 tries, 50 ms
    // apart, wait for 1000 + 234.
    for (int i = 0; i < 100 && sent != 1234; ++i) {
        ASSERT_EQ(vm.get_network_bytes_sent(sent), 0);
        if (sent != 1234) usleep(50000);
    }
    EXPECT_EQ(sent, 1234);
    EXPECT_EQ(vm.get_network_bytes_received(received), 0);
    // 500 + 66, the second numbers of the guest's two net lines.
    EXPECT_EQ(received, 566);
}

TEST_F(MetricsStandinTest, StatisticsQueryIsBounded) {
    start_vm("#!vmguest\nhalt\n");
    env.limit_pass_through_timeout(1);
    // Holds the query back for longer than the timeout set above, so the call has to give up by
    // itself. The value stays 7, as no answer was read.
    set_standin_conf("fault * \"debugvm * statistics *\" delay 30\n");
    double sent = 7;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vm.get_network_bytes_sent(sent), ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(sent, 7);
}

TEST_F(MetricsStandinTest, ProcessIdOfAStartedVmIsItsRealProcess) {
    start_vm("#!vmguest\nburn 2\nhalt\n");
    int pid = vm.vm_pid();
    ASSERT_GT(pid, 0);
    // Another model of the same VM, which did not start it, finds the same
    // process.
    vboxmanage::VBOX_VM other(env, aid);
    other.set_names(vm.names());
    ASSERT_EQ(other.vm_pid(), 0);
    ASSERT_EQ(other.get_vm_process_id(), 0);
    EXPECT_EQ(other.vm_pid(), pid);
    // Signal 0 sends nothing and only checks that the process exists.
    EXPECT_EQ(kill(pid, 0), 0);
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(cmdline.find("--standin-vm"), std::string::npos);
}

}  // namespace
