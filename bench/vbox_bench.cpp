// Cost of one VBoxManage stand-in invocation next to the bare cost of
// starting a process, and of the settings round trip inside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testbed/vbox/machine.h"
#include "testbed/vbox/util.h"

// posix_spawn receives this environment, which is how the VBOX_USER_HOME set by StandinHome
// reaches the child processes.
extern char** environ;

namespace {

std::string standin() {
    return std::string(VMPILOT_BINARY_DIR) + "/testbed/vbox/bin/VBoxManage";
}

// Runs argv with stdout and stderr on /dev/null; returns the exit status.
int spawn_quiet(const std::vector<std::string>& args) {
    // The pointers borrow from args, which outlives the spawn, and the list must end in a null
    // pointer. argv[0] has to be a path, since posix_spawn does not search PATH.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // -1 stands both for a child that could not be started and, below, for one that did not exit
    // normally.
    if (rc != 0) return -1;
    int status = 0;
    // Waiting makes each timed call cover the child's whole life and reaps it.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temporary VirtualBox home holding one registered VM, "bench". The benchmarks build it before
// their timed loop, so its own spawns are not measured.
class StandinHome {
  public:
    StandinHome() {
        char tmpl[] = "/tmp/vbox_bench.XXXXXX";
        root_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        // Must be set before the first spawn, because each child copies the environment when it
        // starts.
        setenv("VBOX_USER_HOME", (root_ + "/home").c_str(), 1);
        spawn_quiet(
            {standin(), "-q", "createvm", "--name", "bench", "--basefolder", root_, "--register"});
        // Adds five unnamed forwarding rules, host ports 7000 to 7004 to guest port 80, so the
        // settings are not trivially small.
        for (int i = 0; i < 5; i++) {
            spawn_quiet({standin(), "-q", "modifyvm", "bench", "--natpf1",
                         ",tcp,127.0.0.1," + std::to_string(7000 + i) + ",,80"});
        }
    }
    ~StandinHome() { standin::remove_tree(root_); }
    const std::string& root() const { return root_; }

  private:
    std::string root_;
};

void BM_ProcessStartBaseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(spawn_quiet({"/bin/true"}));
}
BENCHMARK(BM_ProcessStartBaseline)->Unit(benchmark::kMillisecond);

void BM_StandinShowVmInfo(benchmark::State& state) {
    StandinHome home;
    for (auto _ : state) {
        int rc = spawn_quiet({standin(), "-q", "showvminfo", "bench", "--machinereadable"});
        if (rc != 0) state.SkipWithError("showvminfo failed");
    }
}
BENCHMARK(BM_StandinShowVmInfo)->Unit(benchmark::kMillisecond);

void BM_StandinModifyVm(benchmark::State& state) {
    StandinHome home;
    int n = 0;
    for (auto _ : state) {
        // The memory size cycles through 256 to 319, so successive calls ask for different values;
        // the 65th call is back at 256.
        int rc = spawn_quiet(
            {standin(), "-q", "modifyvm", "bench", "--memory", std::to_string(256 + (n++ % 64))});
        if (rc != 0) state.SkipWithError("modifyvm failed");
    }
}
BENCHMARK(BM_StandinModifyVm)->Unit(benchmark::kMillisecond);

void BM_MachineSettingsRoundTrip(benchmark::State& state) {
    standin::Machine m;
    m.settings_file = "/slot/vm/vm.vbox";
    m.uuid = standin::new_uuid();
    m.name = "kelpa_0123456789abcdef";
    for (int i = 0; i < 4; i++) {
        m.attachments.push_back(
            {"Hard Disk Controller", i, 0, "hdd", "/slot/disk.vdi", m.uuid, ""});
        m.nat_rules.push_back({"r" + std::to_string(i), "tcp", "127.0.0.1", "", 5000 + i, 80});
    }
    std::string text = standin::format_machine(m);
    // No process is started here. A new Machine in each pass keeps the parser from adding to
    // earlier results, and DoNotOptimize keeps the calls from being dropped.
    for (auto _ : state) {
        standin::Machine back;
        benchmark::DoNotOptimize(standin::parse_machine(text, &back));
        benchmark::DoNotOptimize(standin::format_machine(back));
    }
}
BENCHMARK(BM_MachineSettingsRoundTrip);

}  // namespace

BENCHMARK_MAIN();
