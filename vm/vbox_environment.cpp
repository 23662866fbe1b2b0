// Detection of the VirtualBox installation: home directory, version, Guest
// Additions, system readiness, extension pack and bridged interface.
#include "lib/error_numbers.h"
#include "vm/vboxmanage.h"

// TODO(vm-b)
bool VBOX_BASE::is_version_newer(int, int, int) {
    return false;
}

namespace vboxmanage {

// TODO(vm-b)
int VBOX_VM::initialize() {
    return ERR_NOT_IMPLEMENTED;
}

// TODO(vm-b)
int VBOX_VM::get_version_information() {
    return ERR_NOT_IMPLEMENTED;
}

// TODO(vm-b)
int VBOX_VM::get_install_directory(std::string& dir) {
    dir.clear();
    return 0;
}

// TODO(vm-b)
bool VBOX_VM::get_scratch_directory(std::string& dir) {
    dir.clear();
    return false;
}

// TODO(vm-b)
bool VBOX_VM::is_system_ready(std::string&) {
    return false;
}

// TODO(vm-b)
bool VBOX_VM::is_extpack_installed() {
    return false;
}

// TODO(vm-b)
int VBOX_VM::get_guest_additions_path(std::string&) {
    return ERR_NOT_FOUND;
}

// TODO(vm-b)
int VBOX_VM::get_default_bridged_interface(std::string&) {
    return ERR_NOT_FOUND;
}

}  // namespace vboxmanage
