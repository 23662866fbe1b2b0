// The host check's order: what each probe finds decides what the next one
// asks (no VirtualBox question without VBoxManage, no leftovers without its
// service), and VirtualBox's view of the processor comes with the service's
// answer.
#include "driver/host_check.h"

#include <unistd.h>

#include <cstdlib>

#include "driver/host_probes.h"
#include "lib/env.h"
#include "lib/filesys.h"
#include "runtime/app_init_data.h"

HOST_REPORT check_host(Env& env, const HOST_CHECK_INPUTS& in) {
    using namespace host_probe;
    HOST_REPORT report;
    VBOX_PROBES vbox(env, report);
    bool have_vboxmanage = check_vboxmanage(report, in.path);
    std::string version_output;
    bool answered = have_vboxmanage && vbox.check_version(version_output);
    bool driver_loaded = check_kernel_driver(report, in.files, version_output);
    check_home(report, in.home);
    if (answered) vbox.check_service();
    check_hardware_virtualization(report, in.files, in.working_dir, vbox.hostinfo(), driver_loaded);
    if (answered) {
        vbox.check_extpack();
        vbox.check_leftovers();
    }
    check_disk_space(report, in.working_dir);
    return report;
}

int run_host_check() {
    HOST_CHECK_INPUTS in;
    in.path = getenv("PATH");
    in.home.vbox_user_home = getenv("VBOX_USER_HOME");
    in.home.home = getenv("HOME");
    // A client's slot says whether the job runs under a sandboxed client,
    // which decides VirtualBox's home.
    FILE* init = fopen_regular("init_data.xml", true);
    if (init) {
        APP_INIT_DATA aid;
        if (parse_init_data_file(init, aid) == 0) {
            in.home.using_sandbox = aid.using_sandbox;
            in.home.project_dir = aid.project_dir;
        }
        fclose(init);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) in.working_dir = cwd;
    HOST_REPORT report = check_host(default_env(), in);
    if (!print_host_report(report, stdout)) return 2;
    return report.problems() == 0 ? 0 : 1;
}
