#include "driver/startup.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/checkpoint_offset.h"
#include "driver/command_line.h"
#include "driver/completion.h"
#include "driver/detection_log.h"
#include "driver/driver.h"
#include "driver/guest_exchange.h"
#include "driver/guest_files.h"
#include "driver/host_check.h"
#include "driver/startup_failure.h"
#include "driver/startup_vm.h"
#include "driver/vm_names.h"
#include "job/job_check.h"
#include "job/job_text.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "lib/wrapper_log.h"
#include "runtime/kelpa_api.h"
#include "vm/vbox_base.h"
#include "vm/vbox_output.h"

namespace {

const int kRetryDelay = 86400;
const double kOnlineTimeout = 300;

OUTCOME detect_hypervisor(DRIVER& d) {
    if (d.vm->initialize() == 0) return OUTCOME::carry_on();
    if (d.vm->install().home_directory.empty()) {
        // Nothing was asked of VirtualBox: without a home of its own the task
        // would share one with every other such task.
        return OUTCOME::temporary_exit(
            kRetryDelay, "No home directory for VirtualBox: VBOX_USER_HOME and HOME are unset.",
            false);
    }
    wrapper_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
    log_advice(find_on_path("VBoxManage", getenv("PATH")).empty() ? ADVICE::NO_VBOXMANAGE
                                                                  : ADVICE::VBOXMANAGE_SILENT);
    return OUTCOME::temporary_exit(kRetryDelay, "Detection of VM Hypervisor failed.", false);
}

OUTCOME check_service_window_conflict(DRIVER& d) {
    if (!(d.aid.using_sandbox && d.aid.vbox_window)) return OUTCOME::carry_on();
    wrapper_log("Invalid configuration detected.");
    wrapper_log(
        "NOTE: KELPA cannot be installed as a service and run VirtualBox in headfull mode at the "
        "same time.");
    log_advice(ADVICE::SERVICE_AND_WINDOW);
    return OUTCOME::temporary_exit(kRetryDelay, "Incompatible configuration detected.", false);
}

OUTCOME check_virtualbox_version(DRIVER& d) {
    const std::string& version = d.vm->install().version;
    for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (version.find(bad) == std::string::npos) continue;
        wrapper_log(
            "Incompatible version of VirtualBox detected. Please upgrade to a later version.");
        log_advice(ADVICE::OLD_VERSION);
        return OUTCOME::temporary_exit(
            kRetryDelay, "Incompatible version of VirtualBox detected; please upgrade.", true);
    }
    return OUTCOME::carry_on();
}

OUTCOME check_system_ready(DRIVER& d) {
    std::string message;
    if (d.vm->is_system_ready(message)) return OUTCOME::carry_on();
    wrapper_log(
        "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
    // The message names what the VM layer found: a missing driver, or a
    // service that does not answer (both texts of the latter begin alike).
    const std::string no_answer = "Communication with VM Hypervisor failed.";
    if (message == "Please update/recompile VirtualBox kernel drivers.") {
        log_advice(ADVICE::KERNEL_DRIVER);
    } else if (message.compare(0, no_answer.size(), no_answer) == 0) {
        log_advice(ADVICE::NO_SERVICE);
    }
    return OUTCOME::temporary_exit(kRetryDelay, message.c_str(), false);
}

const char* const kJobFile = "vbox_job.xml";

// Logs the findings from index `from` on, each with its file and line.
void log_findings(const JOB_CHECK& check, size_t from) {
    for (size_t i = from; i < check.findings.size(); i++) {
        const JOB_FINDING& f = check.findings[i];
        wrapper_log("%s%s", f.severity == FINDING_SEVERITY::ERROR ? "ERROR: " : "WARNING: ",
                    finding_line(f).c_str());
    }
}

// The lines of the check's errors, one a line; or of the fatal findings,
// when fatal_only.
std::string error_lines(const JOB_CHECK& check, bool fatal_only = false) {
    std::string lines;
    for (const JOB_FINDING& f : check.findings) {
        if (fatal_only ? !f.fatal : f.severity != FINDING_SEVERITY::ERROR) continue;
        if (!lines.empty()) lines += "\n";
        lines += finding_line(f);
    }
    return lines;
}

// The job file is read once: the check and the job record see the same
// bytes. The check's findings are logged; the record is read leniently.
OUTCOME parse_job_file(DRIVER& d, JOB_CHECK& check) {
    JOB_FILE_TEXT file;
    int retval = read_job_file_text(".", kJobFile, file);
    if (retval) {
        wrapper_log("VBOX_JOB::parse(): can't open job file %s", file.path.c_str());
        wrapper_log("ERROR: %s %s", file.path.c_str(), file.problem.c_str());
    } else {
        JOB_CHECK_INPUTS inputs;
        inputs.option_memory_mb = d.options.memory_size_mb;
        check_job_description(kJobFile, file.text, check, inputs);
        sort_findings(check);
        log_findings(check, 0);
        VBOX_JOB job;
        retval = job.parse_text(file.text);
        d.vm->set_job(job);
    }
    if (retval) {
        wrapper_log("ERROR: Cannot parse job file: %d", retval);
        // The client shows the finish message; without it a malformed file
        // (empty, a byte-order mark, a broken tag) ends the task unexplained.
        if (retval != ERR_XML_PARSE) return OUTCOME::finish(retval);
        std::string message = error_lines(check);
        if (message.empty()) {
            message =
                std::string(kJobFile) + ": error: the file cannot be read as a job description";
        }
        return OUTCOME::finish_with_message(retval, message, false);
    }
    wrapper_log("Detected: Minimum checkpoint interval (%f seconds)",
                d.vm->job().minimum_checkpoint_interval);
    return OUTCOME::carry_on();
}

// Makes sure a directory exists; failures are logged. False when something
// other than a directory holds the name.
// A plan (create false) only says what is in the way.
bool ensure_directory(const std::string& path, const char* label, bool create = true) {
    if (kelpa_file_exists(path.c_str())) {
        if (is_dir(path.c_str())) return true;
        wrapper_log("ERROR: '%s' exists but is not a directory.", label);
        return false;
    }
    if (!create) return true;
    int retval = kelpa_mkdir(path.c_str());
    if (retval) {
        wrapper_log("ERROR: couldn't create %s directory: %s.", label,
                    kelpa_error_string(retval).c_str());
    }
    return true;
}

// A name from the job that neither starts at the root nor climbs out with
// "..", so that both its source and its copy stay inside the slot.
bool stays_in_slot(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) return false;
        pos = slash + 1;
    }
    return true;
}

OUTCOME prepare_directories(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    // The scratch directory is made whenever it is created for the shared
    // folder or shared with the guest itself: VirtualBox refuses to share a
    // missing host path.
    if (!vm.job().enable_shared_directory && !vm.job().enable_scratch_directory)
        return OUTCOME::carry_on();
    // Without its shared folder the guest could never hand back its result,
    // and the VM would run until the client gave up on the task; the file in
    // the way belongs to the job's files, so a later start would find it too.
    const bool create = !vm.plan_only();
    if (vm.job().enable_shared_directory && !ensure_directory("shared", "shared", create)) {
        std::string slot_dir;
        vm.get_slot_directory(slot_dir);
        wrapper_log(
            "ERROR: The guest's shared folder cannot be set up: '%s/shared' is not a directory. "
            "The job ends with status %d before its VM is built; remove or rename the file of "
            "that name among the job's files.",
            slot_dir.c_str(), ERR_OPENDIR);
        return OUTCOME::finish(ERR_OPENDIR);
    }
    // Without a project directory the scratch path would be "/scratch", a
    // folder at the root of the host's file system.
    if (d.aid.project_dir[0]) {
        ensure_directory(std::string(d.aid.project_dir) + "/scratch", "scratch", create);
    } else {
        wrapper_log("WARNING: No project directory is known; no scratch directory is prepared.");
    }
    if (!vm.job().enable_shared_directory) return OUTCOME::carry_on();
    for (const std::string& name : vm.job().copy_to_shared) {
        GUEST_COPY result = GUEST_COPY::FAILED;
        if (stays_in_slot(name)) {
            // A fresh slot's shared folder is empty: a plan copies each file
            // that is there.
            if (!vm.plan_only()) {
                result = copy_into_guest_folder(name, name);
            } else if (kelpa_file_exists(name)) {
                result = GUEST_COPY::COPIED;
            }
        }
        if (result == GUEST_COPY::COPIED) {
            wrapper_log("Successfully copied '%s' to the shared directory.", name.c_str());
        } else if (result == GUEST_COPY::FAILED) {
            wrapper_log("Failed to copy '%s' to the shared directory.", name.c_str());
        }
    }
    return OUTCOME::carry_on();
}

// The VM's current snapshot, when the VM is registered and the snapshot is a
// checkpoint's ("kelpa_" and the whole seconds elapsed when it was taken).
bool current_checkpoint_snapshot(DRIVER& d, std::string& name, int& seconds) {
    VBOX_BASE& vm = *d.vm;
    if (vm.job().disable_automatic_checkpoints) return false;
    // The VM operations address vm_identifier, which the VM steps set later.
    vm.address_by_name();
    return vm.is_registered() == 0 && vm.get_current_snapshot_name(name) == 0 &&
           vboxmanage::snapshot_name_seconds(name, seconds);
}

// A damaged checkpoint file (parse's -112) keeps the progress the VM's
// snapshot still holds: its name carries the whole seconds elapsed when it
// was taken. The CPU time of that moment is lost and starts from 0. True
// when the VM has such a snapshot; the times are then set from its name.
bool recover_from_snapshot_name(DRIVER& d) {
    WRAPPER_STATE& s = d.state;
    std::string name;
    int seconds = 0;
    if (!current_checkpoint_snapshot(d, name, seconds)) return false;
    wrapper_log(
        "WARNING: vbox_checkpoint.xml is damaged; restoring the VM's snapshot '%s' with the "
        "elapsed time of its name (%d seconds) and CPU time from 0.",
        name.c_str(), seconds);
    s.elapsed_time = s.checkpoint_elapsed_time = seconds;
    s.cpu_time = s.restored_cpu_time = s.checkpoint_cpu_time = 0;
    return true;
}

// Reads the checkpoint file into the driver's times and ports. True when
// the VM's snapshot is to be restored.
bool restore_checkpoint(DRIVER& d) {
    WRAPPER_STATE& s = d.state;
    VBOX_CHECKPOINT& c = d.checkpoint;
    // A plan is for a fresh slot: nothing to restore.
    if (d.vm->plan_only()) return false;
    int rc = c.parse();
    // A fresh slot's checkpoint holds no ports; the job's own port stands then.
    // parse stores only valid ports, so those read from a damaged file are
    // as good as any.
    d.vm->restore_ports(c.webapi_port, c.remote_desktop_port);
    if (rc == ERR_XML_PARSE) {
        c.elapsed_time = c.cpu_time = 0;
        if (recover_from_snapshot_name(d)) return true;
        wrapper_log(
            "WARNING: vbox_checkpoint.xml is damaged and the VM has no checkpoint snapshot to "
            "restore: the job starts from the beginning, with elapsed and CPU time 0.");
        return false;
    }
    s.elapsed_time = s.checkpoint_elapsed_time = c.elapsed_time;
    s.cpu_time = s.restored_cpu_time = s.checkpoint_cpu_time = c.cpu_time;
    // Any checkpoint written after the job made progress asks for the
    // snapshot. The elapsed time counts too: a checkpoint recovered from the
    // snapshot's name holds CPU time 0, and the next run must still restore
    // that snapshot.
    if (s.cpu_time > 0) return true;
    // CPU time 0 is also what the first checkpoint after a recovery from the
    // snapshot's name holds (the recovery starts the CPU time from 0): the
    // snapshot is restored when it is the one of the checkpoint's elapsed
    // time, whatever the CPU time says.
    std::string name;
    int seconds = 0;
    return s.elapsed_time >= 1 && current_checkpoint_snapshot(d, name, seconds) &&
           seconds == static_cast<int>(s.elapsed_time);
}

// The start-up was to restore the snapshot and VirtualBox had none: the guest starts
// from the beginning, and so do the job's times.
void forget_lost_progress(DRIVER& d) {
    WRAPPER_STATE& s = d.state;
    if (!s.restore_found_no_snapshot) return;
    wrapper_log(
        "NOTE: VirtualBox has no snapshot of the VM to restore: the job starts again from the "
        "beginning, with elapsed and CPU time 0 (the checkpoint said %f seconds elapsed).",
        s.elapsed_time);
    s.elapsed_time = s.checkpoint_elapsed_time = 0;
    s.cpu_time = s.restored_cpu_time = s.checkpoint_cpu_time = 0;
}

// What the job's options need besides the job file: its images, the floppy's
// user data and a CPU count VirtualBox accepts; init_data.xml's numbers.
void check_job_needs(DRIVER& d, JOB_CHECK& check) {
    size_t from = check.findings.size();
    JOB_FILE_TEXT init;
    bool init_data_present = read_job_file_text(".", "init_data.xml", init) == 0;
    if (init_data_present) check_init_data("init_data.xml", init.text, check);
    const VBOX_BASE& vm = *d.vm;
    JOB_MEDIA media;
    media.image_filename = vm.image_filename();
    media.iso_image_filename = vm.iso_image_filename();
    media.cache_disk_filename = vm.cache_disk_filename();
    media.isocontextualization = vm.job().enable_isocontextualization;
    media.cache_disk = vm.job().enable_cache_disk;
    media.floppyio = vm.job().enable_floppyio;
    media.alto_dataformat = vm.job().enable_alto_dataformat;
    media.init_data_present = init_data_present;
    check_job_media(kJobFile, media, check);
    check_cpu_count(kJobFile, vm.vm_cpu_count(), check);
    log_findings(check, from);
}

// A usable --memory_size_mb replaces the job file's size, so what the check
// found wrong with that size no longer stops the job.
void forgive_memory_findings(const DRIVER& d, JOB_CHECK& check) {
    if (effective_memory_mb(0, d.options.memory_size_mb) == 0) return;
    for (JOB_FINDING& f : check.findings) {
        if (f.element == "memory_size_mb" ||
            f.message.find("`<memory_size_mb>`") != std::string::npos) {
            f.fatal = false;
        }
    }
}

// A finding that can never succeed ends the job before anything is built.
// Like any finish it leaves nothing of the task registered: a VM that an
// earlier run of this task registered (before a temporary exit, say) is
// removed with its media.
OUTCOME end_job_that_cannot_run(DRIVER& d, const JOB_CHECK& check) {
    if (!check.first_fatal()) return OUTCOME::carry_on();
    wrapper_log("ERROR: The job cannot run as %s describes it; it ends before a VM is built.",
                kJobFile);
    VBOX_BASE& vm = *d.vm;
    // The VM operations address vm_identifier, which the VM steps set later.
    vm.address_by_name();
    if (vm.is_registered() == 0) vm.cleanup();
    // Every finding it cannot get past, so that one fix and one more try
    // do not find the next.
    return OUTCOME::finish_with_message(ERR_BAD_FORMAT, error_lines(check, true), false);
}

void report_vm_pid(DRIVER& d) {
    WRAPPER_STATE& s = d.state;
    d.client->report_app_status_aux(s.cpu_time, s.checkpoint_cpu_time, s.fraction_done,
                                    d.vm->vm_pid(), s.bytes_sent, s.bytes_received);
}

}  // namespace

OUTCOME wait_until_online(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    Env& env = *d.env;
    d.state.online_deadline = env.now() + kOnlineTimeout;
    do {
        vm.poll(false);
        if (vm.is_online() && !vm.is_restoring()) break;
        env.sleep(1);
    } while (env.now() <= d.state.online_deadline);

    vm.lower_vm_priority();
    vm.poll(true);
    if (!vm.is_online() && env.now() >= d.state.online_deadline) {
        wrapper_log("NOTE: VM failed to enter an online state within the timeout period.");
        wrapper_log(
            "  This might be a temporary problem and so this job will be rescheduled for another "
            "time.");
        vm.reset_vm_priority();
        vm.poweroff();
        vm.dump_hypervisor_logs(true);
        return OUTCOME::temporary_exit(
            kRetryDelay, "VM Hypervisor failed to enter an online state in a timely fashion.",
            false);
    }
    return OUTCOME::carry_on();
}

namespace {

// A completion file left in the shared folder of a job that ran before
// means the guest finished and the last run ended (killed, power loss)
// between seeing it and reporting it; its clean-up may already have removed
// the VM and its disk. That result is reported instead of building the VM
// again.
OUTCOME report_earlier_completion(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    std::string completion_text;
    if (vm.plan_only() || vm.job().completion_trigger_file.empty() ||
        !kelpa_file_exists("vbox_checkpoint.xml") || !completion_file_left(d, completion_text)) {
        return OUTCOME::carry_on();
    }
    // The VM operations address vm_identifier, which the VM steps set later.
    vm.address_by_name();
    return handle_completion_trigger(d, vm.is_registered() == 0, completion_text);
}

// The VM is online: the guest gets its user data, the client the VM's
// addresses, and the checkpoint its ports.
void hand_over_running_vm(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    write_user_data_to_floppy(vm, d.aid);
    advertise_web_application(d);
    advertise_remote_desktop(d);

    d.checkpoint.webapi_port = vm.web_application_port();
    d.checkpoint.remote_desktop_port = vm.remote_desktop_port();
    write_checkpoint(d);
}

}  // namespace

OUTCOME run_startup(DRIVER& d, int argc, const char* const* argv) {
    VBOX_BASE& vm = *d.vm;
    // Logged before anything can fail, so that a typo in the project's
    // command line shows in the log of every run, even one VirtualBox ends.
    for (const std::string& option : unknown_options(argc, argv)) {
        wrapper_log("WARNING: Unknown command-line option '%s' ignored.", option.c_str());
    }
    OUTCOME o = detect_hypervisor(d);
    if (ended(d, o)) return o;

    parse_command_line(argc, argv, d.options);
    d.state.checkpoint_offset = choose_checkpoint_offset(*d.env);
    d.standalone = d.client->is_standalone();
    log_detection_messages(vm, d.aid, d.options, d.standalone);

    if (ended(d, o = check_service_window_conflict(d))) return o;
    if (ended(d, o = check_virtualbox_version(d))) return o;
    if (ended(d, o = check_system_ready(d))) return o;
    JOB_CHECK check;
    if (ended(d, o = parse_job_file(d, check))) return o;
    if (ended(d, o = prepare_directories(d))) return o;
    configure_vm_names_and_files(vm, d.aid, d.options, d.standalone);
    check_job_needs(d, check);

    bool restore = restore_checkpoint(d);
    if (vm.job().job_duration != 0 && d.state.elapsed_time > vm.job().job_duration) {
        o = OUTCOME::duration_spent();
        if (ended(d, o)) return o;
    }

    if (ended(d, o = report_earlier_completion(d))) return o;

    forgive_memory_findings(d, check);
    if (ended(d, o = end_job_that_cannot_run(d, check))) return o;

    if (ended(d, o = run_vm_startup(d, restore))) return o;
    // A plan ends with the start: what follows waits on the VM and writes
    // the slot's files.
    if (vm.plan_only()) return OUTCOME::carry_on();
    forget_lost_progress(d);

    wrapper_log("Reporting VM Process ID to KELPA.");
    report_vm_pid(d);
    if (ended(d, o = wait_until_online(d))) return o;
    hand_over_running_vm(d);
    return OUTCOME::carry_on();
}
