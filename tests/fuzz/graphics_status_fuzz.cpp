// The graphics status file that the runtime reads back
// (kelpa_parse_graphics_status), with its nested status record.
#include <cstdint>

#include "runtime/graphics.h"
#include "runtime/kelpa_api.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::enter_scratch_slot();
    fuzz::write_file(GRAPHICS_STATUS_FILENAME, data, size);
    double updated_time, cpu_time, elapsed_time, fraction_done;
    KELPA_STATUS status;
    int rc = kelpa_parse_graphics_status(&updated_time, &cpu_time, &elapsed_time, &fraction_done,
                                         &status);
    FUZZ_CHECK(rc == 0 || rc == -108 || rc == -112);
    return 0;
}
