#include "driver/build_info.h"

#include <cstdio>

#include "build_revision.h"

namespace {

const BUILD_INFO kBuildInfo = {VMPILOT_VERSION_MAJOR, VMPILOT_VERSION_MINOR,
                               VMPILOT_VERSION_RELEASE, VMPILOT_REVISION};

const char kUsage[] =
    "Usage: vmpilot [--trickle SECONDS] [--nthreads N] [--memory_size_mb MB] [--vmimage N]\n"
    "               [--register_only]\n"
    "       vmpilot --help | --version | --check-host\n"
    "\n"
    "Runs one KELPA job inside a VirtualBox VM. The KELPA client starts it with the\n"
    "task's slot directory as its working directory; it reads vbox_job.xml and\n"
    "init_data.xml there and logs to stderr.txt.\n"
    "\n"
    "  --trickle SECONDS     send an elapsed-time trickle-up every SECONDS\n"
    "  --nthreads N          number of virtual CPUs (rounded up)\n"
    "  --memory_size_mb MB   accepted; the VM's memory is the job file's\n"
    "  --vmimage N           use the disk image vm_image_N.vdi\n"
    "  --register_only       create or register the VM, then remove it and stop\n"
    "  --help                print this text and exit\n"
    "  --version             print the version and exit\n"
    "  --check-host          check whether this computer can run a job (VirtualBox,\n"
    "                        its kernel driver, hardware virtualisation, disk space);\n"
    "                        exit status 0: it can, 1: it cannot\n";

bool finish_output(bool written) {
    return fflush(stdout) == 0 && written && !ferror(stdout);
}

}  // namespace

const BUILD_INFO& build_info() {
    return kBuildInfo;
}

bool print_version() {
    const BUILD_INFO& b = build_info();
    bool written =
        printf("vmpilot %d.%d.%d (revision %s)\n", b.major, b.minor, b.release, b.revision) > 0;
    return finish_output(written);
}

bool print_usage() {
    return finish_output(fputs(kUsage, stdout) >= 0);
}
