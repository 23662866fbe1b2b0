// Detection of the VirtualBox installation: home directory, version, Guest
// Additions, system readiness, extension pack and bridged interface.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

bool VBOX_BASE::is_version_newer(int major, int minor, int release) {
    int installed_major = 0, installed_minor = 0, installed_release = 0;
    if (!vboxmanage::scan_version(install_.version.c_str(), installed_major, installed_minor,
                                  installed_release)) {
        return false;
    }
    if (installed_major != major) return installed_major > major;
    if (installed_minor != minor) return installed_minor > minor;
    return installed_release > release;
}

namespace vboxmanage {

int VBOX_VM::initialize() {
    const APP_INIT_DATA& aid = init_data();

    get_install_directory(install_.install_directory);
    get_scratch_directory(install_.scratch_directory);

    // An empty variable names no directory; it counts as unset.
    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home && !*user_home) user_home = nullptr;
    if (home && !*home) home = nullptr;
    install_.home_directory.clear();
    if (user_home) {
        install_.home_directory = user_home;
    } else if (home) {
        install_.home_directory = std::string(home) + "/.VirtualBox";
    }
    // A sandboxed client, or one without HOME, keeps VirtualBox's home beside
    // the project's directory. Without a project directory there is nowhere
    // to put it ("/../virtualbox" would be one home at the root of the file
    // system for every such task), so the home stays as the environment gives
    // it.
    if ((aid.using_sandbox || !home) && aid.project_dir[0]) {
        install_.home_directory = std::string(aid.project_dir) + "/../virtualbox";
        if (!plan_only_) kelpa_mkdir(install_.home_directory);
        if (setenv("VBOX_USER_HOME", install_.home_directory.c_str(), 1) != 0) {
            wrapper_log("Failed to modify the VBOX_USER_HOME path.");
        }
    }
    if (install_.home_directory.empty()) {
        wrapper_log(
            "ERROR: VirtualBox has no home directory: neither VBOX_USER_HOME nor HOME is set, and "
            "the client gave no project directory to keep one beside. Set VBOX_USER_HOME (or "
            "HOME) in the environment that starts vmpilot.");
        return ERR_NOT_FOUND;
    }

    int result = get_version_information();
    if (result != 0) return result;
    get_guest_additions_path(install_.guest_additions);
    return 0;
}

int VBOX_VM::get_version_information() {
    std::string command = "--version ";
    std::string output;
    int result = runner().popen(command, output, VBM_OPTIONS("version check").query());
    if (result != 0) return result;

    vboxmanage::parse_version_output(output, install_.version, install_.version_display);
    return 0;
}

int VBOX_VM::get_install_directory(std::string& dir) {
    // VBoxManage is found through PATH on this platform.
    dir.clear();
    return 0;
}

bool VBOX_VM::get_scratch_directory(std::string& dir) {
    const APP_INIT_DATA& aid = init_data();
    // Without a project directory there is none (not "/scratch" at the root).
    dir.clear();
    if (!aid.project_dir[0]) return false;
    dir = std::string(aid.project_dir) + "/scratch";
    return true;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    std::string command = "list hostinfo ";
    std::string output;
    bool succeeded = runner().popen(command, output, VBM_OPTIONS("host info").query()) == 0;
    std::vector<std::string> warnings;
    bool ready = vboxmanage::check_hostinfo(output, succeeded, message, warnings);
    for (const std::string& warning : warnings) wrapper_log("%s", warning.c_str());
    return ready;
}

bool VBOX_VM::is_extpack_installed() {
    std::string command = "list extpacks";
    std::string output;
    if (runner().popen(command, output,
                       VBM_OPTIONS("extpack detection").query().report(false).retry(false)) != 0) {
        return false;
    }
    return vboxmanage::extpack_listed(output);
}

int VBOX_VM::get_guest_additions_path(std::string& path) {
    std::string command = "list systemproperties";
    std::string output;
    int result = runner().popen(command, output, VBM_OPTIONS("guest additions").query());
    if (!vboxmanage::value_after_label(output, "Default Guest Additions ISO:", path))
        return ERR_NOT_FOUND;
    if (path.empty()) return ERR_NOT_FOUND;
    if (!kelpa_file_exists(path)) {
        path.clear();
        return ERR_NOT_FOUND;
    }
    return result;
}

int VBOX_VM::get_default_bridged_interface(std::string& name) {
    std::string command = "list bridgedifs";
    std::string output;
    int result = runner().popen(command, output, VBM_OPTIONS("default interface").query());
    if (!vboxmanage::value_after_label(output, "Name:", name)) return ERR_NOT_FOUND;
    if (name.empty()) return ERR_NOT_FOUND;
    return result;
}

}  // namespace vboxmanage
