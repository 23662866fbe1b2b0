// Cost of one supervision-loop pass against the VirtualBox stand-in: the
// pass's wall time and vmpilot's own CPU time (children excluded), and how
// both grow with the size of the VM's VBox.log.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/standin_job.h"
#include "driver/driver.h"
#include "driver/supervision_loop.h"
#include "runtime/kelpa_api.h"
#include "vm/vboxmanage.h"

namespace {

using bench::own_cpu_seconds;

// One slot with a running stand-in VM whose guest idles; shared by all runs.
class BENCH_JOB {
  public:
    static BENCH_JOB& get() {
        static BENCH_JOB job;
        return job;
    }
    bool ok() const { return ok_; }
    const char* why() const { return why_; }
    DRIVER& driver() { return d_; }

    // Grows the VM's VBox.log to at least `bytes` with guest-like lines.
    void grow_vm_log(size_t bytes) {
        std::string log = slot_.slot() + "/" + vm_->vm_name() + "/Logs/VBox.log";
        struct stat info {};
        if (stat(log.c_str(), &info) == 0 && static_cast<size_t>(info.st_size) >= bytes) return;
        FILE* f = fopen(log.c_str(), "a");
        if (!f) return;
        std::string line =
            "00:00:01.000000 Bench: padding line of the VM log to measure the cost "
            "of its copy and tail\n";
        size_t size = stat(log.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
        for (; size < bytes; size += line.size()) fputs(line.c_str(), f);
        fclose(f);
    }

  private:
    BENCH_JOB() {
        if (!slot_.prepare()) return;
        KELPA_OPTIONS options{};
        kelpa_init_options(&options);
        kelpa_get_init_data(d_.aid);
        vm_.reset(new vboxmanage::VBOX_VM(default_env(), d_.aid));
        d_.vm = vm_.get();
        const char* why_not = bench::start_vm(d_);
        if (why_not) why_ = why_not;
        ok_ = why_not == nullptr;
    }
    ~BENCH_JOB() {
        if (vm_) vm_->cleanup();
    }

    bool ok_ = false;
    const char* why_ = "the stand-in VM did not come up";
    bench::STANDIN_SLOT slot_;
    std::unique_ptr<vboxmanage::VBOX_VM> vm_;
    DRIVER d_;
};

// One pass without its one-second pacing; arg = VBox.log size in MB.
void BM_SupervisionPass(benchmark::State& state) {
    BENCH_JOB& job = BENCH_JOB::get();
    if (!job.ok()) {
        state.SkipWithError(job.why());
        return;
    }
    job.grow_vm_log(static_cast<size_t>(state.range(0)) << 20);
    DRIVER& d = job.driver();
    double cpu = 0;
    for (auto _ : state) {
        double before = own_cpu_seconds();
        run_pass_steps(d);
        cpu += own_cpu_seconds() - before;
    }
    state.counters["own_cpu_ms_per_pass"] =
        benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
    state.counters["log_mb"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SupervisionPass)
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
