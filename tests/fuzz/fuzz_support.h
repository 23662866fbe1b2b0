// Helpers shared by the fuzz targets: a private working directory that
// stands in for the slot, files written into it, and a check that stops the
// run with a message when a reader breaks one of its promises.
//
// The readers log every malformed element on standard error; fuzzing runs
// therefore pass -close_fd_mask=2, which keeps the sanitizer reports.
#ifndef VMPILOT_TESTS_FUZZ_FUZZ_SUPPORT_H
#define VMPILOT_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// The entry point every target defines; libFuzzer or the replay driver calls it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// Creates a temporary directory (once per process), makes it the current
// directory and removes it again at exit. Aborts when that fails, since no
// file-reading target can run without it.
void enter_scratch_slot();

// Replaces the file at path (relative to the current directory) with the
// bytes given. Aborts on failure.
void write_file(const char* path, const uint8_t* data, size_t size);

// The input as text: a string of exactly size bytes (NULs included).
inline std::string as_string(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

[[noreturn]] void fail(const char* file, int line, const char* what);

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz::fail(__FILE__, __LINE__, #condition))

#endif  // VMPILOT_TESTS_FUZZ_FUZZ_SUPPORT_H
