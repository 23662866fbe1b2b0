// Soft-link files: a logical file name in the slot whose first line names
// the physical file (kelpa_resolve_filename and its string form).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/filename.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::enter_scratch_slot();
    fuzz::write_file("logical.xml", data, size);
    for (int len : {1, 8, 1024}) {
        std::vector<char> physical(static_cast<size_t>(len), 'x');
        FUZZ_CHECK(kelpa_resolve_filename("logical.xml", physical.data(), len) == 0);
        FUZZ_CHECK(strlen(physical.data()) < static_cast<size_t>(len));
    }
    std::string physical;
    FUZZ_CHECK(kelpa_resolve_filename_s("logical.xml", physical) == 0);
    FUZZ_CHECK(physical.find('\0') == std::string::npos);
    return 0;
}
