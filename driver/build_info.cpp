/*
 * Holds the program's version and its help text as constants and writes them to standard output.
 * The version numbers and the revision sit in one constant record, which build_info() hands out
 * and print_version() formats; print_usage() writes its text unchanged. Both pass the outcome of
 * their write to finish_output(), which also flushes, so that the result they return covers text
 * still held in the stdio buffer.
 */
#include "driver/build_info.h"

#include <cstdio>

#include "build_revision.h"

namespace {

// The values fill BUILD_INFO by position: major, minor, release, revision. The first three fields
// are all int, so two of them swapped would still compile and show only in the printed version.
// The object has static storage, so the reference from build_info() stays valid.
const BUILD_INFO kBuildInfo = {VMPILOT_VERSION_MAJOR, VMPILOT_VERSION_MINOR,
                               VMPILOT_VERSION_RELEASE, VMPILOT_REVISION};

// The adjacent literals join into one string, so each line needs its own newline escape. Numbers
// in the text are copies: the exit statuses of --check, for example, are kCheckClean, kCheckErrors
// and kCheckUnreadable (0, 1 and 2) in driver/check_mode.h, and a change there must be repeated
// here by hand.
const char kUsage[] =
    "Usage: vmpilot [--trickle SECONDS] [--nthreads N] [--memory_size_mb MB] [--vmimage N]\n"
    "               [--register_only]\n"
    "       vmpilot --check [PATH...] [--format=json] [--strict] [--no-files]\n"
    "                       [--vmimage N] [--nthreads N] [--memory_size_mb MB]\n"
    "       vmpilot --check-host\n"
    "       vmpilot --plan [DIR] [--nthreads N] [--memory_size_mb MB] [--vmimage N]\n"
    "               [--register_only]\n"
    "       vmpilot --help | -h | --version\n"
    "\n"
    "Runs one KELPA job inside a VirtualBox VM. The KELPA client starts it with the\n"
    "task's slot directory as its working directory; it reads vbox_job.xml and\n"
    "init_data.xml there and logs to stderr.txt.\n"
    "\n"
    "  --trickle SECONDS     send an elapsed-time trickle-up every SECONDS\n"
    "  --nthreads N          number of virtual CPUs (rounded up)\n"
    "  --memory_size_mb MB   the VM's memory instead of the job file's, when\n"
    "                        VirtualBox accepts it (4 to 2097152)\n"
    "  --vmimage N           use the disk image vm_image_N.vdi\n"
    "  --register_only       create or register the VM, then remove it again (the\n"
    "                        job's files stay) and finish with status 0\n"
    "  --help, -h            print this text and exit\n"
    "  --version             print the version and exit\n"
    "In a slot (a directory with vbox_job.xml) an unknown option that starts with\n"
    "\"-\" is logged as a warning and skipped; elsewhere it stops vmpilot with\n"
    "status 2 before anything is done.\n"
    "\n"
    "Checks (they run no job, start no VM and write no file):\n"
    "  --check [PATH...]     check each job (a directory's vbox_job.xml, or a job\n"
    "                        file; init_data.xml beside it when present) as a job\n"
    "                        would read it; PATH defaults to the working directory.\n"
    "                        Prints FILE:LINE: error: ... and warning lines, then a\n"
    "                        summary; exit status 0: no error, 1: errors, 2: a file\n"
    "                        cannot be read. --format=json: one JSON object a\n"
    "                        finding; --strict: warnings fail too; --no-files: the\n"
    "                        job's images need not exist yet\n"
    "  --check-host          check whether this computer can run a job (VirtualBox,\n"
    "                        its kernel driver, hardware virtualisation, disk space)\n"
    "                        and what to fix; exit status 0: it can, 1: it cannot\n"
    "  --plan [DIR]          print every VBoxManage command line the start-up would\n"
    "                        run for DIR's job on a fresh slot, in order, with its\n"
    "                        log lines, then what the loop would do; VirtualBox is\n"
    "                        not needed. The job's options count. Exit status 0:\n"
    "                        the VM would start, 1: the start-up would end before,\n"
    "                        2: DIR has no vbox_job.xml\n"
    "\n"
    "Exit status of a job (docs/exits.md has every value and its log lines):\n"
    "  0      done; also after a temporary exit (the client runs the task later)\n"
    "  1      the guest's completion file reported a failure\n"
    "  194    the client aborted the task, or the VM stopped early\n"
    "  197    the job's duration was used up before this run\n"
    "  198    another vmpilot runs in this slot; this one left at once and touched\n"
    "         nothing\n"
    "  2      an unknown option outside a slot (nothing was done)\n"
    "  -126   the job as described can never run (a missing image, no usable memory\n"
    "         size); the finish message names the file, the line and the fix\n"
    "  -108, -112  vbox_job.xml cannot be opened, or is malformed\n"
    "  other  a platform error number or VirtualBox result code (the shell shows the\n"
    "         low 8 bits: -126 as 130)\n"
    "\n"
    "Environment:\n"
    "  PATH             where VBoxManage is looked for\n"
    "  VBOX_USER_HOME   VirtualBox's home (its registry and logs);\n"
    "                   default $HOME/.VirtualBox\n"
    "  HOME             the default VirtualBox home\n";

// The caller's write has already happened when this runs, because its result is the argument. A
// write that only filled the buffer can still fail on a full disk, so the flush has to come before
// the verdict. It stands first in the condition so that it happens even when written is false;
// ferror() also catches an error left by an earlier write to stdout.
bool finish_output(bool written) {
    return fflush(stdout) == 0 && written && !ferror(stdout);
}

}  // namespace

const BUILD_INFO& build_info() {
    return kBuildInfo;
}

bool print_version() {
    const BUILD_INFO& b = build_info();
    // printf() returns the number of characters written, or a negative value on an error.
    bool written =
        printf("vmpilot %d.%d.%d (revision %s)\n", b.major, b.minor, b.release, b.revision) > 0;
    return finish_output(written);
}

bool print_usage() {
    // fputs() does no formatting, so a percent sign in the text needs no escaping. It promises
    // only a non-negative value on success, hence >= 0 here where print_version() tests for > 0.
    return finish_output(fputs(kUsage, stdout) >= 0);
}
