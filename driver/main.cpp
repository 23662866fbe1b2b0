// vmpilot: runs one KELPA job inside a VirtualBox VM.
#include <memory>
#include <string>

#include "driver/build_info.h"
#include "driver/check_mode.h"
#include "driver/command_line.h"
#include "driver/driver.h"
#include "driver/host_check.h"
#include "driver/outcome.h"
#include "driver/startup.h"
#include "driver/supervision_loop.h"
#include "lib/diagnostics.h"
#include "lib/env.h"
#include "lib/wrapper_log.h"
#include "runtime/kelpa_api.h"
#include "vm/vboxmanage.h"

namespace {

const int kDiagnosticsFlags = 0x227;

}  // namespace

int main(int argc, char** argv) {
    // Asked for by a person, never by the client: answer before anything
    // touches the working directory (log, slot lock, VirtualBox).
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
        case INFO_REQUEST::NONE:
            break;
    }

    DRIVER d;

    kelpa_init_diagnostics(kDiagnosticsFlags);
    KELPA_OPTIONS options{};
    options.main_program = 1;
    options.check_heartbeat = 1;
    options.handle_process_control = 1;
    kelpa_init_options(&options);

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
