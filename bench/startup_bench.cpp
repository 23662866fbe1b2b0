// Size and start-up time of the executables a project ships beside the
// development build: from the moment vmpilot is started in an empty slot to
// the moment its banner line reaches stderr.txt. Each repetition is one run,
// so the reported median is the median of single runs; the file size is the
// "size_bytes" counter. The release executables come from scripts/release
// (VMPILOT_RELEASE_DIR at configure time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const int kRuns = 101;
const int kBannerTimeoutMs = 10000;

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool log_has_banner(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("): starting (revision ") != std::string::npos;
}

void remove_tree(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// One run in a fresh empty slot: the seconds from the start of the process
// to its banner in stderr.txt, or a negative number (and the reason) when it
// never came. The process is killed once the banner is there; no VirtualBox
// is on its PATH, so it could not have got further anyway.
double start_to_banner(const std::string& binary, std::string& error) {
    char tmpl[] = "/tmp/vmpilot_startup_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        error = "mkdtemp failed";
        return -1;
    }
    std::string dir = tmpl;
    std::string log = dir + "/stderr.txt";
    int watch_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_fd < 0 || inotify_add_watch(watch_fd, dir.c_str(), IN_MODIFY | IN_CREATE) < 0) {
        if (watch_fd >= 0) close(watch_fd);
        remove_tree(dir);
        error = "inotify failed";
        return -1;
    }

    std::string path_env = "PATH=" + dir + "/no-virtualbox";
    std::string home_env = "VBOX_USER_HOME=" + dir;
    std::vector<char*> envp = {const_cast<char*>(path_env.c_str()),
                               const_cast<char*>(home_env.c_str()), nullptr};
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    pid_t pid = -1;
    double started = now_seconds();
    int spawned = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    double seconds = -1;
    if (spawned == 0) {
        double deadline = started + kBannerTimeoutMs / 1000.0;
        while (seconds < 0) {
            if (log_has_banner(log)) {
                seconds = now_seconds() - started;
                break;
            }
            int left = static_cast<int>((deadline - now_seconds()) * 1000);
            if (left <= 0) {
                error = "no banner within 10 s";
                break;
            }
            struct pollfd p = {watch_fd, POLLIN, 0};
            if (poll(&p, 1, left) > 0) {
                char events[4096];
                while (read(watch_fd, events, sizeof(events)) > 0) {
                }
            }
        }
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    } else {
        error = "could not start " + binary;
    }
    close(watch_fd);
    remove_tree(dir);
    return seconds;
}

void BM_StartToBanner(benchmark::State& state, const std::string& binary) {
    struct stat info {};
    if (stat(binary.c_str(), &info) != 0) {
        state.SkipWithError(
            ("no executable " + binary + " (build it with scripts/release)").c_str());
        return;
    }
    for (auto _ : state) {
        std::string error;
        double seconds = start_to_banner(binary, error);
        if (seconds < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["size_bytes"] = static_cast<double>(info.st_size);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string release = std::string(VMPILOT_RELEASE_DIR) + "/vmpilot_" VMPILOT_VERSION "_";
    const struct {
        const char* name;
        std::string binary;
    } builds[] = {
        {"development", std::string(VMPILOT_BINARY_DIR) + "/bin/vmpilot"},
        {"release_x86_64", release + "x86_64-pc-linux-gnu"},
        {"release_i686", release + "i686-pc-linux-gnu"},
    };
    for (const auto& b : builds) {
        std::string binary = b.binary;
        benchmark::RegisterBenchmark(
            (std::string("BM_StartToBanner/") + b.name).c_str(),
            [binary](benchmark::State& state) { BM_StartToBanner(state, binary); })
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(kRuns)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
