// The job check: what an operator needs to know about vbox_job.xml (and the
// client's init_data.xml) before the job goes out, and what the start-up
// logs before it builds anything. Each finding names the file, the line, the
// element and its value as written, what vmpilot does with it and the fix.
//
// The check reads the text strictly (job_document.h: nesting, every value
// against its kind and VirtualBox's limits, by the rows of job_schema.h); the
// job itself is still read leniently (VBOX_JOB::parse_text), so a job with
// an element of a newer version runs.
#ifndef VMPILOT_JOB_JOB_CHECK_H
#define VMPILOT_JOB_JOB_CHECK_H

#include <string>

#include "job/job_findings.h"
#include "job/os_types.h"

// What the check of vbox_job.xml takes besides its text.
struct JOB_CHECK_INPUTS {
    // --memory_size_mb: 0 when not given. A usable size replaces the job
    // file's (effective_memory_mb, vbox_job.h).
    double option_memory_mb = 0;
    // The OS types os_name is checked against; null: builtin_os_types().
    const OS_TYPES* os_types = nullptr;
};

// Checks the text of vbox_job.xml (file: its name for the findings).
void check_job_description(const std::string& file, const std::string& text, JOB_CHECK& out,
                           const JOB_CHECK_INPUTS& inputs = JOB_CHECK_INPUTS());

// The files the job's options need, relative to dir.
struct JOB_MEDIA {
    std::string dir = ".";
    std::string image_filename;  // vm_image.vdi or vm_image_N.vdi
    std::string iso_image_filename;
    std::string cache_disk_filename;
    bool isocontextualization = false;
    bool cache_disk = false;
    bool floppyio = false;
    bool alto_dataformat = false;  // the floppy gets KELPA_ lines, not init_data.xml
    bool init_data_present = false;
    // This is the run itself (the start-up), not a check ahead of it, so a
    // missing init_data.xml really leaves the floppy empty.
    bool actual_run = true;
};

// A missing image is fatal; the ISO's and cache disk's findings carry the
// line of the element that asks for them (from element_lines). The files
// copy_to_shared names must be in dir too.
void check_job_media(const std::string& job_file, const JOB_MEDIA& media, JOB_CHECK& out);

// The CPU count the VM gets (vm_cpu_count text) against VirtualBox's range.
void check_cpu_count(const std::string& job_file, const std::string& cpu_count, JOB_CHECK& out);

// Checks the text of init_data.xml: well formed, numbers readable and finite.
void check_init_data(const std::string& file, const std::string& text, JOB_CHECK& out);

// The known element closest to name when it is close enough to be a typo
// or differs only in case ("memroy_size_mb" gives "memory_size_mb"); empty
// otherwise.
std::string nearest_job_element(const std::string& name);

#endif
