/*
 * Maps a condition of the host to one fixed line of advice for the volunteer. The lookup is a
 * switch that returns string literals, so a caller may keep the pointer for the program's life and
 * never frees it. The logging function takes its text from the same lookup, which keeps the log
 * and the host check's report word for word alike. Nothing here examines the host: the caller has
 * already decided which condition holds.
 */
#include "driver/host_advice.h"

#include "lib/wrapper_log.h"

const char* advice_text(ADVICE advice) {
    switch (advice) {
        case ADVICE::NO_VBOXMANAGE:
            return "install VirtualBox (your distribution's virtualbox package or VirtualBox's "
                   "own), or add the folder that holds VBoxManage to the PATH the KELPA client "
                   "starts tasks with; then restart the client.";
        case ADVICE::VBOXMANAGE_SILENT:
            return "run \"VBoxManage --version\" in a terminal to see why it fails; reinstall "
                   "VirtualBox if it does not answer there either.";
        case ADVICE::KERNEL_DRIVER:
            return "load VirtualBox's kernel driver: \"sudo /sbin/vboxconfig\" with VirtualBox's "
                   "own package, \"sudo modprobe vboxdrv\" with a distribution's (Debian and "
                   "Ubuntu: install virtualbox-dkms and the headers of the running kernel "
                   "first); then restart the KELPA client.";
        case ADVICE::NO_SERVICE:
            return "make sure VirtualBox's home is a directory the KELPA client's user can write "
                   "and that \"VBoxManage list hostinfo\" works in a terminal as that user; "
                   "\"vmpilot --check-host\" shows what is wrong.";
        // Adjacent literals join with nothing between them, so a fragment that continues on the
        // next line has to end with its own space.
        case ADVICE::SERVICE_AND_WINDOW:
            return "either stop asking for VM windows in the KELPA client's settings, or run the "
                   "client as a normal program instead of a service.";
        case ADVICE::OLD_VERSION:
            return "install a newer VirtualBox release.";
        case ADVICE::VT_DISABLED:
            return "restart the computer, open its firmware setup (BIOS or UEFI) and enable the "
                   "processor's virtualisation (Intel: 'VT-x' or 'Intel Virtualization "
                   "Technology'; AMD: 'SVM Mode' or 'AMD-V'); then restart the KELPA client.";
        case ADVICE::VT_MISSING:
            return "this processor offers no VT-x or AMD-V to VirtualBox; when this computer is "
                   "itself a virtual machine, turn on nested virtualisation in the hypervisor "
                   "that runs it, otherwise run this project on another computer.";
        case ADVICE::VT_IN_USE:
            return "close the other hypervisor (KVM, VMware, Hyper-V) while tasks run, for KVM "
                   "\"sudo modprobe -r kvm_intel\" (Intel) or \"sudo modprobe -r kvm_amd\" "
                   "(AMD); then restart the KELPA client.";
        case ADVICE::HOST_MEMORY:
            return "close other programs or let the KELPA client use less memory; the task is "
                   "tried again later.";
        // The disk probe attaches this text to a warning (little space) as well as to a problem
        // (none to speak of), so the wording has to suit both.
        case ADVICE::DISK_FULL:
            return "free disk space on the file system that holds the KELPA client's slots (or "
                   "let the client use more); a job needs room for its VM's disk and snapshots.";
    }
    // Reached by a value outside the enumerators. The switch has no default, so a compiler that
    // checks enum switches can point out a new ADVICE left without a text.
    return "";
}

void log_advice(ADVICE advice) {
    wrapper_log("NOTE: What to do: %s", advice_text(advice));
}
