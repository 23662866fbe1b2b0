// Detection of the VirtualBox installation: home directory, version, Guest
// Additions, system readiness, extension pack and bridged interface.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/wrapper_log.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "runtime/app_init_data.h"
#include "runtime/kelpa_api.h"
#include "vm/vboxmanage.h"

namespace {

// Reads "major.minor.release" from the start of text. The field widths keep
// every number inside an int whatever the text holds.
bool scan_version(const char* text, int& major, int& minor, int& release) {
    return sscanf(text, "%9d.%9d.%9d", &major, &minor, &release) == 3;
}

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

// The text after label up to the end of its line, white space stripped;
// false when the label is absent.
bool value_after_label(const std::string& output, const std::string& label, std::string& value) {
    size_t position = output.find(label);
    if (position == std::string::npos) return false;
    position += label.size();
    value = output.substr(position, output.find('\n', position) - position);
    strip_whitespace(value);
    return true;
}

}  // namespace

bool VBOX_BASE::is_version_newer(int major, int minor, int release) {
    int installed_major = 0, installed_minor = 0, installed_release = 0;
    if (!scan_version(virtualbox_version.c_str(), installed_major, installed_minor,
                      installed_release)) {
        return false;
    }
    if (installed_major != major) return installed_major > major;
    if (installed_minor != minor) return installed_minor > minor;
    return installed_release > release;
}

namespace vboxmanage {

int VBOX_VM::initialize() {
    APP_INIT_DATA aid;
    kelpa_get_init_data(aid);

    get_install_directory(virtualbox_install_directory);
    get_scratch_directory(virtualbox_scratch_directory);

    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        virtualbox_home_directory = user_home;
    } else if (home) {
        virtualbox_home_directory = std::string(home) + "/.VirtualBox";
    }
    if (aid.using_sandbox || !home) {
        virtualbox_home_directory = std::string(aid.project_dir) + "/../virtualbox";
        kelpa_mkdir(virtualbox_home_directory);
        if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1) != 0) {
            wrapper_log("Failed to modify the VBOX_USER_HOME path.");
        }
    }

    int result = get_version_information();
    if (result != 0) return result;
    get_guest_additions_path(virtualbox_guest_additions);
    return 0;
}

int VBOX_VM::get_version_information() {
    std::string command = "--version ";
    std::string output;
    int result = vbm_popen_bounded(command, output, "version check", true, true, 45, true);
    if (result != 0) return result;

    std::string text;
    for (char c : output) {
        if (c != '\r' && c != '\n') text += c;
    }
    int major = 0, minor = 0, release = 0;
    char buffer[256];
    if (scan_version(text.c_str(), major, minor, release)) {
        snprintf(buffer, sizeof(buffer), "%d.%d.%d", major, minor, release);
        virtualbox_version = buffer;
        snprintf(buffer, sizeof(buffer), "VirtualBox VboxManage Interface (Version: %d.%d.%d)",
                 major, minor, release);
        virtualbox_version_display = buffer;
    } else {
        virtualbox_version = "Unknown";
        virtualbox_version_display = "VirtualBox VboxManage Interface (Version: Unknown)";
    }
    return 0;
}

int VBOX_VM::get_install_directory(std::string& dir) {
    // VBoxManage is found through PATH on this platform.
    dir.clear();
    return 0;
}

bool VBOX_VM::get_scratch_directory(std::string& dir) {
    APP_INIT_DATA aid;
    kelpa_get_init_data(aid);
    dir = std::string(aid.project_dir) + "/scratch";
    return !dir.empty();
}

bool VBOX_VM::is_system_ready(std::string& message) {
    std::string command = "list hostinfo ";
    std::string output;
    bool ready = vbm_popen_bounded(command, output, "host info", true, true, 45, true) == 0;

    if (output.empty()) {
        wrapper_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (!contains(output, "Processor count:")) {
        wrapper_log("WARNING: Communication with VM Hypervisor failed.");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
        contains(output, "WARNING: The VirtualBox kernel modules are not loaded.")) {
        wrapper_log("WARNING: The VirtualBox kernel modules are not loaded.");
        wrapper_log("WARNING: Please update/recompile VirtualBox kernel drivers.");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    if (contains(output, "Warning: program compiled against ") &&
        contains(output, " using older ")) {
        wrapper_log("WARNING: VirtualBox incompatible dependencies detected.");
        message = "Please update/reinstall VirtualBox";
        ready = false;
    }
    return ready;
}

bool VBOX_VM::is_extpack_installed() {
    std::string command = "list extpacks";
    std::string output;
    if (vbm_popen_bounded(command, output, "extpack detection", false, false, 45, true) != 0) {
        return false;
    }
    // VirtualBox 7.1 dropped the "VM" from the pack's name.
    bool pack_listed = contains(output, "Oracle VM VirtualBox Extension Pack") ||
                       contains(output, "Oracle VirtualBox Extension Pack");
    return pack_listed && contains(output, "VBoxVRDP");
}

int VBOX_VM::get_guest_additions_path(std::string& path) {
    std::string command = "list systemproperties";
    std::string output;
    int result = vbm_popen_bounded(command, output, "guest additions", true, true, 45, true);
    if (!value_after_label(output, "Default Guest Additions ISO:", path)) return ERR_NOT_FOUND;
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
    int result = vbm_popen_bounded(command, output, "default interface", true, true, 45, true);
    if (!value_after_label(output, "Name:", name)) return ERR_NOT_FOUND;
    if (name.empty()) return ERR_NOT_FOUND;
    return result;
}

}  // namespace vboxmanage
