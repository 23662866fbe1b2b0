// Memory of vmpilot when VBoxManage prints without end: the real executable
// runs a job on the stand-in in a slot of its own; once the supervision loop
// runs, the stand-in's showvminfo (or its snapshot take) starts printing
// without end. The runner stops each such command at its output bound, the
// loop takes its failure exit, and the peak resident set of the vmpilot
// process (its ru_maxrss, from wait4) is reported. The goal is at most 32 MB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr double kGoalMb = 32;
constexpr double kRunLimitSeconds = 240;

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

double monotonic() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void pause_briefly() {
    struct timespec t = {0, 100 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

struct RUNAWAY_RUN {
    bool ran = false;        // vmpilot ended by itself
    bool cut = false;        // the log says the output was cut
    double peak_rss_mb = 0;  // ru_maxrss of the vmpilot process
    std::string why;         // what went wrong, when !ran or !cut
};

// Runs vmpilot standalone in a fresh slot; `fault` goes into the stand-in's
// configuration once the loop's first pass has logged.
RUNAWAY_RUN run_with_fault(const std::string& job_extra, const std::string& fault) {
    RUNAWAY_RUN result;
    char tmpl[] = "/tmp/vmpilot_runaway_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        result.why = "mkdtemp failed";
        return result;
    }
    const std::string root = tmpl;
    const std::string slot = root + "/slot";
    const std::string home = root + "/vbox_home";
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    mkdir((slot + "/shared").c_str(), 0755);
    write_all(slot + "/vbox_job.xml",
              "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
              "<enable_shared_directory/>\n<completion_trigger_file>finished"
              "</completion_trigger_file>\n" +
                  job_extra + "</vbox_job>\n");
    write_all(slot + "/vm_image.vdi", "#!vmguest\nsleep 600\n");
    // Dated at the epoch, the disk seeds the checkpoint offset the same on
    // every run (18 seconds).
    struct utimbuf epoch {};
    utime((slot + "/vm_image.vdi").c_str(), &epoch);
    // A key that names no segment: standalone, with the file's checkpoint
    // period.
    write_all(slot + "/init_data.xml",
              "<app_init_data>\n<slot>0</slot>\n<shm_key>1</shm_key>\n"
              "<checkpoint_period>1</checkpoint_period>\n</app_init_data>\n");

    const std::string vmpilot = std::string(VMPILOT_BINARY_DIR) + "/bin/vmpilot";
    const std::string path = std::string(VMPILOT_BINARY_DIR) + "/testbed/vbox/bin:/usr/bin:/bin";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(slot.c_str()) != 0) _exit(126);
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        FILE* err = freopen("stderr.txt", "a", stderr);
        (void)err;
        execl(vmpilot.c_str(), "vmpilot", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        result.why = "fork failed";
        return result;
    }

    const double start = monotonic();
    // A run that goes wrong is killed; its VM process then ends with the
    // home the stand-in cannot find.
    bool fault_set = false;
    int status = 0;
    struct rusage usage {};
    for (;;) {
        pid_t got = wait4(pid, &status, WNOHANG, &usage);
        if (got == pid) break;
        if (monotonic() - start > kRunLimitSeconds) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            result.why = "vmpilot did not end in time";
            std::string rm = "rm -rf '" + home + "'";
            if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", home.c_str());
            break;
        }
        if (!fault_set && read_all(slot + "/stderr.txt").find("Preference change detected") !=
                              std::string::npos) {
            write_all(home + "/standin.conf", fault);
            fault_set = true;
        }
        pause_briefly();
    }
    const std::string log = read_all(slot + "/stderr.txt");
    result.ran = result.why.empty() && WIFEXITED(status);
    result.cut = log.find("printed more than") != std::string::npos;
    result.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (result.why.empty() && !fault_set) result.why = "the loop never ran; see " + slot;
    if (result.why.empty() && !result.cut) result.why = "no output was cut; see " + slot;

    // The slot of a run that went right goes unless asked to stay.
    if (result.ran && result.cut && !getenv("VMPILOT_KEEP_BENCH_SLOT")) {
        std::string rm = "rm -rf '" + root + "'";
        if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
    }
    return result;
}

void report(benchmark::State& state, const RUNAWAY_RUN& run) {
    if (!run.ran || !run.cut) {
        state.SkipWithError(run.why.c_str());
        return;
    }
    state.counters["peak_rss_mb"] = run.peak_rss_mb;
    state.counters["goal_mb"] = kGoalMb;
    state.counters["within_goal"] = run.peak_rss_mb <= kGoalMb ? 1 : 0;
}

// The state query prints without end for two calls (the loop's poll and the
// power-off's first), then answers again so that the power-off ends.
void BM_PeakRssWithEndlessShowvminfo(benchmark::State& state) {
    RUNAWAY_RUN run;
    for (auto _ : state) run = run_with_fault("", "fault 2 \"showvminfo *\" endless\n");
    report(state, run);
}
BENCHMARK(BM_PeakRssWithEndlessShowvminfo)->Iterations(1)->Unit(benchmark::kSecond);

// The first checkpoint's snapshot take (some 20 seconds in) prints without
// end.
void BM_PeakRssWithEndlessSnapshotTake(benchmark::State& state) {
    RUNAWAY_RUN run;
    for (auto _ : state) {
        run = run_with_fault("<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n",
                             "fault 1 \"snapshot * take *\" endless \"0%...10%...\"\n");
    }
    report(state, run);
}
BENCHMARK(BM_PeakRssWithEndlessSnapshotTake)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
