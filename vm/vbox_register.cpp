// Registration: what VirtualBox already knows about the job's VM and disks,
// re-registering a VM folder, and taking the VM and its media out again.
#include <string>

#include "lib/error_numbers.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "runtime/kelpa_api.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

int VBOX_VM::register_vm() {
    APP_INIT_DATA aid;
    kelpa_get_init_data(aid);
    std::string slot_dir;
    get_slot_directory(slot_dir);
    wrapper_log("Register VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
    vm_identifier = vm_name;

    std::string command =
        "registervm " + shell_quote(slot_dir + "/" + vm_name + "/" + vm_name + ".vbox") + " ";
    std::string output;
    return vbm_popen(command, output, "register", true, true, 45, true);
}

int VBOX_VM::is_registered() {
    std::string command = "showvminfo " + shell_quote(vm_name) + " --machinereadable ";
    std::string output;
    int rc = vbm_popen_bounded(command, output, "registration detection", false, false, 45, true);
    if (rc == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return ERR_NOT_FOUND;
    if (rc == 0 && showvminfo_lists_name(output, vm_name)) return 0;
    wrapper_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc,
                command.c_str(), output.c_str());
    return rc;
}

bool VBOX_VM::is_disk_registered() {
    std::string slot_dir;
    get_slot_directory(slot_dir);

    std::string command = "showhdinfo " + shell_quote(slot_path(slot_dir, image_filename)) + " ";
    std::string output;
    int rc = vbm_popen_bounded(command, output, "hdd registration", false, false, 45, true);
    if (rc == 0 && showhdinfo_shows_known_disk(output)) return true;

    if (enable_isocontextualization && enable_cache_disk) {
        command = "showhdinfo " + shell_quote(slot_path(slot_dir, cache_disk_filename)) + " ";
        rc = vbm_popen_bounded(command, output, "hdd registration", false, false, 45, true);
        if (rc == 0 && showhdinfo_shows_known_disk(output)) return true;
    }
    return false;
}

int VBOX_VM::deregister_stale_media() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    const bool examine_cache_disk = enable_isocontextualization && enable_cache_disk;
    const std::string disk =
        slot_path(slot_dir, examine_cache_disk ? cache_disk_filename : image_filename);

    std::string command = "showhdinfo " + shell_quote(disk) + " ";
    std::string output;
    int rc = vbm_popen_bounded(command, output, "get HDD info", true, true, 45, true);
    if (rc) return rc;

    std::string holder;
    if (showhdinfo_holder_uuid(output, holder)) {
        vm_identifier = holder;
        return deregister_vm(false);
    }
    if (examine_cache_disk) return 0;

    auto close_medium = [&](const std::string& arguments, const char* item, bool retry) {
        std::string cmd = arguments;
        std::string out;
        vbm_popen(cmd, out, item, false, retry, 45, true);
    };
    close_medium("closemedium disk " + shell_quote(slot_path(slot_dir, image_filename)) + " ",
                 "remove virtual disk", false);
    if (enable_floppyio) {
        close_medium(
            "closemedium floppy " + shell_quote(slot_path(slot_dir, floppy_image_filename)) + " ",
            "remove virtual floppy disk", false);
    }
    if (enable_isocontextualization) {
        close_medium(
            "closemedium dvd " + shell_quote(slot_path(slot_dir, iso_image_filename)) + " ",
            "remove virtual ISO 9660 disk", true);
        if (enable_cache_disk) {
            close_medium(
                "closemedium disk " + shell_quote(slot_path(slot_dir, cache_disk_filename)) + " ",
                "remove virtual cache disk", true);
        }
    }
    return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) {
    APP_INIT_DATA aid;
    kelpa_get_init_data(aid);
    std::string slot_dir;
    get_slot_directory(slot_dir);
    const std::string vm = shell_quote(vm_identifier);
    const std::string delete_option = delete_media ? "--delete " : "";

    auto silent = [&](const std::string& arguments, const char* item) {
        std::string command = arguments;
        std::string output;
        vbm_popen(command, output, item, false, false, 45, true);
    };

    wrapper_log("Deregistering VM. (%s, slot#%d)", vm_identifier.c_str(), aid.slot);
    cleanup_snapshots(true);

    if (is_version_newer(4, 2, 0)) {
        wrapper_log("Removing network bandwidth throttle group from VM.");
        silent("bandwidthctl " + vm + " remove " + shell_quote(vm_identifier + "_net") + " ",
               "network throttle group (remove)");
    }
    wrapper_log("Removing storage controller(s) from VM.");
    silent("storagectl " + vm + " --name \"Hard Disk Controller\" --remove ",
           "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        silent("storagectl " + vm + " --name \"Floppy Controller\" --remove ",
               "deregister storage controller (floppy disk)");
    }
    wrapper_log("Removing VM from VirtualBox.");
    silent("unregistervm " + vm + " --delete ", "delete VM");

    if (enable_isocontextualization) {
        wrapper_log("Removing virtual ISO 9660 disk from VirtualBox.");
        silent("closemedium dvd " + shell_quote(slot_path(slot_dir, iso_image_filename)) + " " +
                   delete_option,
               "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            wrapper_log("Removing virtual cache disk from VirtualBox.");
            silent("closemedium disk " + shell_quote(slot_path(slot_dir, cache_disk_filename)) +
                       " " + delete_option,
                   "remove virtual cache disk");
        }
    } else {
        wrapper_log("Removing virtual disk drive from VirtualBox.");
        silent("closemedium disk " + shell_quote(slot_path(slot_dir, image_filename)) + " " +
                   delete_option,
               "remove virtual disk");
    }
    if (enable_floppyio) {
        wrapper_log("Removing virtual floppy disk from VirtualBox.");
        silent("closemedium floppy " + shell_quote(slot_path(slot_dir, floppy_image_filename)) +
                   " " + delete_option,
               "remove virtual floppy disk");
    }
    return 0;
}

}  // namespace vboxmanage
