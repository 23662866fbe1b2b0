// The VM's names and files (VM name, description, disk, floppy, cache disk
// and ISO image) and its CPU count, from the client's init data and the
// command line.
#ifndef VMPILOT_DRIVER_VM_NAMES_H
#define VMPILOT_DRIVER_VM_NAMES_H

#include <string>

#include "driver/wrapper_state.h"
#include "vm/vbox_base.h"

struct APP_INIT_DATA;

struct VM_NAME_INPUTS {
    bool standalone = false;
    std::string result_name;
    int slot = 0;
    int vm_image_index = 0;
    bool enable_floppyio = false;
    bool enable_cache_disk = false;
    bool enable_isocontextualization = false;
};

VM_NAMES compute_vm_names(const VM_NAME_INPUTS& in);

// "1", or the ceiling of nthreads (when given) else of ncpus, when either
// asks for more than one CPU.
std::string vm_cpu_count_text(double ncpus, double nthreads);

// Fills the VM's names, files, CPU count, memory size and headless flag.
// A memory size from the command line is logged with the job file's.
void configure_vm_names_and_files(VBOX_BASE& vm, const APP_INIT_DATA& aid,
                                  const WRAPPER_OPTIONS& options, bool standalone);

#endif
