// A registered machine as the stand-in keeps it in <folder>/<name>.vbox.
#ifndef TESTBED_VBOX_MACHINE_H_
#define TESTBED_VBOX_MACHINE_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace standin {

struct StorageController {
    std::string name;
    std::string bus;         // ide, sata, scsi, floppy, sas, usb, pcie, virtio
    std::string controller;  // PIIX4, IntelAHCI, I82078, ...
    int port_count = 0;
    bool host_io_cache = true;
    bool bootable = true;
};

struct Attachment {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string type;    // hdd, dvddrive, fdd
    std::string medium;  // absolute path; empty for an empty drive
    std::string uuid;    // medium UUID, empty for an empty drive
    std::string bandwidth_group;
};

struct SharedFolder {
    std::string name;
    std::string host_path;
    bool writable = true;
    bool auto_mount = false;
    bool transient = false;
};

struct NatRule {
    std::string name, proto, host_ip, guest_ip;
    int host_port = 0, guest_port = 0;
};

struct BandwidthGroup {
    std::string name, type;  // type: Disk or Network
    uint64_t max_bytes = 0;
};

struct Snapshot {
    std::string uuid, name, description, parent;
    double time_stamp = 0;
    bool online = false;   // taken while the VM was running or saved
    std::string position;  // guest position (see guest.h) when online
};

struct Machine {
    std::string settings_file;  // absolute path of the .vbox file
    std::string uuid, name, os_type, description, groups = "/";
    int memory_mb = 128, cpus = 1, vram_mb = 8, cpu_cap = 100;
    bool acpi = true, ioapic = true, hwvirtex = true, usb = false;
    std::string boot[4] = {"floppy", "dvd", "disk", "none"};
    std::string nic1 = "nat", bridge_adapter1, nic_type1 = "82540EM", mac1;
    bool cable1 = true, nat_dns_proxy1 = false;
    int nic_speed1 = 0;
    std::string nic_bandwidth_group1;  // empty: none
    std::string uart[2] = {"off", "off"}, lpt[2] = {"off", "off"};
    std::string audio = "none", clipboard = "disabled", drag_and_drop = "disabled";
    bool audio_enabled = true;  // --audio-enabled; off shows as audio "none"
    bool vrde = false;
    std::string vrde_ext_pack, vrde_auth_library, vrde_auth_type = "null";
    std::map<std::string, std::string> vrde_properties;
    std::vector<StorageController> controllers;
    std::vector<Attachment> attachments;
    std::vector<SharedFolder> shared_folders;
    std::vector<NatRule> nat_rules;
    std::vector<BandwidthGroup> bandwidth_groups;
    std::vector<Snapshot> snapshots;  // in creation order
    std::string current_snapshot;     // uuid, empty when none

    // Machine state and the VM process that owns it while a session exists.
    std::string state = "poweroff";
    double state_change = 0;
    std::string state_file;  // saved state, absolute path
    pid_t vm_pid = 0;
    uint64_t vm_pid_start = 0;
    double vm_started = 0;                      // wall time the VM process started (log time base)
    double stat_base_tx = 0, stat_base_rx = 0;  // debugvm statistics --reset

    std::string folder() const;  // directory of the settings file
    std::string log_folder() const { return folder() + "/Logs"; }
    std::string snapshot_folder() const { return folder() + "/Snapshots"; }
    std::string run_file() const { return folder() + "/.standin-run"; }
    std::string vm_log() const { return log_folder() + "/VBox.log"; }

    StorageController* find_controller(const std::string& n);
    Snapshot* find_snapshot(const std::string& name_or_uuid);
    const Snapshot* current() const;
    void set_state(const std::string& s);
};

bool is_session_state(const std::string& state);  // a VM process holds the machine
std::string format_machine(const Machine& m);
bool parse_machine(const std::string& text, Machine* m);
bool load_machine(const std::string& settings_file, Machine* m);
bool save_machine(const Machine& m);

}  // namespace standin

#endif  // TESTBED_VBOX_MACHINE_H_
