/*
 * Hands out the indices 0 to count - 1 through one shared atomic counter, so that no index is
 * worked twice, and returns once every worker has ended.
 */
#include "testbed/faults/pool.h"

#include <atomic>
#include <thread>
#include <vector>

void run_parallel(size_t count, int jobs, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    auto worker = [&]() {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    size_t threads = jobs < 1 ? 1 : static_cast<size_t>(jobs);
    if (threads > count) threads = count;
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
}
