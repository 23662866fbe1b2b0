/*
 * Turns the command line, the client's init data and the job's settings into values on
 * WRAPPER_OPTIONS, VBOX_BASE and WRAPPER_STATE. Small functions work out a number, a name or a
 * text from their arguments alone; configure_vm_names_and_files and apply_preferences feed them
 * and store the results. informational_request and parse_command_line walk the same arguments
 * separately and must agree on which options consume a value. Options have to be parsed, and the
 * VM's enable flags set, before configure_vm_names_and_files reads them.
 */
#include "driver/config.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/env.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_base.h"

int saturating_int(double value, int nan_value) {
    if (std::isnan(value)) return nan_value;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

namespace {

// An option listed here hides the argument after it from informational_request, so the list has to
// match the options for which parse_command_line consumes a value. In "--trickle --help" the
// second argument is the interval's text, not a request for help.
bool takes_value(const char* arg) {
    for (const char* name : {"--trickle", "--nthreads", "--memory_size_mb", "--vmimage"}) {
        if (!strcmp(arg, name)) return true;
    }
    return false;
}

// An interval that is not a finite number of seconds of 0 or more (nan,
// inf, -5) would make every pass of the loop send a trickle-up.
double trickle_interval_from(const char* text) {
    // atof reads a numeric prefix: "60s" gives 60, and "x" gives 0, which passes the test below
    // without a warning.
    double value = atof(text);
    if (std::isfinite(value) && value >= 0) return value;
    wrapper_log(
        "WARNING: --trickle %.100s is not a number of seconds of 0 or more; using the default 0 "
        "(no elapsed-time trickle-ups). Give the interval in seconds, for example --trickle 3600.",
        text);
    return 0;
}

}  // namespace

// The directory argument of "--check" at argv[i + 1], when there is one.
bool has_check_dir(int argc, const char* const* argv, int i) {
    return i + 1 < argc && argv[i + 1][0] != '-';
}

INFO_REQUEST informational_request(int argc, const char* const* argv, std::string* check_dir) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (takes_value(arg)) {
            i++;  // its value is never an option
        } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            return INFO_REQUEST::HELP;
        } else if (!strcmp(arg, "--version")) {
            return INFO_REQUEST::VERSION;
        } else if (!strcmp(arg, "--check")) {
            // check_dir is written only on this path; with any other answer the caller's string
            // keeps what it held.
            if (check_dir) *check_dir = has_check_dir(argc, argv, i) ? argv[i + 1] : ".";
            return INFO_REQUEST::CHECK;
        } else if (!strcmp(arg, "--check-host")) {
            return INFO_REQUEST::CHECK_HOST;
        }
    }
    return INFO_REQUEST::NONE;
}

void parse_command_line(int argc, const char* const* argv, WRAPPER_OPTIONS& options,
                        bool& register_only, std::vector<std::string>* unknown) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        bool has_value = i + 1 < argc;
        if (!strcmp(arg, "--trickle")) {
            if (has_value) options.trickle_interval = trickle_interval_from(argv[++i]);
        } else if (!strcmp(arg, "--nthreads")) {
            if (has_value) options.nthreads = atof(argv[++i]);
        } else if (!strcmp(arg, "--memory_size_mb")) {
            if (has_value) options.memory_size_mb = atof(argv[++i]);
        } else if (!strcmp(arg, "--vmimage")) {
            if (has_value) options.vm_image_index = atoi(argv[++i]);
        } else if (!strcmp(arg, "--register_only")) {
            register_only = true;
        } else if (!strcmp(arg, "--check")) {
            if (has_check_dir(argc, argv, i)) i++;
        } else if (arg[0] == '-' && strcmp(arg, "--help") && strcmp(arg, "-h") &&
                   strcmp(arg, "--version") && unknown) {
            bool listed = false;
            // The scan covers whatever the caller's vector already holds, so an argument listed
            // there before the call is not added again.
            for (const std::string& u : *unknown) listed = listed || u == arg;
            if (!listed) unknown->push_back(arg);
        }
    }
}

int checkpoint_offset_from_draw(double r) {
    return static_cast<int>(static_cast<long long>(r * 100000) % 600);
}

double choose_checkpoint_offset(Env& env) {
    time_t now = static_cast<time_t>(env.now());
    struct stat info {};
    if (stat("vm_image.vdi", &info) == 0) {
        // Unsigned arithmetic makes the product wrap rather than overflow, and only its low 32
        // bits reach srand. The clock is a factor so that the seed can differ between starts even
        // when the image file is unchanged.
        unsigned long long product =
            static_cast<unsigned long long>(info.st_mtime) * static_cast<unsigned long long>(now);
        srand(static_cast<unsigned int>(product & 0xffffffffULL));
    } else {
        srand(static_cast<unsigned int>(now));
    }
    double r = rand() / 2147483647.0;
    int offset = checkpoint_offset_from_draw(r);
    wrapper_log("Feature: Checkpoint interval offset (%d seconds)", offset);
    return offset;
}

// Standalone names are fixed, so vm_image_index and slot have no effect on them. Otherwise index 2
// gives vm_image_2.vdi, index 0 keeps vm_image.vdi, and slot 3 gives vm_floppy_3.img. The file
// name of a feature that is off stays empty, which tells configure_vm_names_and_files to leave the
// VM's own field alone.
VM_NAMES compute_vm_names(const VM_NAME_INPUTS& in) {
    VM_NAMES names;
    names.vm_name = "kelpa_";
    names.image_filename = "vm_image.vdi";
    char buf[512];
    if (in.standalone) {
        names.vm_name += "standalone";
        names.vm_description = "standalone";
        if (in.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
            names.floppy_image_filename = buf;
        }
    } else {
        // Sixteen characters of the digest keep the VM name at one length however long the result
        // name is. The same result name gives the same VM name again on a later run; the readable
        // form goes into the description.
        names.vm_name += md5_string(in.result_name).substr(0, 16);
        names.vm_description = in.result_name;
        if (in.vm_image_index) {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", in.vm_image_index, "vdi");
            names.image_filename = buf;
        }
        if (in.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", in.slot, "img");
            names.floppy_image_filename = buf;
        }
    }
    if (in.enable_cache_disk) names.cache_disk_filename = "vm_cache.vdi";
    if (in.enable_isocontextualization) names.iso_image_filename = "vm_isocontext.iso";
    return names;
}

// A nonzero nthreads wins even over a larger ncpus: ncpus 4 with nthreads 2 gives "2", with
// nthreads 0 it gives "4", and nthreads 2.5 gives "3". If the chosen value is NaN the count is 1.
std::string vm_cpu_count_text(double ncpus, double nthreads) {
    if (ncpus > 1 || nthreads > 1) {
        double wanted = nthreads != 0 ? nthreads : ncpus;
        char buf[32];
        snprintf(buf, sizeof(buf), "%d", saturating_int(ceil(wanted), 1));
        return buf;
    }
    return "1";
}

double effective_checkpoint_interval(double checkpoint_period, double minimum_interval) {
    return minimum_interval > checkpoint_period ? minimum_interval : checkpoint_period;
}

// A preference of 0 means no limit and becomes 100. That test must come before the raise to 1, or
// 0 would end as a cap of 1 percent. 0.5 gives 1, 62.5 gives 62, and NaN fails both comparisons
// and becomes 100.
int cpu_usage_cap(double cpu_usage_limit) {
    double limit = cpu_usage_limit;
    if (limit == 0) limit = 100;
    if (limit < 1) limit = 1;
    return saturating_int(limit, 100);
}

// One cap serves both directions, so the lower of two given rates is taken, and a rate of 0 counts
// as not given. 204800 up and 102400 down give 102400 / 1024 = 100. kilobytes is written only when
// the result is true.
bool network_usage_cap(double up, double down, int& kilobytes) {
    double rate = 0;
    if (up != 0 && down != 0) {
        rate = up < down ? up : down;
    } else if (up != 0) {
        rate = up;
    } else if (down != 0) {
        rate = down;
    } else {
        return false;
    }
    if (std::isnan(rate)) return false;
    kilobytes = saturating_int(rate / 1024, 0);
    return true;
}

void log_detection_messages(VBOX_BASE& vm, const APP_INIT_DATA& aid, const WRAPPER_OPTIONS& options,
                            bool standalone) {
    if (options.trickle_interval > 0) {
        wrapper_log("Feature: Enabling trickle-ups (Interval: %f)", options.trickle_interval);
    }
    if (!vm.virtualbox_version_display.empty()) {
        wrapper_log("Detected: %s", vm.virtualbox_version_display.c_str());
    }
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (kelpa_file_exists(app_info.c_str())) wrapper_log("Detected: Anonymous Platform Enabled");
    if (aid.using_sandbox) wrapper_log("Detected: Sandbox Configuration Enabled");
    if (aid.vbox_window || standalone) {
        wrapper_log("Detected: Headless Mode Disabled");
        // This function does more than log: the flag cleared here is not set back to true by
        // configure_vm_names_and_files.
        vm.headless = false;
    }
}

void configure_vm_names_and_files(VBOX_BASE& vm, const APP_INIT_DATA& aid,
                                  const WRAPPER_OPTIONS& options, bool standalone) {
    VM_NAME_INPUTS in;
    in.standalone = standalone;
    in.result_name = aid.result_name;
    in.slot = aid.slot;
    in.vm_image_index = options.vm_image_index;
    in.enable_floppyio = vm.enable_floppyio;
    in.enable_cache_disk = vm.enable_cache_disk;
    in.enable_isocontextualization = vm.enable_isocontextualization;
    VM_NAMES names = compute_vm_names(in);
    vm.vm_name = names.vm_name;
    vm.vm_description = names.vm_description;
    vm.image_filename = names.image_filename;
    if (!names.floppy_image_filename.empty()) {
        vm.floppy_image_filename = names.floppy_image_filename;
    }
    if (!names.cache_disk_filename.empty()) vm.cache_disk_filename = names.cache_disk_filename;
    if (!names.iso_image_filename.empty()) vm.iso_image_filename = names.iso_image_filename;
    vm.vm_cpu_count = vm_cpu_count_text(aid.ncpus, options.nthreads);
    if (aid.vbox_window && !aid.using_sandbox) vm.headless = false;
}

// The job's minimum_checkpoint_interval must already be on the VM, since the interval is computed
// from it: a period of 60 with a minimum of 600 gives 600. The state keeps the full double; only
// the logged figures are cut to int.
void apply_preferences(VBOX_BASE& vm, const APP_INIT_DATA& aid, WRAPPER_STATE& state) {
    vm.set_cpu_usage(cpu_usage_cap(aid.global_prefs.cpu_usage_limit));
    int kilobytes = 0;
    if (network_usage_cap(aid.global_prefs.max_bytes_sec_up, aid.global_prefs.max_bytes_sec_down,
                          kilobytes)) {
        vm.set_network_usage(kilobytes);
    }
    state.checkpoint_interval =
        effective_checkpoint_interval(aid.checkpoint_period, vm.minimum_checkpoint_interval);
    wrapper_log(
        "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) or "
        "(Vbox_job.xml: %d seconds))",
        saturating_int(state.checkpoint_interval, 0), saturating_int(aid.checkpoint_period, 0),
        saturating_int(vm.minimum_checkpoint_interval, 0));
}
