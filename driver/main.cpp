// vmpilot: runs one KELPA job inside a VirtualBox VM.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/build_info.h"
#include "driver/check_mode.h"
#include "driver/command_line.h"
#include "driver/driver.h"
#include "driver/host_check.h"
#include "driver/outcome.h"
#include "driver/plan_mode.h"
#include "driver/startup.h"
#include "driver/supervision_loop.h"
#include "lib/diagnostics.h"
#include "lib/env.h"
#include "lib/wrapper_log.h"
#include "runtime/kelpa_api.h"
#include "vm/vboxmanage.h"

namespace {

const int kDiagnosticsFlags = 0x227;

// Asked for by a person, never by the client: answered before anything
// touches the working directory (log, slot lock, VirtualBox). -1: not such
// a request.
int answer_informational_request(int argc, char** argv) {
    switch (informational_request(argc, argv)) {
        case INFO_REQUEST::HELP:
            return print_usage() ? 0 : 1;
        case INFO_REQUEST::VERSION:
            return print_version() ? 0 : 1;
        case INFO_REQUEST::CHECK_HOST:
            return run_host_check();
        case INFO_REQUEST::CHECK: {
            WRAPPER_OPTIONS options;
            parse_command_line(argc, argv, options);
            return run_check_mode(read_check_request(argc, argv), options);
        }
        case INFO_REQUEST::PLAN: {
            // The plan takes the first path given, as --check takes several.
            CHECK_REQUEST request = read_check_request(argc, argv);
            return run_plan_mode(request.paths.empty() ? "." : request.paths.front(), argc, argv);
        }
        case INFO_REQUEST::NONE:
            break;
    }
    return -1;
}

// The client starts vmpilot in a slot that holds the job's file, and the
// project's command line may carry an option of a newer version: that is
// logged and skipped. Anywhere else an unknown option is a typo at a shell,
// which must not start a job in whatever directory that is: true then.
bool refuse_unknown_option_outside_a_slot(int argc, char** argv) {
    std::vector<std::string> unknown = unknown_options(argc, argv);
    struct stat job_file;
    if (unknown.empty() || lstat("vbox_job.xml", &job_file) == 0) return false;
    fprintf(stderr,
            "vmpilot: unknown option '%s', and no vbox_job.xml here to run; nothing was done. "
            "See 'vmpilot --help'.\n",
            unknown.front().c_str());
    return true;
}

// The runtime as a main program: heartbeat and process control, and what an
// exit may free on a full disk: copies of VirtualBox's logs (their lines
// that explain a failure are in the log already) and the command lines that
// vbox_trace.txt holds too.
void start_runtime() {
    kelpa_init_diagnostics(kDiagnosticsFlags);
    KELPA_OPTIONS options{};
    options.main_program = 1;
    options.check_heartbeat = 1;
    options.handle_process_control = 1;
    kelpa_init_options(&options);
    for (const char* copy : {"VBox.log", "VBoxStartup.log", "VBoxSVC.log", "vbox_replay.txt"}) {
        kelpa_add_reclaimable_file(copy);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int answered = answer_informational_request(argc, argv);
    if (answered >= 0) return answered;
    if (refuse_unknown_option_outside_a_slot(argc, argv)) return 2;

    DRIVER d;
    start_runtime();
    const BUILD_INFO& build = build_info();
    wrapper_log("vmpilot (%d.%d.%d): starting (revision %s)", build.major, build.minor,
                build.release, build.revision);
    d.client->reread_init_data(d.aid);

    d.env = &default_env();
    std::unique_ptr<VBOX_BASE> vm(new vboxmanage::VBOX_VM(*d.env, d.aid));
    d.vm = vm.get();

    OUTCOME outcome = run_startup(d, argc, argv);
    if (outcome.carries_on()) outcome = run_supervision_loop(d);
    return process_exit_status(outcome);
}
