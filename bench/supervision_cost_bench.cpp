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

#include <memory>
#include <string>

#include "bench/standin_job.h"
#include "driver/driver.h"
#include "driver/supervision_loop.h"
#include "lib/env.h"
#include "runtime/kelpa_api.h"
#include "vm/vboxmanage.h"

namespace {

// CPU time of one "VBoxManage showvminfo --machinereadable" of VirtualBox
// 7.2, measured on these hosts: about 45 to 50 ms in the VBoxManage process
// alone (65 ms of wall time), VBoxSVC's share not counted. Every
// VBoxManage call is costed so.
constexpr double kShowVmInfoCpuSeconds = 0.0475;

// Supervised passes per measured run: ten supervised minutes.
constexpr int kPasses = 600;

using bench::own_cpu_seconds;

// Runs commands for real, counts them, and keeps a virtual clock that
// sleeping advances at once.
class COUNTING_ENV : public Env {
  public:
    double now() override { return now_; }
    double wall() override { return now_; }
    void sleep(double seconds) override {
        if (seconds > 0) now_ += seconds;
    }
    using Env::run;
    COMMAND_RESULT run(const std::string& command_line, const RUN_LIMITS& limits) override {
        if (command_line.find("VBoxManage") != std::string::npos) ++vboxmanage_calls;
        if (command_line.find("showvminfo") != std::string::npos) ++showvminfo_calls;
        return default_env().run(command_line, limits);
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
        if (!slot_.prepare()) return;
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
        const char* why_not = bench::start_vm(d_);
        if (why_not) why_ = why_not;
        ok_ = why_not == nullptr;
    }
    ~SUPERVISED_JOB() {
        if (vm_) vm_->cleanup();
    }

    bool ok_ = false;
    bool ended_ = false;
    const char* why_ = "the stand-in VM did not come up";
    bench::STANDIN_SLOT slot_;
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
