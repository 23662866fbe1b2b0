/*
 * Turns the client's init data, the command-line options and the VM's job settings into the names
 * and sizes the VM is given. configure_vm_names_and_files gathers the inputs, compute_vm_names
 * builds the names from those inputs alone, and the CPU count and memory size are added before a
 * single set_names call hands over the result. The job settings are read from the VM, so they must
 * be in place before the call.
 */
#include "driver/vm_names.h"

#include <cmath>
#include <cstdio>

#include "lib/md5.h"
#include "lib/numbers.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_base.h"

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
        // Sixteen hex digits of the digest keep the name at 22 characters whatever the result name
        // holds, and the same result yields the same VM name on every run.
        names.vm_name += md5_string(in.result_name).substr(0, 16);
        names.vm_description = in.result_name;
        // Index 0 keeps the plain vm_image.vdi; 2 gives vm_image_2.vdi.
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

std::string vm_cpu_count_text(double ncpus, double nthreads) {
    if (ncpus > 1 || nthreads > 1) {
        // A nonzero nthreads wins even when it is the smaller: ncpus 4 with nthreads 1 gives "1".
        double wanted = nthreads != 0 ? nthreads : ncpus;
        char buf[32];
        // Converting an out-of-range double straight to int is undefined behaviour, so the value
        // is saturated first.
        snprintf(buf, sizeof(buf), "%d", saturating_int(ceil(wanted), 1));
        return buf;
    }
    return "1";
}

void configure_vm_names_and_files(VBOX_BASE& vm, const APP_INIT_DATA& aid,
                                  const WRAPPER_OPTIONS& options, bool standalone) {
    VM_NAME_INPUTS in;
    in.standalone = standalone;
    in.result_name = aid.result_name;
    in.slot = aid.slot;
    in.vm_image_index = options.vm_image_index;
    in.enable_floppyio = vm.job().enable_floppyio;
    in.enable_cache_disk = vm.job().enable_cache_disk;
    in.enable_isocontextualization = vm.job().enable_isocontextualization;
    VM_NAMES names = compute_vm_names(in);
    names.vm_cpu_count = vm_cpu_count_text(aid.ncpus, options.nthreads);
    const double job_memory = vm.job().memory_size_mb;
    const double memory = effective_memory_mb(job_memory, options.memory_size_mb);
    // The override is stored and logged only when it changes the size; an accepted option equal to
    // the job's size passes silently.
    if (memory != job_memory) {
        wrapper_log(
            "Feature: Memory size from the command line (--memory_size_mb %g MB instead "
            "of vbox_job.xml's %g MB)",
            memory, job_memory);
        names.memory_size_mb = memory;
    } else if (options.memory_size_mb != 0 && !usable_memory_mb(options.memory_size_mb)) {
        wrapper_log(
            "WARNING: --memory_size_mb %g is not a size VirtualBox accepts (4 to 2097152 "
            "MB); the VM gets vbox_job.xml's %g MB.",
            options.memory_size_mb, job_memory);
    }
    vm.set_names(names);
    // Headless mode is only ever switched off here; otherwise the VM's setting is left alone.
    if (aid.vbox_window && !aid.using_sandbox) vm.set_headless(false);
}
