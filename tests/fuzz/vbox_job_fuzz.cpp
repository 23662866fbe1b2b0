// The job description: vbox_job.xml as a project (or anyone who can change
// the slot) may write it, read by VBOX_JOB::parse and by the job check.
#include <cmath>
#include <cstdint>
#include <string>

#include "job/job_check.h"
#include "job/vbox_job.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::enter_scratch_slot();
    fuzz::write_file("vbox_job.xml", data, size);
    VBOX_JOB job;
    int rc = job.parse();
    FUZZ_CHECK(rc == 0 || rc == -108 || rc == -112);
    // Forward ranges stop at the highest port, whatever nports says, and
    // at the bound on the number of forwards.
    FUZZ_CHECK(job.port_forwards.size() <= static_cast<size_t>(kMaxPortForwards));
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        FUZZ_CHECK(pf.nports == 0);
        FUZZ_CHECK(pf.host_port >= 0 && pf.host_port <= kHighestPort);
        FUZZ_CHECK(pf.guest_port >= 0 && pf.guest_port <= kHighestPort);
    }
    // Whatever the file says, the numbers the run uses are usable.
    FUZZ_CHECK(std::isfinite(job.memory_size_mb) && job.memory_size_mb >= 0);
    FUZZ_CHECK(std::isfinite(job.job_duration) && job.job_duration >= 0);
    FUZZ_CHECK(std::isfinite(job.minimum_checkpoint_interval) &&
               job.minimum_checkpoint_interval >= 0);

    // The check reads the same bytes: a file the reader rejects has an
    // error, and every finding points into the file.
    std::string text(reinterpret_cast<const char*>(data), size);
    JOB_CHECK check;
    check_job_description("vbox_job.xml", text, check);
    if (rc == -112) FUZZ_CHECK(check.count(FINDING_SEVERITY::ERROR) > 0);
    int lines = 1;
    for (char c : text) lines += c == '\n';
    for (const JOB_FINDING& f : check.findings) {
        FUZZ_CHECK(f.line >= 0 && f.line <= lines);
        FUZZ_CHECK(!finding_line(f).empty());
    }
    return 0;
}
