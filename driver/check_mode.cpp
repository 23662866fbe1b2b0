/*
 * Checks job descriptions without running them and turns the findings into printed lines and an
 * exit status. run_check_mode() obtains the list of OS types once and hands each path to
 * CHECK_RUN::check(). That resolves the path to a job file and its directory, then lets the text
 * checks and afterwards the file checks add to one JOB_CHECK, which is sorted and printed. The
 * order matters, because the file checks read flags and the CPU count that the text checks left
 * there.
 */
#include "driver/check_mode.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/command_line.h"
#include "driver/host_check.h"
#include "driver/vm_names.h"
#include "driver/wrapper_state.h"
#include "job/job_check.h"
#include "job/job_text.h"
#include "job/os_types.h"
#include "lib/env.h"
#include "vm/vbox_runner.h"

namespace {

// Only a count of exactly 1 stays singular, so 0 gives "0 errors"; the noun must form its plural
// with a plain "s".
std::string counted(int n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// lstat() does not follow links, so a dangling link counts as present: it goes on to be read,
// instead of passing for a file that does not exist.
bool present(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// Unlike present(), this follows links, so a link to a job's directory is treated as that
// directory.
bool is_directory(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// name inside dir, as the operator would write it: "." is left out.
std::string shown_in(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// One job to check: a directory, or a job file named by its path.
struct JOB_PLACE {
    std::string dir;         // where its images and init_data.xml are
    std::string name;        // the job file in dir
    std::string shown_job;   // the job file as the findings name it
    std::string shown_init;  // init_data.xml beside it, likewise
};

// Splits a path into directory and job file, keeping the spelling the operator used for the
// messages. A path that is neither a directory nor a file name falls into the directory branch, so
// the complaint is then about the vbox_job.xml expected inside it.
JOB_PLACE place_of(const std::string& path) {
    JOB_PLACE p;
    // A path that does not exist is taken for a job file only when it ends in ".xml" with
    // something before it, so that a mistyped "jobs/a.xml" is reported under its own name and not
    // as "jobs/a.xml/vbox_job.xml".
    bool file =
        !is_directory(path) &&
        (present(path) || (path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") == 0));
    if (file) {
        size_t slash = path.find_last_of('/');
        // "a.xml" gives ".", "/a.xml" gives "/" and "jobs/a.xml" gives "jobs". The slash at
        // position 0 needs its own case, since substr(0, 0) would leave the directory empty.
        p.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        p.name = slash == std::string::npos ? path : path.substr(slash + 1);
        p.shown_job = path;
    } else {
        p.dir = path;
        p.name = "vbox_job.xml";
        p.shown_job = shown_in(path, p.name);
    }
    p.shown_init = shown_in(p.dir, "init_data.xml");
    return p;
}

// What one job's check came to.
struct JOB_RESULT {
    bool unreadable = false;
    int errors = 0;
    int warnings = 0;
};

// Carries the settings shared by all paths and keeps no result between calls of check(). It stores
// references, so the request, the options and the OS types must outlive it, as they do in
// run_check_mode().
class CHECK_RUN {
  public:
    CHECK_RUN(const CHECK_REQUEST& request, const WRAPPER_OPTIONS& options, const OS_TYPES& types)
        : request_(request), options_(options), types_(types) {}

    JOB_RESULT check(const std::string& path);

  private:
    void check_files(const JOB_PLACE& place, bool init_data_present, JOB_CHECK& check);
    void unreadable(const std::string& file, const JOB_FILE_TEXT& text, const std::string& dir,
                    const char* what);
    void print(const JOB_CHECK& check);

    const CHECK_REQUEST& request_;
    const WRAPPER_OPTIONS& options_;
    const OS_TYPES& types_;
};

JOB_RESULT CHECK_RUN::check(const std::string& path) {
    JOB_RESULT result;
    JOB_PLACE place = place_of(path);
    JOB_FILE_TEXT job;
    // A true result means that the file could not be read.
    if (read_job_file_text(place.dir, place.name, job)) {
        unreadable(place.shown_job, job, path, "nothing checked");
        result.unreadable = true;
        return result;
    }
    JOB_CHECK check;
    JOB_CHECK_INPUTS inputs;
    inputs.option_memory_mb = options_.memory_size_mb;
    inputs.os_types = &types_;
    check_job_description(place.shown_job, job.text, check, inputs);
    std::string checked = place.shown_job;

    // Presence is tested before reading because the two cases differ: without init_data.xml the
    // job is still checked, while one that exists but cannot be read makes the whole job
    // unreadable.
    bool init_data_present = present(shown_in(place.dir, "init_data.xml"));
    if (init_data_present) {
        JOB_FILE_TEXT init;
        if (read_job_file_text(place.dir, "init_data.xml", init)) {
            // The job file's findings are already collected and would be lost with the early
            // return.
            print(check);
            unreadable(place.shown_init, init, path, "not checked");
            result.unreadable = true;
            return result;
        }
        check_init_data(place.shown_init, init.text, check);
        checked += " and " + place.shown_init;
    }
    check_files(place, init_data_present, check);
    // Sorting waits until check_files() has added the last findings.
    sort_findings(check);
    print(check);
    result.errors = check.count(FINDING_SEVERITY::ERROR);
    result.warnings = check.count(FINDING_SEVERITY::WARNING);
    // In JSON mode each output line is one finding's object, so the summary in words is left out.
    if (request_.json) return result;
    if (result.errors == 0 && result.warnings == 0) {
        printf("%s: no problems found\n", checked.c_str());
    } else {
        printf("%s: %s, %s\n", checked.c_str(), counted(result.errors, "error").c_str(),
               counted(result.warnings, "warning").c_str());
    }
    return result;
}

// In the field the client runs the job, so its names are those of a run
// with a client (--vmimage N counts).
void CHECK_RUN::check_files(const JOB_PLACE& place, bool init_data_present, JOB_CHECK& check) {
    const std::string& job_file = place.shown_job;
    // The CPU count needs no file on disk, so it is checked even with --no-files, which ends the
    // method on the next line.
    check_cpu_count(job_file, vm_cpu_count_text(check.init_data_ncpus, options_.nthreads), check);
    if (request_.no_files) return;
    VM_NAME_INPUTS in;
    in.standalone = false;
    in.vm_image_index = options_.vm_image_index;
    in.enable_floppyio = check.flag("enable_floppyio");
    in.enable_cache_disk = check.flag("enable_cache_disk");
    in.enable_isocontextualization = check.flag("enable_isocontextualization");
    VM_NAMES names = compute_vm_names(in);
    JOB_MEDIA media;
    media.dir = place.dir;
    media.image_filename = names.image_filename;
    media.iso_image_filename = names.iso_image_filename;
    media.cache_disk_filename = names.cache_disk_filename;
    media.isocontextualization = in.enable_isocontextualization;
    media.cache_disk = in.enable_cache_disk;
    media.floppyio = in.enable_floppyio;
    media.alto_dataformat = check.flag("enable_alto_dataformat");
    media.init_data_present = init_data_present;
    media.actual_run = false;
    check_job_media(job_file, media, check);
}

// The file named by the job's path (or the soft-link file's target) could
// not be read.
void CHECK_RUN::unreadable(const std::string& file, const JOB_FILE_TEXT& text,
                           const std::string& dir, const char* what) {
    std::string named = text.path == text.name ? file : text.path;
    // The two lines of the plain form become a single message here, so that the output stays at
    // one object a line.
    if (request_.json) {
        JOB_FINDING f;
        f.file = file;
        f.severity = FINDING_SEVERITY::ERROR;
        f.message = named + " " + text.problem + "; " + what;
        printf("%s\n", finding_json(f).c_str());
        return;
    }
    printf("%s: error: %s %s\n", file.c_str(), named.c_str(), text.problem.c_str());
    printf("%s in %s: %s\n", text.name.c_str(), dir.c_str(), what);
}

void CHECK_RUN::print(const JOB_CHECK& check) {
    for (const JOB_FINDING& f : check.findings) {
        printf("%s\n", (request_.json ? finding_json(f) : finding_line(f)).c_str());
    }
}

}  // namespace

OS_TYPES check_os_types() {
    if (!find_on_path("VBoxManage", getenv("PATH")).empty()) {
        // Through the runner, as every VBoxManage call: bounded in time and
        // output, and (trace and persistence off) nothing written or logged.
        VBOX_RUNNER runner(default_env());
        std::string command = "list ostypes ";
        std::string output;
        VBM_ATTEMPT r;
        runner.popen(command, output,
                     VBM_OPTIONS("OS types")
                         .query()
                         .timeout_after(static_cast<unsigned int>(kOsTypesTimeout))
                         .report(false)
                         .retry(false)
                         .trace(false)
                         .persist(false),
                     &r);
        OS_TYPES host;
        host.source = "this host's VirtualBox";
        // A list cut short by the time or output limit could lack valid types, so it is used only
        // after a complete run with status 0. parse_os_types() comes last and runs only then; if
        // it fails too, the built-in list is returned.
        if (r.started && !r.timed_out && !r.output_cut && r.exit_status == 0 &&
            parse_os_types(output, host.ids)) {
            return host;
        }
    }
    return builtin_os_types();
}

int run_check_mode(const CHECK_REQUEST& request, const WRAPPER_OPTIONS& options) {
    // A bad command line ends the run before VBoxManage is started or a path is touched.
    if (!request.error.empty()) {
        fprintf(stderr, "vmpilot: %s; see vmpilot --help\n", request.error.c_str());
        return kCheckUnreadable;
    }
    OS_TYPES types = check_os_types();
    CHECK_RUN run(request, options, types);
    JOB_RESULT total;
    int unreadable = 0;
    for (const std::string& path : request.paths) {
        JOB_RESULT r = run.check(path);
        // The bool adds 0 or 1, so this counts paths.
        unreadable += r.unreadable;
        total.errors += r.errors;
        total.warnings += r.warnings;
        // Flushing after each path lets results appear as they come, also when stdout is a pipe or
        // a file.
        fflush(stdout);
    }
    if (request.paths.size() > 1 && !request.json) {
        std::string line = counted(static_cast<int>(request.paths.size()), "job") +
                           " checked: " + counted(total.errors, "error") + ", " +
                           counted(total.warnings, "warning");
        if (unreadable) line += ", " + std::to_string(unreadable) + " not readable";
        printf("%s\n", line.c_str());
    }
    fflush(stdout);
    // An unreadable file outranks errors: with one job unreadable and another showing 3 errors the
    // status is 2. Warnings alone give 1 with --strict and 0 without.
    if (unreadable) return kCheckUnreadable;
    if (total.errors || (request.strict && total.warnings)) return kCheckErrors;
    return kCheckClean;
}
