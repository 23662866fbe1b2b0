#include "driver/startup_failure.h"

#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"
#include "vm/vbox_codes.h"

namespace {

const unsigned kVmLogTail = 8192;

const char* const kCleanupReason = "VM environment needed to be cleaned up.";

// Less free space than this in the slot: VirtualBox cannot write the VM's
// settings and the driver cannot write its own files.
const unsigned long long kMinFreeSlotBytes = 1024 * 1024;

bool slot_disk_full() {
    struct statvfs fs;
    if (statvfs(".", &fs) != 0) return false;
    return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kMinFreeSlotBytes;
}

// Indexed by EXPLANATION.
const char* const kBlocks[] = {
    "",
    "    KELPA will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n",

    "   NOTE: VM was already running.\n"
    "    KELPA will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n",

    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n",

    "   NOTE: VM session lock error encountered.\n"
    "    KELPA will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n",

    "   NOTE: KELPA has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n",

    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
    "configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n",

    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n",

    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
};

STARTUP_FAILURE temporary(const char* reason, EXPLANATION block) {
    STARTUP_FAILURE f;
    f.temporary = true;
    f.reason = reason;
    f.block = block;
    return f;
}

STARTUP_FAILURE fatal(int status, EXPLANATION block) {
    STARTUP_FAILURE f;
    f.status = status;
    f.block = block;
    return f;
}

// An unset finding counts as "not found". Calling an empty std::function would throw instead.
bool ask(const std::function<bool()>& finding) {
    return finding && finding();
}

STARTUP_FAILURE advised(STARTUP_FAILURE f, ADVICE advice) {
    f.has_advice = true;
    f.advice = advice;
    return f;
}

// The job's media that must be in the slot: the disk image, or the ISO of
// ISO contextualisation; the cache disk of either.
std::string first_missing_image(const VBOX_BASE& vm) {
    std::vector<std::string> needed;
    if (vm.job().enable_isocontextualization) {
        needed.push_back(vm.iso_image_filename());
    } else {
        needed.push_back(vm.image_filename());
    }
    if (vm.job().enable_cache_disk) needed.push_back(vm.cache_disk_filename());
    for (const std::string& name : needed) {
        if (!name.empty() && !kelpa_file_exists(name)) return name;
    }
    return "";
}

}  // namespace

const char* explanation_block(EXPLANATION e) {
    size_t n = static_cast<size_t>(e);
    if (n >= sizeof kBlocks / sizeof kBlocks[0]) return "";
    return kBlocks[n];
}

STARTUP_FAILURE classify_startup_failure(int code, const STARTUP_LOG_FINDINGS& log) {
    // A VBoxManage command that passed its deadline or printed without end
    // is VirtualBox misbehaving on this host now, not a fault of the job.
    if (code == VBOX_CLEANUP_REQUESTED || code == VBOX_COMMAND_TIMED_OUT ||
        code == VBOX_OUTPUT_TOO_LONG)
        return temporary(kCleanupReason, EXPLANATION::CLEANUP_NEEDED);
    if (code == ERR_NOT_EXITED) return temporary(kCleanupReason, EXPLANATION::ALREADY_RUNNING);
    if (code == ERR_INVALID_PARAM) {
        return temporary("Please upgrade KELPA to the latest version.", EXPLANATION::NONE);
    }
    if (code == RPC_S_SERVER_UNAVAILABLE) {
        STARTUP_FAILURE f = fatal(ERR_EXEC, EXPLANATION::SERVICE_CRASHED);
        f.cleanup = false;
        return f;
    }
    if (code == VBOX_E_INVALID_OBJECT_STATE)
        return temporary(kCleanupReason, EXPLANATION::SESSION_LOCKED);
    // The job's VM name is taken by another task's VM (logged by the VM
    // layer): nothing was touched, and the name may be free later.
    if (code == VBOX_FOREIGN_VM) {
        return temporary("Another task's VM of the same name is registered with VirtualBox.",
                         EXPLANATION::NONE);
    }
    // A bridged job on a host that has no interface to bridge to: nothing
    // was built, and the host may have one later.
    if (code == VBOX_NO_BRIDGED_INTERFACE) {
        return temporary("No host network interface available for bridged mode.",
                         EXPLANATION::NONE);
    }
    // A full disk is the host's condition, not the job's: finishing would
    // delete the job's disk and fail it for good.
    if (ask(log.slot_disk_full)) {
        STARTUP_FAILURE f = temporary("Not enough free disk space in the slot, restarting later.",
                                      EXPLANATION::NONE);
        f.note =
            "ERROR: The slot's disk is full; the VM could not be set up. Rescheduling task for a "
            "later time.";
        return advised(f, ADVICE::DISK_FULL);
    }
    if (ask(log.vm_extensions_disabled))
        return advised(fatal(ERR_EXEC, EXPLANATION::VT_DISABLED), ADVICE::VT_DISABLED);
    if (ask(log.vm_extensions_unsupported))
        return advised(fatal(code, EXPLANATION::VT_MISSING), ADVICE::VT_MISSING);
    if (ask(log.vm_extensions_in_use)) {
        return advised(temporary("Forign VM Hypervisor locked hardware acceleration features.",
                                 EXPLANATION::VT_IN_USE),
                       ADVICE::VT_IN_USE);
    }
    if (ask(log.host_out_of_memory)) {
        return advised(temporary("VM Hypervisor was unable to allocate enough memory to start VM.",
                                 EXPLANATION::HOST_OUT_OF_MEMORY),
                       ADVICE::HOST_MEMORY);
    }
    STARTUP_FAILURE f = fatal(code, EXPLANATION::NONE);
    f.dump_logs = true;
    return f;
}

std::string unexplained_failure_advice(const STARTUP_LOG_FINDINGS& log) {
    std::string image = log.missing_image ? log.missing_image() : "";
    if (!image.empty()) {
        return "NOTE: What to do: the job's image '" + image +
               "' is not in the slot, so VirtualBox could not attach it; the project has to "
               "send it with the job (its operator can check a job with 'vmpilot --check').";
    }
    if (ask(log.kernel_driver_missing)) {
        return std::string("NOTE: What to do: ") + advice_text(ADVICE::KERNEL_DRIVER);
    }
    return "";
}

OUTCOME handle_startup_failure(DRIVER& d, int code) {
    VBOX_BASE& vm = *d.vm;
    // The log tail is otherwise refreshed only by polls of a running VM, so
    // after a failed start it would be empty or stale.
    vm.read_vm_log_tail(kVmLogTail);
    STARTUP_LOG_FINDINGS log;
    log.vm_extensions_disabled = [&vm] { return vm.log_shows_vm_extensions_disabled(); };
    log.vm_extensions_unsupported = [&vm] { return vm.log_shows_vm_extensions_unsupported(); };
    log.vm_extensions_in_use = [&vm] { return vm.log_shows_vm_extensions_in_use(); };
    log.host_out_of_memory = [&vm] { return vm.log_shows_host_out_of_memory(); };
    log.slot_disk_full = slot_disk_full;
    log.missing_image = [&vm] { return first_missing_image(vm); };
    log.kernel_driver_missing = [&vm] {
        return vm.vm_log().empty() && !vbox_device_present(HOST_FILES().vbox_device);
    };
    STARTUP_FAILURE f = classify_startup_failure(code, log);
    if (f.note) wrapper_log("%s", f.note);

    if (f.temporary) {
        WRAPPER_STATE& s = d.state;
        if (vm.vm_pid()) {
            d.client->report_app_status_aux(s.cpu_time, s.checkpoint_cpu_time, s.fraction_done,
                                            vm.vm_pid(), s.bytes_sent, s.bytes_received);
        }
        d.env->sleep(5);
        if (f.block != EXPLANATION::NONE) wrapper_log("\n%s", explanation_block(f.block));
        if (f.has_advice) log_advice(f.advice);
        return OUTCOME::temporary_exit(86400, f.reason, false);
    }
    // Asked before the clean-up, which deletes the job's media.
    std::string advice = f.dump_logs ? unexplained_failure_advice(log) : "";
    if (f.cleanup) vm.cleanup();
    write_checkpoint(d);
    if (f.block != EXPLANATION::NONE) wrapper_log("\n%s", explanation_block(f.block));
    if (f.dump_logs) {
        vm.dump_hypervisor_logs(true);
        if (!advice.empty()) wrapper_log("%s", advice.c_str());
    }
    if (f.has_advice) log_advice(f.advice);
    return OUTCOME::finish(f.status);
}
