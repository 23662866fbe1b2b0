// What supervising a running VM costs the volunteer: a job on the VBoxManage
// stand-in runs a fixed number of supervision passes (one supervised second
// each, on a virtual clock, so that the passes follow one another without
// their pacing), once with one state query a pass (the behaviour before the
// state watch, VBOX_VM::query_state_every_poll) and once with the watch.
// Reported side by side: VBoxManage calls per supervised minute, vmpilot's
// own CPU per pass (children excluded), and the host CPU per supervised
// second, estimated as vmpilot's own CPU plus kShowVmInfoCpuSeconds for each
// VBoxManage call, because the stand-in answers in about 1 ms where
// VirtualBox spends tens of milliseconds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "driver/config.h"
#include "driver/driver.h"
#include "driver/supervision_loop.h"
#include "lib/env.h"
#include "runtime/kelpa_api.h"
#include "vm/vboxmanage.h"

namespace {

// CPU time of one "VBoxManage showvminfo --machinereadable" of VirtualBox
// 7.2, measured on these hosts: about 45 to 50 ms in the VBoxManage process
// alone (65 ms of wall time), VBoxSVC's share not counted
// (/work/shared/real-virtualbox.md, "Cost"). Every VBoxManage call is
// costed so.
constexpr double kShowVmInfoCpuSeconds = 0.0475;

// Supervised passes per measured run: ten supervised minutes.
constexpr int kPasses = 600;

double own_cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// Runs commands for real, counts them, and keeps a virtual clock that
// sleeping advances at once.
class COUNTING_ENV : public Env {
  public:
    double now() override { return now_; }
    void sleep(double seconds) override {
        if (seconds > 0) now_ += seconds;
    }
    COMMAND_RESULT run(const std::string& command_line, double timeout) override {
        if (command_line.find("VBoxManage") != std::string::npos) ++vboxmanage_calls;
        if (command_line.find("showvminfo") != std::string::npos) ++showvminfo_calls;
        return default_env().run(command_line, timeout);
    }

    long vboxmanage_calls = 0;
    long showvminfo_calls = 0;

  private:
    double now_ = 1.7e9;
};

// One slot with a running stand-in VM whose guest idles; shared by all runs.
class SUPERVISED_JOB {
  public:
    static SUPERVISED_JOB& get() {
        static SUPERVISED_JOB job;
        return job;
    }
    bool ok() const { return ok_; }
    const char* why() const { return why_; }
    DRIVER& driver() { return d_; }
    vboxmanage::VBOX_VM& vm() { return *vm_; }
    COUNTING_ENV& env() { return env_; }
    bool ended() const { return ended_; }

  private:
    SUPERVISED_JOB() {
        char tmpl[] = "/tmp/vmpilot_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        slot_ = root_ + "/slot";
        std::string home = root_ + "/vbox_home";
        mkdir(slot_.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        std::string path = std::string(VMPILOT_BINARY_DIR) +
                           "/testbed/vbox/bin:" + (getenv("PATH") ? getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        if (chdir(slot_.c_str()) != 0) return;
        if (!freopen("stderr.txt", "a", stderr)) return;

        write_file("vbox_job.xml",
                   "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
                   "<enable_shared_directory/>\n<completion_trigger_file>finished"
                   "</completion_trigger_file>\n</vbox_job>\n");
        write_file("vm_image.vdi", "#!vmguest\nhalt\n");
        mkdir("shared", 0755);

        KELPA_OPTIONS options{};
        kelpa_init_options(&options);
        kelpa_get_init_data(d_.aid);
        vm_.reset(new vboxmanage::VBOX_VM(env_, d_.aid));
        d_.vm = vm_.get();
        d_.env = &env_;
        d_.end = [this](const OUTCOME&) {
            ended_ = true;
            return true;
        };
        d_.state.preferences_applied = true;
        if (vm_->initialize()) {
            fail("initialize failed");
            return;
        }
        if (vm_->parse()) {
            fail("vbox_job.xml not read");
            return;
        }
        configure_vm_names_and_files(*vm_, d_.aid, d_.options, true);
        if (vm_->run(false)) {
            fail("the VM did not start; see the slot's stderr.txt");
            return;
        }
        for (int i = 0; i < 60 && !vm_->online; i++) {
            vm_->poll(false);
            if (!vm_->online) sleep(1);
        }
        ok_ = vm_->online;
    }
    ~SUPERVISED_JOB() {
        if (vm_) vm_->cleanup();
        if (getenv("VMPILOT_KEEP_BENCH_SLOT")) return;
        std::string cmd = "rm -rf '" + root_ + "'";
        if (!root_.empty() && system(cmd.c_str()) != 0) fprintf(stderr, "cleanup failed\n");
    }

    void fail(const char* why) { why_ = why; }

    bool ok_ = false;
    bool ended_ = false;
    const char* why_ = "the stand-in VM did not come up";
    std::string root_, slot_;
    COUNTING_ENV env_;
    std::unique_ptr<vboxmanage::VBOX_VM> vm_;
    DRIVER d_;
};

// arg 0: one state query a pass (before); 1: the state watch (after).
void BM_SupervisedJob(benchmark::State& state) {
    SUPERVISED_JOB& job = SUPERVISED_JOB::get();
    if (!job.ok()) {
        state.SkipWithError(job.why());
        return;
    }
    job.vm().query_state_every_poll = state.range(0) == 0;
    COUNTING_ENV& env = job.env();
    long calls = 0, showvminfo = 0, passes = 0;
    double cpu = 0, supervised = 0;
    for (auto _ : state) {
        long calls_before = env.vboxmanage_calls;
        long showvminfo_before = env.showvminfo_calls;
        double start = env.now();
        double cpu_before = own_cpu_seconds();
        for (int i = 0; i < kPasses && !job.ended(); ++i) supervision_pass(job.driver());
        cpu += own_cpu_seconds() - cpu_before;
        supervised += env.now() - start;
        passes += kPasses;
        calls += env.vboxmanage_calls - calls_before;
        showvminfo += env.showvminfo_calls - showvminfo_before;
    }
    if (job.ended()) {
        state.SkipWithError("the job ended during the passes; see the slot's stderr.txt");
        return;
    }
    double minutes = supervised / 60;
    state.counters["vboxmanage_per_min"] = benchmark::Counter(calls / minutes);
    state.counters["showvminfo_per_min"] = benchmark::Counter(showvminfo / minutes);
    state.counters["own_cpu_ms_per_pass"] = benchmark::Counter(cpu * 1000 / passes);
    state.counters["host_cpu_ms_per_s"] =
        benchmark::Counter((cpu + calls * kShowVmInfoCpuSeconds) * 1000 / supervised);
}
BENCHMARK(BM_SupervisedJob)
    ->ArgName("watch")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
