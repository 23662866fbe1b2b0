// The job check: what an operator needs to know about vbox_job.xml (and the
// client's init_data.xml) before the job goes out, and what the start-up
// logs before it builds anything. Each finding names the file, the line, the
// element and its value as written, what vmpilot does with it and the fix.
//
// The check reads the text strictly (nesting, every value against its kind
// and VirtualBox's limits); the job itself is still read leniently
// (VBOX_JOB::parse_text), so a job with an element of a newer version runs.
#ifndef VMPILOT_JOB_JOB_CHECK_H
#define VMPILOT_JOB_JOB_CHECK_H

#include <map>
#include <string>
#include <vector>

enum class FINDING_SEVERITY { WARNING, ERROR };

struct JOB_FINDING {
    std::string file;  // "vbox_job.xml", "init_data.xml"
    int line = 0;      // 0: the file as a whole
    FINDING_SEVERITY severity = FINDING_SEVERITY::WARNING;
    // The job can never run so (a missing image, no usable memory size): the
    // start-up finishes before it builds the VM.
    bool fatal = false;
    std::string element;  // without angle brackets; empty when none
    bool has_value = false;
    std::string value;  // as written
    std::string message;
};

// In the compiler convention: `vbox_job.xml:12: error: <memory_size_mb>
// "512MB": ...`; without a line, `vbox_job.xml: error: ...`.
std::string finding_line(const JOB_FINDING& f);

struct JOB_CHECK {
    std::vector<JOB_FINDING> findings;
    // Line of the last occurrence of each element the job reader knows.
    std::map<std::string, int> element_lines;
    // Forwards the lenient reader keeps (nports expanded), before the bound.
    int port_forward_count = 0;
    // The job's flags as the reader takes them (last one wins; absent: off).
    std::map<std::string, bool> flags;
    // From init_data.xml: ncpus as the reader takes it (0 when absent).
    double init_data_ncpus = 0;

    bool flag(const std::string& name) const {
        auto it = flags.find(name);
        return it != flags.end() && it->second;
    }

    int count(FINDING_SEVERITY severity) const;
    // The first finding that can never succeed, or null.
    const JOB_FINDING* first_fatal() const;
};

// Checks the text of vbox_job.xml (file: its name for the findings).
void check_job_description(const std::string& file, const std::string& text, JOB_CHECK& out);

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
// line of the element that asks for them (from element_lines).
void check_job_media(const std::string& job_file, const JOB_MEDIA& media, JOB_CHECK& out);

// The CPU count the VM gets (vm_cpu_count text) against VirtualBox's range.
void check_cpu_count(const std::string& job_file, const std::string& cpu_count, JOB_CHECK& out);

// Checks the text of init_data.xml: well formed, numbers readable and finite.
void check_init_data(const std::string& file, const std::string& text, JOB_CHECK& out);

// Orders the findings by file (in the order they first appear) and line; a
// finding about a whole file comes after its file's lines.
void sort_findings(JOB_CHECK& check);

// The known element closest to name when it is close enough to be a typo
// ("memroy_size_mb" gives "memory_size_mb"); empty otherwise.
std::string nearest_job_element(const std::string& name);

#endif
