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
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/standin_job.h"
#include "driver/driver.h"
#include "driver/supervision_loop.h"
#include "driver/vm_names.h"
#include "lib/env.h"
#include "runtime/kelpa_api.h"
#include "tests/support/vm_startup.h"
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
        if (command_line.find("showvminfo") != std::string::npos) {
            ++showvminfo_calls;
            showvminfo_at.push_back(now_);
        }
        return default_env().run(command_line, limits);
    }

    long vboxmanage_calls = 0;
    long showvminfo_calls = 0;
    std::vector<double> showvminfo_at;  // virtual times of the queries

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

// Sixteen tasks of one volunteer, started together under one VirtualBox
// (the stand-in's) and supervised side by side for ten virtual minutes each,
// pass after pass in turn. Reported: full state queries per minute and VM,
// vmpilot's own CPU per pass, and the most queries of all tasks that fall in
// one virtual second after the first minute: tasks started together must not
// query in lockstep.
constexpr int kFleet = 16;

class SUPERVISED_FLEET {
  public:
    static SUPERVISED_FLEET& get() {
        static SUPERVISED_FLEET fleet;
        return fleet;
    }
    bool ok() const { return ok_; }
    const char* why() const { return why_; }

    struct TASK {
        std::string slot;
        int dir_fd = -1;
        COUNTING_ENV env;
        std::unique_ptr<vboxmanage::VBOX_VM> vm;
        DRIVER d;
        bool ended = false;
    };
    std::vector<std::unique_ptr<TASK>>& tasks() { return tasks_; }
    // Runs one pass of task t in its slot.
    void pass(TASK& t) {
        if (fchdir(t.dir_fd) != 0) return;
        supervision_pass(t.d);
    }

  private:
    SUPERVISED_FLEET() {
        // The first slot's preparation sets up the VirtualBox home and PATH
        // that all tasks share; the others are slots beside it.
        if (!slot_.prepare()) return;
        std::string root = slot_.slot() + "/..";
        for (int i = 0; i < kFleet; ++i) {
            std::unique_ptr<TASK> t(new TASK);
            t->slot = root + "/task" + std::to_string(i);
            mkdir(t->slot.c_str(), 0755);
            t->dir_fd = open(t->slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (t->dir_fd < 0 || fchdir(t->dir_fd) != 0) return;
            bench::write_file("vbox_job.xml",
                              "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64"
                              "</memory_size_mb>\n<enable_shared_directory/>\n"
                              "<completion_trigger_file>finished</completion_trigger_file>\n"
                              "</vbox_job>\n");
            bench::write_file("vm_image.vdi", "#!vmguest\nhalt\n");
            mkdir("shared", 0755);
            kelpa_get_init_data(t->d.aid);
            t->d.aid.slot = i;
            snprintf(t->d.aid.result_name, sizeof t->d.aid.result_name, "bench_fleet_task_%d", i);
            t->vm.reset(new vboxmanage::VBOX_VM(t->env, t->d.aid));
            t->d.vm = t->vm.get();
            t->d.env = &t->env;
            TASK* task = t.get();
            t->d.end = [task](const OUTCOME&) {
                task->ended = true;
                return true;
            };
            t->d.state.preferences_applied = true;
            VBOX_BASE& vm = *t->vm;
            why_ = "initialize failed";
            VBOX_JOB job;
            if (vm.initialize() || job.parse()) return;
            vm.set_job(job);
            configure_vm_names_and_files(vm, t->d.aid, t->d.options, false);
            why_ = "a VM did not start; see the slots' stderr.txt";
            if (test_support::run_vm_steps(vm, t->env, false)) return;
            for (int k = 0; k < 60 && !vm.is_online(); k++) {
                vm.poll(false);
                if (!vm.is_online()) sleep(1);
            }
            if (!vm.is_online()) return;
            tasks_.push_back(std::move(t));
        }
        ok_ = true;
    }
    ~SUPERVISED_FLEET() {
        for (auto& t : tasks_) {
            if (fchdir(t->dir_fd) == 0) t->vm->cleanup();
            close(t->dir_fd);
        }
    }

    bool ok_ = false;
    const char* why_ = "the slots could not be made";
    bench::STANDIN_SLOT slot_;
    std::vector<std::unique_ptr<TASK>> tasks_;
};

void BM_SixteenSupervisedJobs(benchmark::State& state) {
    SUPERVISED_FLEET& fleet = SUPERVISED_FLEET::get();
    if (!fleet.ok()) {
        state.SkipWithError(fleet.why());
        return;
    }
    long passes = 0, showvminfo = 0;
    double cpu = 0, supervised = 0;
    std::map<long, int> per_second;
    for (auto _ : state) {
        double start = fleet.tasks().front()->env.now();
        std::vector<size_t> queries_before;
        for (auto& t : fleet.tasks()) queries_before.push_back(t->env.showvminfo_at.size());
        double cpu_before = own_cpu_seconds();
        for (int i = 0; i < kPasses; ++i) {
            for (auto& t : fleet.tasks()) {
                if (!t->ended) fleet.pass(*t);
            }
        }
        cpu += own_cpu_seconds() - cpu_before;
        passes += static_cast<long>(kPasses) * kFleet;
        supervised += fleet.tasks().front()->env.now() - start;
        for (size_t k = 0; k < fleet.tasks().size(); ++k) {
            const std::vector<double>& at = fleet.tasks()[k]->env.showvminfo_at;
            for (size_t q = queries_before[k]; q < at.size(); ++q) {
                // The first pass of every task asks (its state is not logged
                // yet); what follows is what must not come in lockstep.
                if (at[q] >= start + 60) ++per_second[static_cast<long>(at[q])];
                ++showvminfo;
            }
        }
    }
    for (auto& t : fleet.tasks()) {
        if (t->ended) {
            state.SkipWithError("a job ended during the passes; see its slot's stderr.txt");
            return;
        }
    }
    int burst = 0;
    for (const auto& second : per_second) burst = std::max(burst, second.second);
    double minutes = supervised / 60;
    state.counters["vms"] = kFleet;
    state.counters["showvminfo_per_min_per_vm"] = benchmark::Counter(showvminfo / minutes / kFleet);
    state.counters["own_cpu_ms_per_pass"] = benchmark::Counter(cpu * 1000 / passes);
    state.counters["host_cpu_ms_per_s_per_vm"] =
        benchmark::Counter((cpu + showvminfo * kShowVmInfoCpuSeconds) * 1000 / supervised / kFleet);
    state.counters["most_queries_in_one_second_after_1_min"] = burst;
}
BENCHMARK(BM_SixteenSupervisedJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
