// create_vm: builds, configures and registers the job's VM in the slot
// directory, one VBoxManage command per step; a failing step ends it.
#include <cstring>
#include <string>

#include "floppyio/floppyio.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/network.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_codes.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

namespace {

// A reporting step is retried and its failure logged; a silent one is run
// once and its failure only traced.
enum class Step { kReporting, kSilent };
constexpr Step kReporting = Step::kReporting;
constexpr Step kSilent = Step::kSilent;

// Just these two spellings match; "Sata" would count as another type and get no port count option.
bool is_sata(const std::string& type) {
    return type == "sata" || type == "SATA";
}

bool gets_host_io_cache_option(const std::string& type) {
    return type == "sata" || type == "SATA" || type == "scsi" || type == "SCSI" || type == "sas" ||
           type == "SAS";
}

// The first part that differs decides: 7.3.1 is newer than 7.2.16 because 3 > 2, and the release
// numbers are not looked at.
bool client_newer_than(const APP_INIT_DATA& aid, int major, int minor, int release) {
    if (aid.major_version != major) return aid.major_version > major;
    if (aid.minor_version != minor) return aid.minor_version > minor;
    return aid.release > release;
}

}  // namespace

// Runs one step; a step whose failure is ignored still reports through the
// runner when it is a reporting one.
static int run_step(VBOX_VM& vm, const std::string& arguments, const char* item, Step step) {
    std::string command = arguments;
    std::string output;
    VBM_OPTIONS options(item);
    options.build();
    if (step == Step::kSilent) options.report(false).retry(false);
    return vm.runner().popen(command, output, options);
}

// A bridged VM needs a host interface; without one it could never reach
// the network, so it is not built and the job waits for a better time.
int VBOX_VM::find_bridged_interface(std::string& interface_name) {
    if (!job().network_bridged_mode) return 0;
    get_default_bridged_interface(interface_name);
    if (interface_name.empty()) {
        wrapper_log("WARNING: VirtualBox lists no host network interface to bridge the VM to.");
        return VBOX_NO_BRIDGED_INTERFACE;
    }
    return 0;
}

int VBOX_VM::create_vm() {
    const APP_INIT_DATA& aid = init_data();
    std::string slot_dir;
    get_slot_directory(slot_dir);

    wrapper_log("Create VM. (%s, slot#%d)", vm_name_.c_str(), aid.slot);
    vm_identifier_ = vm_name_;

    if (disk_controller_replaced()) {
        wrapper_log("Updating drive controller type and model for desired configuration.");
    }

    std::string bridged_interface;
    int rc = find_bridged_interface(bridged_interface);
    if (rc) return rc;

    rc = run_step(*this,
                  "createvm --name " + shell_quote(vm_identifier_) + " --basefolder " +
                      shell_quote(slot_dir) + " --ostype " + shell_quote(job().os_name) +
                      " --register",
                  "create", kReporting);
    if (rc) return rc;

    run_step(*this, modify_prefix() + "--description " + shell_quote(vm_description_) + " ",
             "modifydescription", kSilent);

    rc = configure_hardware();
    if (rc) return rc;
    rc = configure_network(bridged_interface);
    if (rc) return rc;

    disable_unused_devices();

    rc = decide_acceleration();
    if (rc) return rc;
    rc = add_storage();
    if (rc) return rc;
    if (job().enable_floppyio) {
        rc = attach_floppy(slot_dir);
        if (rc) return rc;
    }
    rc = add_bandwidth_group();
    if (rc) return rc;

    if (job().enable_network) {
        rc = add_port_forwards();
        if (rc) return rc;
    }
    if (job().enable_remotedesktop) {
        rc = enable_remote_desktop();
        if (rc) return rc;
    }
    return add_shared_folders(slot_dir);
}

// The devices a job's VM never uses; a failure is no reason to stop.
void VBOX_VM::disable_unused_devices() {
    wrapper_log("Disabling USB Support for VM.");
    run_step(*this, modify_prefix() + "--usb off ", "modifyusb", kSilent);
    wrapper_log("Disabling COM Port Support for VM.");
    run_step(*this, modify_prefix() + "--uart1 off --uart2 off ", "modifycom", kSilent);
    wrapper_log("Disabling LPT Port Support for VM.");
    run_step(*this, modify_prefix() + "--lpt1 off --lpt2 off ", "modifylpt", kSilent);
    wrapper_log("Disabling Audio Support for VM.");
    // VirtualBox 7.0 renamed the option and warns about the old name.
    run_step(*this,
             modify_prefix() + (audio_option_renamed() ? "--audio-enabled off " : "--audio none "),
             "modifyaudio", kSilent);
    wrapper_log("Disabling Clipboard Support for VM.");
    run_step(*this, modify_prefix() + "--clipboard disabled ", "modifyclipboard", kSilent);
    wrapper_log("Disabling Drag and Drop Support for VM.");
    run_step(*this, modify_prefix() + "--draganddrop disabled ", "modifydragdrop", kSilent);
}

// The group the network bandwidth limit is set on (VirtualBox 4.2 and
// later).
int VBOX_VM::add_bandwidth_group() {
    if (is_version_newer(4, 2, 0)) {
        wrapper_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        int rc =
            run_step(*this,
                     "bandwidthctl " + shell_quote(vm_identifier_) + " add " +
                         shell_quote(vm_identifier_ + "_net") + " --type network --limit 1024G ",
                     "network throttle group (add)", kReporting);
        if (rc) return rc;
        // A group limits nothing until the network adapter is put in it.
        rc = run_step(
            *this,
            modify_prefix() + "--nicbandwidthgroup1 " + shell_quote(vm_identifier_ + "_net") + " ",
            "network throttle group (attach)", kReporting);
        if (rc) return rc;
    }
    return 0;
}

bool VBOX_VM::audio_option_renamed() {
    int major = 0, minor = 0, release = 0;
    return vboxmanage::scan_version(install_.version.c_str(), major, minor, release) && major >= 7;
}

// Steps 3 to 6: memory, CPUs, chipset, boot order.
int VBOX_VM::configure_hardware() {
    int memory = truncate_to_int(memory_size_mb());
    wrapper_log("Setting Memory Size for VM. (%dMB)", memory);
    int rc = run_step(*this, modify_prefix() + "--memory " + std::to_string(memory) + " ",
                      "modifymem", kReporting);
    if (rc) return rc;

    wrapper_log("Setting CPU Count for VM. (%s)", vm_cpu_count_.c_str());
    rc = run_step(*this, modify_prefix() + "--cpus " + shell_escape(vm_cpu_count_) + " ",
                  "modifycpu", kReporting);
    if (rc) return rc;

    wrapper_log("Setting Chipset Options for VM.");
    rc = run_step(*this, modify_prefix() + "--acpi on --ioapic on ", "modifychipset", kReporting);
    if (rc) return rc;

    wrapper_log("Setting Boot Options for VM.");
    return run_step(*this, modify_prefix() + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ",
                    "modifyboot", kReporting);
}

// Steps 7 and 8: NAT or bridged adapter, cable state.
int VBOX_VM::configure_network(const std::string& interface_name) {
    int rc;
    if (job().network_bridged_mode) {
        wrapper_log("Setting Network Configuration for Bridged Mode.");
        rc = run_step(*this, modify_prefix() + "--nic1 bridged --cableconnected1 off ",
                      "set bridged mode", kReporting);
        if (rc) return rc;

        wrapper_log("Setting Bridged Interface. (%s)", interface_name.c_str());
        rc = run_step(*this,
                      modify_prefix() + "--bridgeadapter1 " + shell_quote(interface_name) + " ",
                      "set bridged interface", kReporting);
        if (rc) return rc;
    } else {
        wrapper_log("Setting Network Configuration for NAT.");
        rc =
            run_step(*this, modify_prefix() + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                     "set nat mode", kReporting);
        if (rc) return rc;
    }

    if (job().enable_network) {
        wrapper_log("Enabling VM Network Access.");
        return run_step(*this, modify_prefix() + "--cableconnected1 on ", "enable network",
                        kReporting);
    }
    wrapper_log("Disabling VM Network Access.");
    return run_step(*this, modify_prefix() + "--cableconnected1 off ", "disable network",
                    kReporting);
}

// The hardware-acceleration decision and step 15.
int VBOX_VM::decide_acceleration() {
    const APP_INIT_DATA& aid = init_data();
    const char* features = aid.host_info.p_features;
    bool disable_acceleration = false;

    if (!strstr(features, "vmx") && !strstr(features, "svm")) {
        wrapper_log(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.");
        disable_acceleration = true;
    }
    if (strstr(features, "hypervisor")) {
        wrapper_log(
            "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
        disable_acceleration = true;
    }
    if (client_newer_than(aid, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            wrapper_log(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox "
                "hardware acceleration support.");
            disable_acceleration = true;
        }
    } else if (vm_cpu_count_ == "1") {
        wrapper_log(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
            "support.");
        wrapper_log(
            "NOTE: Upgrading to KELPA 7.2.16 or better may re-enable hardware acceleration.");
        disable_acceleration = true;
    }

    if (!disable_acceleration) return 0;
    if (job().os_name.find("_64") != std::string::npos) {
        wrapper_log(
            "ERROR: Invalid configuration.  VM type requires acceleration but the current "
            "configuration cannot support it.");
        return ERR_INVALID_PARAM;
    }
    wrapper_log("Disabling hardware acceleration support for virtualization.");
    return run_step(*this, modify_prefix() + "--hwvirtex off ", "VT-x/AMD-V support", kReporting);
}

// Steps 16 to 22: the disk controller and the disk, ISO, cache disk and Guest
// Additions attachments.
int VBOX_VM::add_storage() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    int rc = add_storage_controllers();
    if (rc) return rc;
    return job().enable_isocontextualization ? attach_iso_media(slot_dir)
                                             : attach_disk_image(slot_dir);
}

// ISO contextualisation boots from the ISO image on a SATA controller: a
// job's PIIX4 (IDE) controller is replaced by an IntelAHCI one.
bool VBOX_VM::disk_controller_replaced() const {
    return job().enable_isocontextualization && job().vm_disk_controller_model == "PIIX4";
}

// The disk controller, and the floppy controller of the floppy channel.
int VBOX_VM::add_storage_controllers() {
    const std::string vm = shell_quote(vm_identifier_);
    const bool replaced = disk_controller_replaced();
    const std::string type = replaced ? "sata" : job().vm_disk_controller_type;
    const std::string model = replaced ? "IntelAHCI" : job().vm_disk_controller_model;

    std::string cache_option = gets_host_io_cache_option(type) ? "--hostiocache off " : "";
    std::string port_count_option;
    if (is_sata(type)) {
        port_count_option = is_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
    }
    wrapper_log("Adding storage controller(s) to VM.");
    int rc = run_step(*this,
                      "storagectl " + vm + " --name \"Hard Disk Controller\" --add " +
                          shell_quote(type) + " --controller " + shell_quote(model) + " " +
                          cache_option + port_count_option,
                      "add storage controller (fixed disk)", kReporting);
    if (rc) return rc;

    if (job().enable_floppyio) {
        rc = run_step(*this, "storagectl " + vm + " --name \"Floppy Controller\" --add floppy ",
                      "add storage controller (floppy)", kReporting);
        if (rc) return rc;
    }
    return 0;
}

std::string VBOX_VM::disk_attach_prefix() const {
    return "storageattach " + shell_quote(vm_identifier_) +
           " --storagectl \"Hard Disk Controller\" ";
}

// ISO contextualisation: the ISO image, the Guest Additions and the cache
// disk.
int VBOX_VM::attach_iso_media(const std::string& slot_dir) {
    const std::string attach = disk_attach_prefix();
    const bool has_additions = !install_.guest_additions.empty();
    const std::string additions = shell_quote(install_.guest_additions);
    wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename_.c_str());
    int rc = run_step(*this,
                      attach + "--port 0 --device 0 --type dvddrive --medium " +
                          shell_quote(slot_path(slot_dir, iso_image_filename_)) + " ",
                      "storage attach (ISO 9660 image)", kReporting);
    if (rc) return rc;
    if (has_additions) {
        wrapper_log("Adding VirtualBox Guest Additions to VM.");
        rc = run_step(*this,
                      attach + "--port 2 --device 0 --type dvddrive --medium " + additions + " ",
                      "storage attach (guest additions image)", kReporting);
        if (rc) return rc;
    }
    if (job().enable_cache_disk) {
        wrapper_log("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename_.c_str());
        const std::string cache_disk = slot_path(slot_dir, cache_disk_filename_);
        rc = run_step(*this,
                      attach + "--port 1 --device 0 --type hdd " + new_uuid_option(cache_disk) +
                          "--medium " + shell_quote(cache_disk) + " ",
                      "storage attach (cached disk)", kReporting);
        if (rc) return rc;
    }
    return 0;
}

// The disk image and the Guest Additions.
int VBOX_VM::attach_disk_image(const std::string& slot_dir) {
    const std::string attach = disk_attach_prefix();
    const bool has_additions = !install_.guest_additions.empty();
    const std::string additions = shell_quote(install_.guest_additions);
    wrapper_log("Adding virtual disk drive to VM. (%s)", image_filename_.c_str());
    const std::string disk = slot_path(slot_dir, image_filename_);
    int rc = run_step(*this,
                      attach + "--port 0 --device 0 --type hdd " + new_uuid_option(disk) +
                          "--medium " + shell_quote(disk) + " ",
                      "storage attach (fixed disk)", kReporting);
    if (rc) return rc;
    if (has_additions) {
        wrapper_log("Adding VirtualBox Guest Additions to VM.");
        rc = run_step(*this,
                      attach + "--port 1 --device 0 --type dvddrive --medium " + additions + " ",
                      "storage attach (guest additions image)", kReporting);
        if (rc) return rc;
    }
    return 0;
}

// Copies of one image in several slots carry one UUID, which VirtualBox
// registers only once: each slot's disk gets a new UUID before it is opened.
// It is written into the file's header by "internalcommands sethduuid"
// rather than by the attach (--setuuid): VirtualBox 7 keeps a disk given a
// new UUID by the attach in its registry in a state that it can no longer
// find by that UUID, and after a second such attach of one path under one
// service, or another task's look-up racing it, keeps an inaccessible entry
// after the disk is closed and deleted. A disk VirtualBox has registered at
// that path already is attached as it is; --setuuid stays the fallback when
// the header cannot be changed.
std::string VBOX_VM::new_uuid_option(const std::string& path) {
    std::vector<REGISTERED_MEDIUM> found;
    const bool listed = registered_at("hdds", {path}, found, "media registry");
    if (listed && !found.empty()) return "";
    // The header of a disk the registry may hold is never changed behind
    // VirtualBox's back.
    if (listed) {
        std::string command = "internalcommands sethduuid " + shell_quote(path) + " ";
        std::string output;
        if (runner().popen(command, output,
                           VBM_OPTIONS("new disk UUID").build().report(false).retry(false)) == 0) {
            return "";
        }
    }
    wrapper_log(
        "NOTE: '%s' could not be given a new UUID; VirtualBox gives it one as it attaches it.",
        path.c_str());
    return "--setuuid \"\" ";
}

// Step 23: the floppy channel's image is created here, then attached.
int VBOX_VM::attach_floppy(const std::string& slot_dir) {
    if (!plan_only_) floppy_.reset(new FloppyIO::FloppyIO(floppy_image_filename_, 0));
    if (!plan_only_ && !floppy_->ready()) {
        wrapper_log("Creating virtual floppy image failed.");
        wrapper_log("Error Code '%d' Error Message '%s'", floppy_->error_code,
                    floppy_->error_text.c_str());
        return ERR_FWRITE;
    }
    wrapper_log("Adding virtual floppy disk drive to VM.");
    return run_step(*this,
                    "storageattach " + shell_quote(vm_identifier_) +
                        " --storagectl \"Floppy Controller\" --port 0 --device 0 --medium " +
                        shell_quote(slot_path(slot_dir, floppy_image_filename_)) + " ",
                    "storage attach (floppy disk)", kReporting);
}

// Step 25: the web application's forward (with a free host port when none
// is given) and every forward of the job.
int VBOX_VM::add_port_forwards() {
    // The job's forwards, then the web application's.
    std::vector<VBOX_PORT_FORWARD> forwards = job().port_forwards;
    if (job().pf_guest_port) {
        VBOX_PORT_FORWARD forward;
        forward.clear();
        forward.guest_port = job().pf_guest_port;
        forward.host_port = web_application_port();
        forward.is_remote = false;
        forward.nports = 0;
        if (!forward.host_port) {
            int port = 0;
            int rc = kelpa_get_port(false, port);
            if (rc) return rc;
            forward.host_port = port;
            web_application_port_ = port;
        }
        forwards.push_back(forward);
    }

    for (const VBOX_PORT_FORWARD& forward : forwards) {
        wrapper_log("forwarding host port %d to guest port %d", forward.host_port,
                    forward.guest_port);
        char rule[256];
        snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", forward.is_remote ? "" : "127.0.0.1",
                 forward.host_port, forward.guest_port);
        int rc = run_step(*this, modify_prefix() + "--natpf1 " + shell_quote(rule) + " ",
                          "add updated port forwarding rule", kReporting);
        if (rc) return rc;
    }
    return 0;
}

// Step 26. The listening address is set with --vrdeaddress, the one spelling
// that every VirtualBox release from 4.0 to 7.x accepts.
int VBOX_VM::enable_remote_desktop() {
    wrapper_log("Enabling remote desktop for VM.");
    if (!is_extpack_installed()) {
        wrapper_log("Required extension pack not installed, remote desktop not enabled.");
        return 0;
    }
    int port = 0;
    int rc = kelpa_get_port(false, port);
    if (rc) return rc;
    remote_desktop_port_ = port;
    return run_step(*this,
                    modify_prefix() +
                        "--vrde on --vrdeextpack default --vrdeauthlibrary default "
                        "--vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport " +
                        std::to_string(port) + " ",
                    "remote desktop", kReporting);
}

// Steps 27 and 28.
int VBOX_VM::add_shared_folders(const std::string& slot_dir) {
    const std::string vm = shell_quote(vm_identifier_);
    if (job().enable_shared_directory) {
        wrapper_log("Enabling shared directory for VM.");
        int rc = run_step(*this,
                          "sharedfolder add " + vm + " --name \"shared\" --hostpath " +
                              shell_quote(slot_dir + "/shared"),
                          "enable shared dir", kReporting);
        if (rc) return rc;
    }
    if (job().enable_scratch_directory) {
        // Without a project directory there is no scratch directory to share.
        if (install_.scratch_directory.empty()) {
            wrapper_log(
                "WARNING: No project directory is known; the scratch directory is not shared.");
            return 0;
        }
        // VirtualBox refuses to share a host path that does not exist.
        if (!plan_only_ && !kelpa_file_exists(install_.scratch_directory)) {
            int retval = kelpa_mkdir(install_.scratch_directory.c_str());
            if (retval) {
                wrapper_log("ERROR: couldn't create scratch directory: %s.",
                            kelpa_error_string(retval).c_str());
            }
        }
        wrapper_log("Enabling scratch shared directory for VM.");
        return run_step(*this,
                        "sharedfolder add " + vm + " --name \"scratch\" --hostpath " +
                            shell_quote(install_.scratch_directory),
                        "enable scratch shared dir", kReporting);
    }
    return 0;
}

}  // namespace vboxmanage
