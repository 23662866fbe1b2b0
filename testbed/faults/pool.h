// Runs independent campaign cells on a few threads; each cell has its own
// sandbox, so they never share a slot or a VirtualBox home.
#ifndef VMPILOT_TESTBED_FAULTS_POOL_H
#define VMPILOT_TESTBED_FAULTS_POOL_H

#include <cstddef>
#include <functional>

// Calls work(0) ... work(count - 1), at most jobs at a time.
void run_parallel(size_t count, int jobs, const std::function<void(size_t)>& work);

#endif
