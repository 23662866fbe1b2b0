// The client's init_data.xml, as far as the job check looks at it: well
// formed, and its numbers readable and finite.
#include <cmath>

#include "job/job_check.h"
#include "job/job_checker.h"
#include "job/job_document.h"

namespace {

// Walks the direct children of the app_init_data root and tests those named in one of two tables,
// one for whole numbers and one for doubles. A child in neither table, or without text, is passed
// over in silence. The rest go through read_int or read_double, and text that fails becomes an
// ERROR finding at the element's line. One value, ncpus, is also handed back to the caller through
// out.
const char* const kInitDataInts[] = {"major_version", "minor_version",  "release",
                                     "app_version",   "userid",         "teamid",
                                     "hostid",        "shm_key",        "slot",
                                     "client_pid",    "gpu_device_num", "gpu_opencl_dev_index"};
const char* const kInitDataDoubles[] = {"user_total_credit",
                                        "user_expavg_credit",
                                        "host_total_credit",
                                        "host_expavg_credit",
                                        "resource_share_fraction",
                                        "rsc_fpops_est",
                                        "rsc_fpops_bound",
                                        "rsc_memory_bound",
                                        "rsc_disk_bound",
                                        "computation_deadline",
                                        "wu_cpu_time",
                                        "starting_elapsed_time",
                                        "checkpoint_period",
                                        "gpu_usage",
                                        "ncpus",
                                        "fraction_done_start",
                                        "fraction_done_end"};

}  // namespace

void check_init_data(const std::string& file, const std::string& text, JOB_CHECK& out) {
    FINDINGS findings(file, out);
    NODE root;
    if (!read_document(text, "app_init_data", findings, root)) return;
    for (const NODE& n : root.children) {
        bool is_int = false, is_double = false;
        for (const char* name : kInitDataInts) is_int = is_int || n.name == name;
        for (const char* name : kInitDataDoubles) is_double = is_double || n.name == name;
        if ((!is_int && !is_double) || !n.has_text) continue;
        long l = 0;
        double d = 0;
        auto error = [&](const char* message) {
            findings.about(FINDING_SEVERITY::ERROR, n.line, n.name, true, n.text, message);
        };
        if (is_int && !read_int(n.text, l)) {
            error("not a whole number; it is ignored");
        } else if (is_double && !read_double(n.text, d)) {
            error("not a number; it is ignored");
        } else if (is_double && !std::isfinite(d)) {
            // strtod takes "inf" and "nan" as numbers, so such text passes read_double and is
            // caught only by this test.
            error("not a finite number");
        } else if (n.name == "ncpus") {
            // Reached only when the text was read and is finite, so a bad ncpus leaves the field
            // as it was. When the element is repeated, the last readable one wins. The sign is not
            // looked at: 0 and negative values are stored too.
            out.init_data_ncpus = d;
        }
    }
}
