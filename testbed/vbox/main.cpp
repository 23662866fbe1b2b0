// VBoxManage stand-in: global options, host conditions, injected faults and
// the sub-command dispatch. "--standin-vm" runs the VM process instead.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/env.h"
#include "testbed/vbox/faults.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"
#include "testbed/vbox/vm_process.h"

using namespace standin;

namespace {

// Oracle's launcher script without the kernel module.
const char kDriverWarning[] =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (%s) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

// Debian's and Ubuntu's VBoxManage script without the driver's device; it
// names the headers package after the last part of the kernel release.
const char kDebianDriverWarning[] =
    "WARNING: The character device /dev/vboxdrv does not exist.\n"
    "\t Please install the virtualbox-dkms package and the appropriate\n"
    "\t headers, most likely linux-headers-%s.\n"
    "\n"
    "\t You will not be able to start VMs until this problem is fixed.\n";

const char kStandinKernel[] = "6.1.0-standin-amd64";

int dispatch(Env& env, const std::string& sub, const Args& a) {
    if (sub == "list") return cmd_list(env, a);
    if (sub == "createvm") return cmd_createvm(env, a);
    if (sub == "modifyvm") return cmd_modifyvm(env, a);
    if (sub == "storagectl") return cmd_storagectl(env, a);
    if (sub == "storageattach") return cmd_storageattach(env, a);
    if (sub == "bandwidthctl") return cmd_bandwidthctl(env, a);
    if (sub == "sharedfolder") return cmd_sharedfolder(env, a);
    if (sub == "registervm") return cmd_registervm(env, a);
    if (sub == "unregistervm") return cmd_unregistervm(env, a);
    if (sub == "closemedium") return cmd_closemedium(env, a);
    if (sub == "createmedium" || sub == "createhd") return cmd_createmedium(env, a);
    if (sub == "showvminfo") return cmd_showvminfo(env, a);
    if (sub == "showhdinfo") return cmd_showmediuminfo(env, a, true);
    if (sub == "showmediuminfo") return cmd_showmediuminfo(env, a, false);
    if (sub == "internalcommands") return cmd_internalcommands(env, a);
    if (sub == "startvm") return cmd_startvm(env, a);
    if (sub == "controlvm") return cmd_controlvm(env, a);
    if (sub == "snapshot") return cmd_snapshot(env, a);
    if (sub == "debugvm") return cmd_debugvm(env, a);
    err("Usage:\n\nVBoxManage [<general option>] <command>\n\n");
    error_lines("Unknown command '" + sub + "'");
    return 2;
}

}  // namespace

static int run_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--standin-vm") {
        return args.size() == 2 ? vm_process_main(args[1]) : 2;
    }
    Env env;
    bool home_usable = env.open();
    if (env.config.kernel_modules_missing && env.config.packaging != "binary") {
        char buf[1024];
        if (env.config.packaging == "debian") {
            const char* flavour = strrchr(kStandinKernel, '-');
            snprintf(buf, sizeof buf, kDebianDriverWarning, flavour ? flavour + 1 : kStandinKernel);
        } else {
            snprintf(buf, sizeof buf, kDriverWarning, kStandinKernel);
        }
        out(buf);
    }
    size_t i = 0;
    bool version = false;
    while (i < args.size()) {
        const std::string& g = args[i];
        if (g == "-q" || g == "--nologo") {
            i++;
        } else if (g == "-V" || g == "--version") {
            version = true;
            i++;
        } else if (g == "--settingspw" && i + 1 < args.size()) {
            i += 2;
        } else if (starts_with(g, "--settingspwfile") || starts_with(g, "@")) {
            i += (g == "--settingspwfile" && i + 1 < args.size()) ? 2 : 1;
        } else {
            break;
        }
    }
    Args rest(args.begin() + static_cast<long>(i), args.end());
    // "--version" needs no service; everything else does, and the service
    // cannot start without a usable home.
    if (!home_usable && !version) {
        error_lines(
            "Failed to create the VirtualBox object!\n"
            "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended "
            "info not available)\n"
            "Most likely, the VirtualBox COM server is not running or failed to start.");
        return 1;
    }
    std::string line = version ? "--version" : "";
    for (const std::string& r : rest) line += (line.empty() ? "" : " ") + r;

    set_error_sink([&env](const ApiError& e) {
        env.service_log("ERROR [COM]: aRC=" + code_name(e.code) + " (" + hex32(e.code) +
                        ") aIID={00000000-0000-0000-0000-000000000000} aComponent={" + e.component +
                        "} aText={" + e.message + "}, preserve=false aResultDetail=0");
    });

    FaultRule fault;
    bool fired = fire_fault(env, line, rest, &fault);
    if (fired && fault.action != "delay" && fault.action != "after-code" &&
        fault.action != "linger") {
        return fault_exit(fault, rest);
    }
    int rc;
    if (version) {
        out(env.config.version + "\n");
        rc = 0;
    } else if (rest.empty()) {
        err("Oracle VirtualBox Command Line Management Interface Version " + env.config.version +
            "\n\nUsage:\n\nVBoxManage [<general option>] <command>\n");
        rc = 2;
    } else {
        rc = dispatch(env, rest[0], Args(rest.begin() + 1, rest.end()));
    }
    if (fired && fault.action == "after-code") rc = print_fault_code(fault, rest);
    return rc;
}

int main(int argc, char** argv) {
    // With VirtualBox the service carries out a command whose VBoxManage
    // lost its reader (the caller was killed); here the command itself does
    // the work, so a write to a closed pipe must not end it half-way.
    signal(SIGPIPE, SIG_IGN);
    // Nothing is thrown on purpose; an allocation failure still ends with a
    // VirtualBox-style error instead of an abort.
    try {
        return run_main(argc, argv);
    } catch (const std::exception& e) {
        error_lines(std::string("Internal error: ") + e.what());
        return 1;
    }
}
