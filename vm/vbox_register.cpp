// Registration: what VirtualBox already knows about the job's VM and disks,
// re-registering a VM folder, and taking the VM and its media out again.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_codes.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

namespace {

// Two spellings of one file: equal paths, or the same device and inode.
bool same_file(const std::string& a, const std::string& b) {
    // Equal spellings match without a look at the disk, so a path whose file is gone still matches
    // itself.
    if (a == b) return true;
    struct stat sa, sb;
    // stat follows symbolic links, so a link and its target count as one file. If either path
    // cannot be examined, the two are treated as different.
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    // An inode number is unique only within its device, so both have to agree.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The directory part of a path ("" for a name without one).
std::string parent_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A VM's settings file lies in a folder directly in slot_dir, the layout of
// the VMs this slot's tasks build; folder receives the settings file's folder.
bool settings_in_slot(const std::string& settings, const std::string& slot_dir,
                      std::string& folder) {
    folder = parent_of(settings);
    return !folder.empty() && !slot_dir.empty() && same_file(parent_of(folder), slot_dir);
}

bool is_one_of(const std::string& path, const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        if (same_file(path, p)) return true;
    }
    return false;
}

// The attachments of `showvminfo_output` that hold one of `media`.
std::vector<MEDIUM_ATTACHMENT> attachments_of(const std::string& showvminfo_output,
                                              const std::vector<std::string>& media) {
    std::vector<MEDIUM_ATTACHMENT> held;
    for (const MEDIUM_ATTACHMENT& at : medium_attachments(showvminfo_output)) {
        if (is_one_of(at.medium, media)) held.push_back(at);
    }
    return held;
}

}  // namespace

int VBOX_VM::register_vm() {
    const APP_INIT_DATA& aid = init_data();
    std::string slot_dir;
    get_slot_directory(slot_dir);
    wrapper_log("Register VM. (%s, slot#%d)", vm_name_.c_str(), aid.slot);
    vm_identifier_ = vm_name_;

    std::string command =
        "registervm " + shell_quote(slot_dir + "/" + vm_name_ + "/" + vm_name_ + ".vbox") + " ";
    std::string output;
    return runner().popen(command, output, VBM_OPTIONS("register").build());
}

int VBOX_VM::is_registered() {
    std::string command = "showvminfo " + shell_quote(vm_name_) + " --machinereadable ";
    std::string output;
    int rc = runner().popen(
        command, output, VBM_OPTIONS("registration detection").query().report(false).retry(false));
    if (rc == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return ERR_NOT_FOUND;
    if (rc == 0 && showvminfo_lists_name(output, vm_name_)) {
        // The machine folder holds the settings file and lies in the slot.
        std::string slot_dir;
        get_slot_directory(slot_dir);
        std::string settings;
        std::string folder;
        const bool known = showvminfo_config_file(output, settings);
        if (known && settings_in_slot(settings, slot_dir, folder)) return 0;
        wrapper_log(
            "NOTE: VM %s is registered with VirtualBox with its folder %s%s%s, not in this slot "
            "(%s): it belongs to another task and is left alone.",
            vm_name_.c_str(), known ? "'" : "", known ? folder.c_str() : "unknown",
            known ? "'" : "", slot_dir.c_str());
        return VBOX_FOREIGN_VM;
    }
    wrapper_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc,
                command.c_str(), output.c_str());
    return rc;
}

bool VBOX_VM::is_disk_registered() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    // The registry's list opens nothing: looking a path up with showhdinfo
    // would register an image VirtualBox does not know yet, which a
    // clean-up of this or another task under the same service then races.
    // A stale entry (another image at the same path) is listed too; it has
    // to be removed before the disk can be attached.
    std::vector<std::string> disks = {slot_path(slot_dir, image_filename_)};
    if (job().enable_isocontextualization && job().enable_cache_disk) {
        disks.push_back(slot_path(slot_dir, cache_disk_filename_));
    }
    std::vector<REGISTERED_MEDIUM> found;
    return registered_at("hdds", disks, found, "hdd registration") && !found.empty();
}

int VBOX_VM::deregister_stale_media() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    const bool examine_cache_disk = job().enable_isocontextualization && job().enable_cache_disk;
    const std::string disk =
        slot_path(slot_dir, examine_cache_disk ? cache_disk_filename_ : image_filename_);

    std::string command = "showhdinfo " + shell_quote(disk) + " ";
    std::string output;
    int rc = runner().popen(command, output, VBM_OPTIONS("get HDD info").query());
    if (rc) return rc;

    const bool stale = showhdinfo_shows_stale_entry(output);
    if (stale) wrapper_log("Removing stale media registry entry. (%s)", disk.c_str());

    std::string holder;
    if (showhdinfo_holder_uuid(output, holder)) {
        // A VM whose folder is elsewhere belongs to someone else (another
        // task, the volunteer): it is never taken apart from here, and the
        // disk cannot be attached while it holds it.
        std::string folder;
        if (!vm_folder_in_slot(holder, slot_dir, folder)) {
            wrapper_log(
                "WARNING: The job's disk '%s' is attached to VM %s, whose folder '%s' is not in "
                "this slot; that VM is left as it is. Remove it in VirtualBox if it is no longer "
                "needed; the job tries again later.",
                disk.c_str(), holder.c_str(), folder.empty() ? "(unknown)" : folder.c_str());
            return VBOX_CLEANUP_REQUESTED;
        }
        // The VM holding the entry goes, the media stay; deregister_vm then
        // closes whatever registry entries still name the job's media.
        vm_identifier_ = holder;
        return deregister_vm(false);
    }
    if (examine_cache_disk) {
        if (stale) {
            std::string cmd = "closemedium disk " + shell_quote(disk) + " ";
            std::string out;
            runner().popen(cmd, out,
                           VBM_OPTIONS("remove virtual cache disk").build().report(false));
        }
        return 0;
    }
    // Only what the registry lists is closed: closing a path it does not
    // know would first open (register) that file.
    close_leftover_media(slot_dir, false);
    return 0;
}

namespace {

// A step of the removal: its failure is not reported and not retried (what
// is already gone cannot be removed again).
void remove_step(VBOX_VM& vm, const std::string& arguments, const char* item) {
    std::string command = arguments;
    std::string output;
    vm.runner().popen(command, output, VBM_OPTIONS(item).build().report(false).retry(false));
}

}  // namespace

int VBOX_VM::deregister_vm(bool delete_media) {
    const APP_INIT_DATA& aid = init_data();
    std::string slot_dir;
    get_slot_directory(slot_dir);
    const std::string vm = shell_quote(vm_identifier_);

    wrapper_log("Deregistering VM. (%s, slot#%d)", vm_identifier_.c_str(), aid.slot);
    cleanup_snapshots(true);
    remove_bandwidth_group_and_controllers();
    // "--delete" deletes every hard disk still attached to the VM, whatever
    // its controller is called; media to be kept must be detached first. If
    // that cannot be confirmed, the VM's files are left to keep the media.
    const bool delete_vm_files = delete_media || detach_job_media(slot_dir);
    wrapper_log("Removing VM from VirtualBox.");
    if (!delete_vm_files) {
        wrapper_log("NOTE: The job's media could not be detached from the VM; its files are kept.");
    }
    remove_step(*this, "unregistervm " + vm + (delete_vm_files ? " --delete " : " "), "delete VM");
    close_job_media(slot_dir, delete_media);
    close_leftover_media(slot_dir, delete_media);
    return 0;
}

void VBOX_VM::remove_bandwidth_group_and_controllers() {
    const std::string vm = shell_quote(vm_identifier_);
    if (is_version_newer(4, 2, 0)) {
        // VirtualBox refuses to remove a group that a network adapter uses.
        wrapper_log("Removing network bandwidth throttle group from VM.");
        remove_step(*this, modify_prefix() + "--nicbandwidthgroup1 none ",
                    "network throttle group (detach)");
        remove_step(*this,
                    "bandwidthctl " + vm + " remove " + shell_quote(vm_identifier_ + "_net") + " ",
                    "network throttle group (remove)");
    }
    wrapper_log("Removing storage controller(s) from VM.");
    remove_step(*this, "storagectl " + vm + " --name \"Hard Disk Controller\" --remove ",
                "deregister storage controller (fixed disk)");
    if (job().enable_floppyio) {
        remove_step(*this, "storagectl " + vm + " --name \"Floppy Controller\" --remove ",
                    "deregister storage controller (floppy disk)");
    }
}

// The job's media by their paths in the slot, deleted with delete_media.
void VBOX_VM::close_job_media(const std::string& slot_dir, bool delete_media) {
    const std::string delete_option = delete_media ? "--delete " : "";
    auto close = [&](const char* type, const std::string& file, const char* item) {
        remove_step(*this,
                    std::string("closemedium ") + type + " " +
                        shell_quote(slot_path(slot_dir, file)) + " " + delete_option,
                    item);
    };
    if (job().enable_isocontextualization) {
        wrapper_log("Removing virtual ISO 9660 disk from VirtualBox.");
        close("dvd", iso_image_filename_, "remove virtual ISO 9660 disk");
        if (job().enable_cache_disk) {
            wrapper_log("Removing virtual cache disk from VirtualBox.");
            close("disk", cache_disk_filename_, "remove virtual cache disk");
        }
    } else {
        wrapper_log("Removing virtual disk drive from VirtualBox.");
        close("disk", image_filename_, "remove virtual disk");
    }
    if (job().enable_floppyio) {
        wrapper_log("Removing virtual floppy disk from VirtualBox.");
        close("floppy", floppy_image_filename_, "remove virtual floppy disk");
    }
}

std::vector<std::string> VBOX_VM::job_media_paths(const std::string& slot_dir) const {
    std::vector<std::string> paths;
    for (const std::string* name :
         {&image_filename_, &iso_image_filename_, &cache_disk_filename_, &floppy_image_filename_}) {
        if (!name->empty()) paths.push_back(slot_path(slot_dir, *name));
    }
    return paths;
}

bool VBOX_VM::detach_job_media(const std::string& slot_dir) {
    const std::vector<std::string> media = job_media_paths(slot_dir);
    const std::string command = "showvminfo " + shell_quote(vm_identifier_) + " --machinereadable ";
    auto held_media = [&](std::vector<MEDIUM_ATTACHMENT>& held) {
        std::string cmd = command;
        std::string output;
        std::string state;
        if (runner().popen(cmd, output,
                           VBM_OPTIONS("storage attachments").query().report(false).retry(false)) !=
                0 ||
            !parse_vm_state(output, state)) {
            return false;
        }
        held = attachments_of(output, media);
        return true;
    };

    std::vector<MEDIUM_ATTACHMENT> held;
    if (!held_media(held)) return false;
    if (held.empty()) return true;
    for (const MEDIUM_ATTACHMENT& at : held) {
        wrapper_log("Detaching '%s' from storage controller '%s' of VM.", at.medium.c_str(),
                    at.controller.c_str());
        std::string cmd = "storageattach " + shell_quote(vm_identifier_) + " --storagectl " +
                          shell_quote(at.controller) + " --port " + std::to_string(at.port) +
                          " --device " + std::to_string(at.device) + " --medium none ";
        std::string output;
        runner().popen(cmd, output,
                       VBM_OPTIONS("detach job medium").build().report(false).retry(false));
    }
    return held_media(held) && held.empty();
}

void VBOX_VM::close_leftover_media(const std::string& slot_dir, bool delete_media) {
    struct MediaList {
        const char* list;
        const char* kind;
    };
    static const MediaList kLists[] = {{"hdds", "disk"}, {"dvds", "dvd"}, {"floppies", "floppy"}};
    const std::vector<std::string> media = job_media_paths(slot_dir);
    std::vector<std::string> deleted;
    if (job().enable_isocontextualization) {
        deleted.push_back(slot_path(slot_dir, iso_image_filename_));
        if (job().enable_cache_disk) deleted.push_back(slot_path(slot_dir, cache_disk_filename_));
    } else {
        deleted.push_back(slot_path(slot_dir, image_filename_));
    }
    if (job().enable_floppyio) deleted.push_back(slot_path(slot_dir, floppy_image_filename_));

    for (const MediaList& l : kLists) {
        std::string command = std::string("list ") + l.list + " ";
        std::string output;
        if (runner().popen(command, output,
                           VBM_OPTIONS("media registry").query().report(false).retry(false)) != 0) {
            continue;
        }
        for (const REGISTERED_MEDIUM& md : registered_media(output)) {
            if (!is_one_of(md.location, media)) continue;
            wrapper_log("Closing '%s' left in VirtualBox's media registry.", md.location.c_str());
            // Only what the deregistration deletes itself is deleted here.
            const bool delete_file =
                delete_media && is_one_of(md.location, deleted) && kelpa_file_exists(md.location);
            if (!close_registered(l.kind, md, delete_file)) {
                wrapper_log(
                    "WARNING: VirtualBox keeps '%s' (UUID %s) in its media registry and refuses "
                    "to close it.",
                    md.location.c_str(), md.uuid.c_str());
            }
        }
    }
}

bool VBOX_VM::registered_at(const char* list, const std::vector<std::string>& paths,
                            std::vector<REGISTERED_MEDIUM>& found, const char* item) {
    found.clear();
    std::string command = std::string("list ") + list + " ";
    std::string output;
    if (runner().popen(command, output, VBM_OPTIONS(item).query().report(false).retry(false)) !=
        0) {
        return false;
    }
    for (const REGISTERED_MEDIUM& md : registered_media(output)) {
        if (is_one_of(md.location, paths)) found.push_back(md);
    }
    return true;
}

bool VBOX_VM::close_registered(const char* kind, const REGISTERED_MEDIUM& md, bool delete_file) {
    const std::string delete_option = delete_file ? "--delete " : "";
    // VirtualBox 7 finds an entry whose UUID was set by an attach with
    // --setuuid by its location only (by its UUID it answers "not fully
    // qualified"); other entries by either.
    for (const std::string& key : {md.location, md.uuid}) {
        std::string cmd =
            std::string("closemedium ") + kind + " " + shell_quote(key) + " " + delete_option;
        std::string out;
        if (runner().popen(cmd, out, VBM_OPTIONS("remove leftover medium").build().report(false)) ==
            0) {
            return true;
        }
    }
    return false;
}

bool VBOX_VM::vm_folder_in_slot(const std::string& vm, const std::string& slot_dir,
                                std::string& folder) {
    folder.clear();
    std::string command = "showvminfo " + shell_quote(vm) + " --machinereadable ";
    std::string output;
    std::string settings;
    if (runner().popen(command, output,
                       VBM_OPTIONS("VM folder").query().report(false).retry(false)) != 0 ||
        !showvminfo_config_file(output, settings)) {
        return false;
    }
    return settings_in_slot(settings, slot_dir, folder);
}

}  // namespace vboxmanage
