// The job description: vbox_job.xml as a project (or anyone who can change
// the slot) may write it, read by VBOX_JOB::parse.
#include <cstdint>

#include "job/vbox_job.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::enter_scratch_slot();
    fuzz::write_file("vbox_job.xml", data, size);
    VBOX_JOB job;
    int rc = job.parse();
    FUZZ_CHECK(rc == 0 || rc == -108 || rc == -112);
    // Forward ranges stop at the highest port, whatever nports says.
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        FUZZ_CHECK(pf.nports == 0);
    }
    return 0;
}
