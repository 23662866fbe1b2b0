// Memory over a long supervised run: many supervision-loop passes against a
// busy stand-in VM (guest log lines, progress, trickles, uploads, network
// counters), with checkpoints (snapshots), preference re-reads, status
// reports and elapsed-time trickles on the way. Reports the resident set and
// its peak, and the heap in use, after a warm-up and at the end: a process
// whose memory is flat shows the same numbers at both points.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "driver/supervision_loop.h"
#include "driver/vm_names.h"
#include "runtime/app_init_data.h"
#include "runtime/client.h"
#include "runtime/kelpa_api.h"
#include "tests/support/vm_startup.h"
#include "vm/vboxmanage.h"

namespace {

struct MEMORY_SAMPLE {
    double rss_kb = 0;       // VmRSS
    double peak_rss_kb = 0;  // VmHWM
    double heap_kb = 0;      // malloc'ed bytes in use
};

double status_field_kb(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t n = strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
            return atof(line.c_str() + n + 1);
        }
    }
    return 0;
}

MEMORY_SAMPLE sample_memory() {
    MEMORY_SAMPLE s;
    s.rss_kb = status_field_kb("VmRSS");
    s.peak_rss_kb = status_field_kb("VmHWM");
    struct mallinfo2 info = mallinfo2();
    s.heap_kb = static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
    return s;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// The guest keeps every guest-facing path of the loop busy for hours.
const char kGuest[] =
    "#!vmguest\n"
    "log memory bench guest booting\n"
    "repeat 1000000\n"
    "  log tick with some text to echo into the wrapper log\n"
    "  progress shared/progress.txt +0.000001\n"
    "  trickle shared/trickle_a <value>42</value>\n"
    "  upload shared/partial 64\n"
    "  net 1000 500\n"
    "  sleep 0.2\n"
    "end\n";

const char kJob[] =
    "<vbox_job>\n"
    "<os_name>Linux26</os_name>\n"
    "<memory_size_mb>64</memory_size_mb>\n"
    "<enable_network/>\n"
    "<enable_shared_directory/>\n"
    "<enable_graphics_support/>\n"
    "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
    "<fraction_done_filename>progress.txt</fraction_done_filename>\n"
    "<trickle_trigger_file>trickle_a</trickle_trigger_file>\n"
    "<intermediate_upload_file>partial</intermediate_upload_file>\n"
    "<completion_trigger_file>finished</completion_trigger_file>\n"
    "</vbox_job>\n";

// Preferences that make every pass of the loop do its most: a checkpoint
// each second, throttles, and a daily transfer limit (traffic polls). The
// shared-memory key names no segment, so the runtime runs standalone while
// still reading this file.
const char kInitData[] =
    "<app_init_data>\n"
    "<slot>0</slot>\n"
    "<shm_key>1</shm_key>\n"
    "<checkpoint_period>1</checkpoint_period>\n"
    "<user_name>bench</user_name>\n"
    "<global_preferences>\n"
    "<cpu_usage_limit>50</cpu_usage_limit>\n"
    "<max_bytes_sec_down>102400</max_bytes_sec_down>\n"
    "<daily_xfer_limit_mb>1</daily_xfer_limit_mb>\n"
    "</global_preferences>\n"
    "</app_init_data>\n";

class MEMORY_BENCH_JOB {
  public:
    static MEMORY_BENCH_JOB& get() {
        static MEMORY_BENCH_JOB job;
        return job;
    }
    bool ok() const { return ok_; }
    const char* why() const { return why_; }
    DRIVER& driver() { return d_; }

  private:
    MEMORY_BENCH_JOB() {
        char tmpl[] = "/tmp/vmpilot_memory_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        std::string slot = root_ + "/slot";
        std::string home = root_ + "/vbox_home";
        mkdir(slot.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        std::string path = std::string(VMPILOT_BINARY_DIR) +
                           "/testbed/vbox/bin:" + (getenv("PATH") ? getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        if (chdir(slot.c_str()) != 0) return;
        // The loop logs a great deal; keep it in the slot like vmpilot does.
        if (!freopen("stderr.txt", "a", stderr)) return;

        write_file("vbox_job.xml", kJob);
        write_file("vm_image.vdi", kGuest);
        write_file("init_data.xml", kInitData);
        mkdir("shared", 0755);

        KELPA_OPTIONS options{};
        options.main_program = 1;
        options.check_heartbeat = 1;
        options.handle_process_control = 1;
        kelpa_init_options(&options);
        kelpa_get_init_data(d_.aid);

        vm_.reset(new vboxmanage::VBOX_VM(default_env(), d_.aid));
        d_.vm = vm_.get();
        why_ = "initialize failed";
        if (vm_->initialize()) return;
        why_ = "vbox_job.xml not read";
        VBOX_JOB job;
        if (job.parse()) return;
        vm_->set_job(job);
        configure_vm_names_and_files(*vm_, d_.aid, d_.options, true);
        why_ = "the VM did not start; see the slot's stderr.txt";
        if (test_support::run_vm_steps(*vm_, default_env(), false)) return;
        why_ = "the stand-in VM did not come up";
        for (int i = 0; i < 60 && !vm_->is_online(); i++) {
            vm_->poll(false);
            if (!vm_->is_online()) sleep(1);
        }
        d_.options.trickle_interval = 50;
        d_.state.checkpoint_offset = 0;
        d_.client->status().reread_init_data_file = 1;
        ok_ = vm_->is_online();
    }
    ~MEMORY_BENCH_JOB() {
        if (vm_) vm_->cleanup();
        if (getenv("VMPILOT_KEEP_BENCH_SLOT")) return;
        std::string cmd = "rm -rf '" + root_ + "'";
        if (!root_.empty() && system(cmd.c_str()) != 0) fprintf(stderr, "cleanup failed\n");
    }

    bool ok_ = false;
    const char* why_ = "the stand-in VM did not come up";
    std::string root_;
    std::unique_ptr<vboxmanage::VBOX_VM> vm_;
    DRIVER d_;
};

// One pass as the loop runs it, without the one-second sleep; the elapsed
// time advances one second per pass, so status reports (every 6000 s) and
// elapsed-time trickles (every 50 s) come at their usual pass counts.
void run_pass(DRIVER& d, int pass) {
    run_pass_steps(d);
    d.state.elapsed_time += 1;
    if (pass % 500 == 0) d.client->status().reread_init_data_file = 1;
}

// arg = passes after a warm-up of 200 passes.
void BM_MemoryOverLongRun(benchmark::State& state) {
    MEMORY_BENCH_JOB& job = MEMORY_BENCH_JOB::get();
    if (!job.ok()) {
        state.SkipWithError(job.why());
        return;
    }
    DRIVER& d = job.driver();
    const int warm_up = 200;
    const int passes = static_cast<int>(state.range(0));
    MEMORY_SAMPLE start, end;
    for (auto _ : state) {
        int pass = 0;
        for (; pass < warm_up; pass++) run_pass(d, pass);
        start = sample_memory();
        for (; pass < warm_up + passes; pass++) run_pass(d, pass);
        end = sample_memory();
    }
    state.counters["passes"] = passes;
    state.counters["rss_start_kb"] = start.rss_kb;
    state.counters["rss_end_kb"] = end.rss_kb;
    state.counters["peak_rss_start_kb"] = start.peak_rss_kb;
    state.counters["peak_rss_end_kb"] = end.peak_rss_kb;
    state.counters["heap_start_kb"] = start.heap_kb;
    state.counters["heap_end_kb"] = end.heap_kb;
    state.counters["heap_growth_b_per_pass"] =
        (end.heap_kb - start.heap_kb) * 1024.0 / static_cast<double>(passes);
}
BENCHMARK(BM_MemoryOverLongRun)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A VBox.log of a gibibyte and more: what reading VirtualBox's logs keeps in
// memory and leaves in the slot. The VM's log is written first (1 GiB of
// log lines, the process id line at its head, guest lines throughout), then
// the log readers of a supervised VM and of its power-off run over it: the
// slot copy, the tails that polls and diagnosis read, the process id, the
// guest's final lines and the dump of all logs; then the log grows by
// another 256 MiB and is read again. Peak RSS is measured from just before
// (the kernel's high-water mark is reset there), apart from the other
// benchmarks of this program.
class HUGE_LOG_DIR {
  public:
    HUGE_LOG_DIR() {
        char tmpl[] = "/tmp/vmpilot_huge_log_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        previous_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok_ = chdir(root_.c_str()) == 0;
    }
    ~HUGE_LOG_DIR() {
        if (previous_cwd_ >= 0) {
            if (fchdir(previous_cwd_) != 0) fprintf(stderr, "cannot go back\n");
            close(previous_cwd_);
        }
        std::string cmd = "rm -rf '" + root_ + "'";
        if (!root_.empty() && system(cmd.c_str()) != 0) fprintf(stderr, "cleanup failed\n");
    }
    bool ok() const { return ok_; }

  private:
    std::string root_;
    int previous_cwd_ = -1;
    bool ok_ = false;
};

// Appends about `bytes` of VBox.log lines to path, in large writes.
bool write_log_lines(const std::string& path, long long bytes, bool with_head) {
    FILE* f = fopen(path.c_str(), "a");
    if (!f) return false;
    if (with_head) fputs("00:00:00.021381 Process ID: 4242\n", f);
    std::string block;
    for (int i = 0; block.size() < (1 << 20); ++i) {
        block += "00:00:01.000000 PDM: a line of what VirtualBox writes about the VM, number " +
                 std::to_string(i) + "\n";
        if (i % 1000 == 0)
            block += "00:00:01.000000 VMMDev: Guest Log: guest line " + std::to_string(i) + "\n";
    }
    for (long long written = 0; written < bytes; written += static_cast<long long>(block.size())) {
        if (fwrite(block.data(), 1, block.size(), f) != block.size()) {
            fclose(f);
            return false;
        }
    }
    fputs("00:10:00.000000 VMMDev: Guest Log: the last words\n", f);
    return fclose(f) == 0;
}

long long file_bytes(const std::string& path) {
    struct stat sb {};
    return stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : -1;
}

// The log readers of a poll and of a power-off, as the loop calls them.
void read_huge_log(vboxmanage::VBOX_VM& vm) {
    std::string tail;
    vm.read_vm_log(tail, true, 8192);
    vm.log_shows_guest_out_of_memory();
    vm.get_vm_process_id();
    vm.dump_guest_log_entries();
    vm.dump_final_guest_log_entries();
    vm.dump_hypervisor_logs(true);
}

void BM_HugeVmLog(benchmark::State& state) {
    const long long kFirst = 1LL << 30, kMore = 256LL << 20;
    HUGE_LOG_DIR dir;
    if (!dir.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    mkdir("kelpa_huge", 0755);
    mkdir("kelpa_huge/Logs", 0755);
    const std::string log = "kelpa_huge/Logs/VBox.log";
    if (!write_log_lines(log, kFirst, true)) {
        state.SkipWithError("cannot write the 1 GiB log (disk full?)");
        return;
    }
    APP_INIT_DATA aid;
    vboxmanage::VBOX_VM vm(default_env(), aid);
    VM_NAMES names;
    names.vm_name = "kelpa_huge";
    vm.set_names(names);
    vm.address_by_name();
    // The kernel's peak RSS starts again from the current RSS.
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    double rss_before = status_field_kb("VmRSS");
    long long copy_first = 0, copy_more = 0;
    for (auto _ : state) {
        read_huge_log(vm);
        copy_first = file_bytes("VBox.log");
        state.PauseTiming();
        bool more = write_log_lines(log, kMore, false);
        state.ResumeTiming();
        if (!more) {
            state.SkipWithError("cannot grow the log");
            return;
        }
        read_huge_log(vm);
        copy_more = file_bytes("VBox.log");
    }
    state.counters["log_mb"] = static_cast<double>(file_bytes(log)) / 1e6;
    state.counters["rss_before_kb"] = rss_before;
    state.counters["peak_rss_kb"] = status_field_kb("VmHWM");
    state.counters["peak_rss_growth_kb"] = status_field_kb("VmHWM") - rss_before;
    state.counters["slot_copy_first_kb"] = static_cast<double>(copy_first) / 1024;
    state.counters["slot_copy_after_growth_kb"] = static_cast<double>(copy_more) / 1024;
    state.counters["pid_read"] = vm.vm_pid();
}
BENCHMARK(BM_HugeVmLog)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
