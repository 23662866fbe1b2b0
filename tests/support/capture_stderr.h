// Captures what a piece of code writes on standard error (file descriptor 2,
// so also what child processes and raw writes put there).
#ifndef VMPILOT_TESTS_SUPPORT_CAPTURE_STDERR_H
#define VMPILOT_TESTS_SUPPORT_CAPTURE_STDERR_H

#include <functional>
#include <string>

namespace test_support {

// Runs fn with standard error redirected to a temporary file; returns what
// it wrote.
std::string capture_stderr(const std::function<void()>& fn);

}  // namespace test_support

#endif
