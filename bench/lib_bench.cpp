// Process-table and file-reader costs: procinfo_setup on this machine, and
// the tail read that the VM layer does on large VirtualBox logs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/procinfo.h"
#include "lib/util.h"

namespace {

// The table is built from empty in every iteration, and its destruction at the end of the loop
// body is timed too. The processes counter holds the size of the last table, so a time can be read
// against the number of processes it covered.
void BM_ProcinfoSetup(benchmark::State& state) {
    size_t processes = 0;
    for (auto _ : state) {
        PROC_MAP table;
        procinfo_setup(table);
        processes = table.size();
        benchmark::DoNotOptimize(table);
    }
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ProcinfoSetup)->Unit(benchmark::kMicrosecond);

void BM_ProcessTreeCpuTime(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(getpid()));
}
BENCHMARK(BM_ProcessTreeCpuTime)->Unit(benchmark::kMicrosecond);

// A 50 MB file in a temporary directory, made once.
class BigFile {
  public:
    static constexpr off_t kSize = 50 * 1024 * 1024;

    BigFile() {
        char tmpl[] = "/tmp/lib_bench.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir_ = tmpl;
        path_ = dir_ + "/VBox.log";
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) abort();
        std::string block(1 << 20, 'x');
        // Puts a newline at offsets 0, 80, 160 and so on up to 1048560, so the block reads as
        // lines of 79 characters. The last 15 bytes end at the next block's leading newline, which
        // gives one short line at each seam.
        for (size_t i = 0; i < block.size(); i += 80) block[i] = '\n';
        // kSize is exactly 50 blocks of 1 MiB, so the file ends at kSize; a size that is no
        // multiple of the block would be rounded up. A short write aborts like a failed one.
        for (off_t written = 0; written < kSize; written += block.size()) {
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                abort();
        }
        close(fd);
    }
    ~BigFile() {
        // The file has to go first, because rmdir removes only an empty directory.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const char* path() const { return path_.c_str(); }

  private:
    std::string dir_;
    std::string path_;
};

// The file is made on the first call, which both read benchmarks do before their timed loop, and
// is removed when the static is destroyed at normal exit.
const BigFile& big_file() {
    static BigFile file;
    return file;
}

void BM_ReadFileStringTail8192Of50MB(benchmark::State& state) {
    const char* path = big_file().path();
    std::string out;
    for (auto _ : state) {
        if (read_file_string(path, out, 8192, true) != 0 || out.size() != 8192) {
            state.SkipWithError("tail read failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    // Counts the 8192 bytes returned, not the size of the file, so compare time per iteration with
    // the whole-file read rather than bytes per second.
    state.SetBytesProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_ReadFileStringTail8192Of50MB)->Unit(benchmark::kMicrosecond);

// For comparison: what the tail read would cost if it read the whole file.
void BM_ReadFileStringWhole50MB(benchmark::State& state) {
    const char* path = big_file().path();
    std::string out;
    for (auto _ : state) {
        if (read_file_string(path, out) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * BigFile::kSize);
}
BENCHMARK(BM_ReadFileStringWhole50MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
