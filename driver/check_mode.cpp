#include "driver/check_mode.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "driver/vm_names.h"
#include "driver/wrapper_state.h"
#include "job/job_check.h"
#include "job/job_text.h"

namespace {

std::string counted(int n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

bool present(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

}  // namespace

int run_check_mode(const std::string& dir, const WRAPPER_OPTIONS& options) {
    const std::string job_name = "vbox_job.xml";
    const std::string init_name = "init_data.xml";
    std::vector<std::string> checked;

    JOB_FILE_TEXT job;
    if (read_job_file_text(dir, job_name, job)) {
        printf("%s: error: %s %s\n", job_name.c_str(), job.path.c_str(), job.problem.c_str());
        printf("%s in %s: nothing checked\n", job_name.c_str(), dir.c_str());
        fflush(stdout);
        return kCheckUnreadable;
    }
    JOB_CHECK check;
    check_job_description(job_name, job.text, check);
    checked.push_back(job_name);

    bool init_data_present = present(dir == "." ? init_name : dir + "/" + init_name);
    if (init_data_present) {
        JOB_FILE_TEXT init;
        if (read_job_file_text(dir, init_name, init)) {
            for (const JOB_FINDING& f : check.findings) printf("%s\n", finding_line(f).c_str());
            printf("%s: error: %s %s\n", init_name.c_str(), init.path.c_str(),
                   init.problem.c_str());
            printf("%s in %s: not checked\n", init_name.c_str(), dir.c_str());
            fflush(stdout);
            return kCheckUnreadable;
        }
        check_init_data(init_name, init.text, check);
        checked.push_back(init_name);
    }

    // In the field the client runs the job, so its names are those of a run
    // with a client (--vmimage N counts).
    VM_NAME_INPUTS in;
    in.standalone = false;
    in.vm_image_index = options.vm_image_index;
    in.enable_floppyio = check.flag("enable_floppyio");
    in.enable_cache_disk = check.flag("enable_cache_disk");
    in.enable_isocontextualization = check.flag("enable_isocontextualization");
    VM_NAMES names = compute_vm_names(in);
    JOB_MEDIA media;
    media.dir = dir;
    media.image_filename = names.image_filename;
    media.iso_image_filename = names.iso_image_filename;
    media.cache_disk_filename = names.cache_disk_filename;
    media.isocontextualization = in.enable_isocontextualization;
    media.cache_disk = in.enable_cache_disk;
    media.floppyio = in.enable_floppyio;
    media.alto_dataformat = check.flag("enable_alto_dataformat");
    media.init_data_present = init_data_present;
    media.actual_run = false;
    check_job_media(job_name, media, check);
    check_cpu_count(job_name, vm_cpu_count_text(check.init_data_ncpus, options.nthreads), check);

    sort_findings(check);
    for (const JOB_FINDING& f : check.findings) printf("%s\n", finding_line(f).c_str());
    int errors = check.count(FINDING_SEVERITY::ERROR);
    int warnings = check.count(FINDING_SEVERITY::WARNING);
    std::string files = checked[0];
    for (size_t i = 1; i < checked.size(); i++) files += " and " + checked[i];
    if (errors == 0 && warnings == 0) {
        printf("%s: no problems found\n", files.c_str());
    } else {
        printf("%s: %s, %s\n", files.c_str(), counted(errors, "error").c_str(),
               counted(warnings, "warning").c_str());
    }
    fflush(stdout);
    return errors ? kCheckErrors : kCheckClean;
}
