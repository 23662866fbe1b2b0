// vmpilot: runs one KELPA job inside a VirtualBox VM.
#include <memory>

#include "driver/driver.h"
#include "driver/startup.h"
#include "driver/supervision_loop.h"
#include "lib/diagnostics.h"
#include "lib/wrapper_log.h"
#include "runtime/kelpa_api.h"
#include "vm/vboxmanage.h"

namespace {

const int kVersionMajor = 7;
const int kVersionMinor = 7;
const int kVersionRelease = 26171;
const int kDiagnosticsFlags = 0x227;

}  // namespace

int main(int argc, char** argv) {
    DRIVER d;

    kelpa_init_diagnostics(kDiagnosticsFlags);
    KELPA_OPTIONS options{};
    options.main_program = 1;
    options.check_heartbeat = 1;
    options.handle_process_control = 1;
    kelpa_init_options(&options);

    wrapper_log("vmpilot (%d.%d.%d): starting", kVersionMajor, kVersionMinor, kVersionRelease);
    kelpa_parse_init_data_file();
    kelpa_get_init_data(d.aid);

    std::unique_ptr<VBOX_BASE> vm(new vboxmanage::VBOX_VM());
    d.vm = vm.get();

    int status = run_startup(d, argc, argv);
    if (status) return status;
    run_supervision_loop(d);
}
