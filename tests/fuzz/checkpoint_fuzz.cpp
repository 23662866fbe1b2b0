// The checkpoint state file vbox_checkpoint.xml, read back after a restart.
#include <cmath>
#include <cstdint>

#include "job/vbox_checkpoint.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::enter_scratch_slot();
    fuzz::write_file("vbox_checkpoint.xml", data, size);
    VBOX_CHECKPOINT checkpoint;
    int rc = checkpoint.parse();
    FUZZ_CHECK(rc == 0 || rc == -108 || rc == -112);
    return 0;
}
