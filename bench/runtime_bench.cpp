// Costs of the runtime's per-tick work: channel traffic, message parsing and
// formatting, and one whole timer tick against an attached segment.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/timer.h"

namespace {

void BM_ChannelRoundTrip(benchmark::State& state) {
    SHMEM_CHANNEL channel{};
    std::string msg(static_cast<size_t>(state.range(0)), 'm');
    char out[SHMEM_MSG_SIZE];
    for (auto _ : state) {
        channel_send(channel, msg.c_str());
        channel_get(channel, out);
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(16)->Arg(1022);

void BM_FormatReportStatus(benchmark::State& state) {
    char buf[1024];
    for (auto _ : state) {
        format_report_status_msg(buf, sizeof(buf), 1234.5, 1200, 0.42, 4321, 1e6, 2e6);
        benchmark::DoNotOptimize(buf[0]);
    }
}
BENCHMARK(BM_FormatReportStatus);

void BM_ApplyLongControlMessage(benchmark::State& state) {
    // The worst case the tick meets: 1022 characters holding no known tag.
    std::string junk(SHMEM_MAX_MSG_LEN, 'x');
    RUNTIME_STATE runtime;
    for (auto _ : state) apply_process_control_msg(runtime, junk.c_str());
}
BENCHMARK(BM_ApplyLongControlMessage);

void BM_ApplyHeartbeat(benchmark::State& state) {
    const char* msg = "<heartbeat/><wss>1.5e9</wss><max_wss>2e9</max_wss><suspend_network/>";
    RUNTIME_STATE runtime;
    for (auto _ : state) apply_heartbeat_msg(runtime, msg);
}
BENCHMARK(BM_ApplyHeartbeat);

// One tick with every client-to-task channel full, on a mapped segment in a
// temporary directory (the tick of a whole second also does its once-a-second
// work).
void BM_TimerTick(benchmark::State& state) {
    char tmpl[] = "/tmp/runtime_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(tmpl) + "/kelpa_mmap_file";
    void* p = nullptr;
    if (create_shmem_mmap(path.c_str(), sizeof(SHMEM_SEGMENT), &p)) {
        state.SkipWithError("no segment");
        return;
    }
    auto* seg = static_cast<SHMEM_SEGMENT*>(p);
    CLIENT_SHMEM holder;
    holder.shm = seg;
    RUNTIME_STATE runtime;
    runtime.client_shmem.store(&holder);
    {
        MUTEX_LOCK lock(runtime.control_mutex);
        runtime.options.check_heartbeat = 1;
        runtime.options.handle_process_control = 1;
    }
    runtime.client_pid = static_cast<int>(getpid());
    for (auto _ : state) {
        channel_force(seg->heartbeat, "<heartbeat/><wss>1e9</wss>");
        channel_force(seg->process_control_request, "<resume/>");
        MUTEX_LOCK tick(runtime.tick_mutex);
        timer_handler(runtime);
        seg->app_status.buf[0] = 0;
        seg->graphics_reply.buf[0] = 0;
    }
    runtime.client_shmem.store(nullptr);
    detach_shmem_mmap(p, sizeof(SHMEM_SEGMENT));
    system((std::string("rm -rf ") + tmpl).c_str());
}
BENCHMARK(BM_TimerTick);

}  // namespace

BENCHMARK_MAIN();
