// Cost of one supervision-loop pass against the VirtualBox stand-in: the
// pass's wall time and vmpilot's own CPU time (children excluded), and how
// both grow with the size of the VM's VBox.log.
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
#include "runtime/kelpa_api.h"
#include "vm/vboxmanage.h"

namespace {

double own_cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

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
        std::string log = slot_ + "/" + vm_->vm_name + "/Logs/VBox.log";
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
        vm_.reset(new vboxmanage::VBOX_VM(default_env(), d_.aid));
        d_.vm = vm_.get();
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
    ~BENCH_JOB() {
        if (vm_) vm_->cleanup();
        if (getenv("VMPILOT_KEEP_BENCH_SLOT")) return;
        std::string cmd = "rm -rf '" + root_ + "'";
        if (!root_.empty() && system(cmd.c_str()) != 0) fprintf(stderr, "cleanup failed\n");
    }

    void fail(const char* why) { why_ = why; }

    bool ok_ = false;
    const char* why_ = "the stand-in VM did not come up";
    std::string root_, slot_;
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
