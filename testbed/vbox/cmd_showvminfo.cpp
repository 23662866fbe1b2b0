// showvminfo <vm> [--machinereadable]
#include <functional>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

namespace {

// Prints a machine's settings, either as key=value lines for scripts or as a padded listing for
// people. The command finds the machine under the home lock, and one formatter builds the whole
// text from that single copy before it is output. The script form quotes its strings through a
// shared helper and leaves storage slots and the snapshot tree to functions that append to the
// same string, so their place in the output follows the order of calls. A registered machine whose
// settings cannot be loaded gets a short text instead, and nothing here changes the machine.
std::string quote(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        // Escapes quotes and backslashes so that a reader can find the closing quote: a"b becomes
        // "a\"b". Line breaks pass through as they are, so a description of several lines spans
        // several output lines.
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

// The quotes are part of the result. Passing it through quote as well would escape them.
std::string onoff(bool b) {
    return b ? "\"on\"" : "\"off\"";
}

// States without an entry are returned unchanged, so a one-word state needs no line here. The
// script form prints the raw state instead.
std::string human_state(const std::string& s) {
    if (s == "poweroff") return "powered off";
    if (s == "gurumeditation") return "guru meditation";
    if (s == "livesnapshotting") return "live snapshotting";
    if (s == "deletingsnapshotlive") return "deleting snapshot live";
    if (s == "deletingsnapshotlivepaused") return "deleting snapshot live paused";
    return s;
}

void snapshot_node(const Machine& m, const Snapshot& s, const std::string& sfx, std::string* o) {
    *o += "SnapshotName" + sfx + "=" + quote(s.name) + "\n";
    *o += "SnapshotUUID" + sfx + "=" + quote(s.uuid) + "\n";
    if (!s.description.empty())
        *o += "SnapshotDescription" + sfx + "=" + quote(s.description) + "\n";
    // Counts the children of this snapshot from 1, and each level adds its number to the suffix.
    // The root has none, its first child is "-1", and that child's second child is "-1-2". A
    // child's whole subtree is printed before its next sibling.
    int n = 0;
    for (const auto& c : m.snapshots) {
        if (c.parent == s.uuid) snapshot_node(m, c, sfx + "-" + std::to_string(++n), o);
    }
}

// Starts at the snapshots without a parent; the recursion reaches the others.
void snapshot_lines(const Machine& m, std::string* o) {
    for (const auto& s : m.snapshots) {
        if (s.parent.empty()) snapshot_node(m, s, "", o);
    }
}

void storage_lines(const Machine& m, std::string* o) {
    int i = 0;
    // Controllers are numbered from 0 in stored order, and the i++ here is the only step, so the
    // lines of one controller share a number.
    for (const auto& c : m.controllers) {
        std::string n = std::to_string(i++);
        *o += "storagecontrollername" + n + "=" + quote(c.name) + "\n";
        *o += "storagecontrollertype" + n + "=" + quote(c.controller) + "\n";
        *o += "storagecontrollerinstance" + n + "=\"0\"\n";
        *o += "storagecontrollermaxportcount" + n + "=\"" + std::to_string(c.port_count) + "\"\n";
        *o += "storagecontrollerportcount" + n + "=\"" + std::to_string(c.port_count) + "\"\n";
        *o += "storagecontrollerbootable" + n + "=" + onoff(c.bootable) + "\n";
        *o += "storagecontrollerhostiocache" + n + "=" + onoff(c.host_io_cache) + "\n";
    }
    for (const auto& c : m.controllers) {
        // IDE and floppy ports hold two devices, other buses one. A two-port IDE controller thus
        // has four slots, 0-0 to 1-1.
        int devices = c.bus == "ide" || c.bus == "floppy" ? 2 : 1;
        // The second limit caps the listing at ports 0 to 29, whatever port count the controller
        // has.
        for (int p = 0; p < c.port_count && p < 30; p++) {
            for (int d = 0; d < devices; d++) {
                const Attachment* at = nullptr;
                for (const auto& x : m.attachments) {
                    // Compares with the controller's name, not its index. There is no break, so
                    // the last match would win if two attachments named the same slot.
                    if (x.controller == c.name && x.port == p && x.device == d) at = &x;
                }
                std::string key = c.name + "-" + std::to_string(p) + "-" + std::to_string(d);
                if (!at) {
                    // Empty slots are listed in full for IDE and floppy but just for ports 0 to 3
                    // elsewhere. A 30-port SATA controller with one disk on port 10 prints four
                    // "none" lines and then the disk.
                    if (c.bus == "ide" || c.bus == "floppy" || p < 4) {
                        *o += quote(key) + "=\"none\"\n";
                    }
                    continue;
                }
                *o +=
                    quote(key) + "=" + quote(at->medium.empty() ? "emptydrive" : at->medium) + "\n";
                // Its key puts a marker between the controller name and the slot, as in
                // "SATA-ImageUUID-0-0". A medium without a stored UUID gets no such line.
                if (!at->uuid.empty()) {
                    *o += quote(c.name + "-ImageUUID-" + std::to_string(p) + "-" +
                                std::to_string(d)) +
                          "=" + quote(at->uuid) + "\n";
                }
            }
        }
    }
}

// A missing key and an empty value both give an empty string. It uses find because operator[] does
// not work on a const map.
std::string vrde_property(const Machine& m, const std::string& k) {
    auto it = m.vrde_properties.find(k);
    return it == m.vrde_properties.end() ? "" : it->second;
}

// Lines with a fixed value stand for settings that are not kept in the machine. Some, such as hpet
// and chipset, can be given to modifyvm but are not stored, so they read the same afterwards.
std::string machine_readable(const Machine& m) {
    std::string o;
    o += "name=" + quote(m.name) + "\n";
    o += "groups=" + quote(m.groups) + "\n";
    o += "ostype=" + quote(os_type_description(m.os_type)) + "\n";
    o += "UUID=" + quote(m.uuid) + "\n";
    o += "CfgFile=" + quote(m.settings_file) + "\n";
    o += "SnapFldr=" + quote(m.snapshot_folder()) + "\n";
    o += "LogFldr=" + quote(m.log_folder()) + "\n";
    o += "hardwareuuid=" + quote(m.uuid) + "\n";
    o += "memory=" + std::to_string(m.memory_mb) + "\n";
    o += "pagefusion=\"off\"\n";
    o += "vram=" + std::to_string(m.vram_mb) + "\n";
    o += "cpuexecutioncap=" + std::to_string(m.cpu_cap) + "\n";
    o += "hpet=\"off\"\nchipset=\"piix3\"\nfirmware=\"BIOS\"\n";
    o += "cpus=" + std::to_string(m.cpus) + "\n";
    o += "pae=\"on\"\nlongmode=\"on\"\n";
    o += "hwvirtex=" + onoff(m.hwvirtex) + "\n";
    o += "nestedpaging=\"on\"\nlargepages=\"off\"\nvtxvpid=\"on\"\nvtxux=\"on\"\n";
    o += "bootmenu=\"messageandmenu\"\n";
    // Keys count from 1 while the array counts from 0: m.boot[2] is printed as boot3.
    for (int i = 0; i < 4; i++) o += "boot" + std::to_string(i + 1) + "=" + quote(m.boot[i]) + "\n";
    o += "acpi=" + onoff(m.acpi) + "\n";
    o += "ioapic=" + onoff(m.ioapic) + "\n";
    o += "biosapic=\"apic\"\nrtcuseutc=\"off\"\n";
    o += "VMState=" + quote(m.state) + "\n";
    // Keeps at most the first 29 characters of the time text; substr accepts a shorter text and
    // returns it whole.
    o += "VMStateChangeTime=" + quote(iso_time(m.state_change).substr(0, 29)) + "\n";
    if (!m.state_file.empty()) o += "VMStateFile=" + quote(m.state_file) + "\n";
    o += "monitorcount=1\naccelerate3d=\"off\"\naccelerate2dvideo=\"off\"\n";
    o += "teleporterenabled=\"off\"\n";
    storage_lines(m, &o);
    if (m.nic1 == "nat") o += "natnet1=\"nat\"\n";
    o += "macaddress1=" + quote(m.mac1) + "\n";
    o += "cableconnected1=" + onoff(m.cable1) + "\n";
    o += "nic1=" + quote(m.nic1) + "\n";
    if (m.nic1 == "bridged") o += "bridgeadapter1=" + quote(m.bridge_adapter1) + "\n";
    o += "nictype1=" + quote(m.nic_type1) + "\n";
    o += "nicspeed1=\"" + std::to_string(m.nic_speed1) + "\"\n";
    // NAT details depend on the current attachment. Rules stay stored when the adapter is switched
    // to another type and show up again when it returns to "nat".
    if (m.nic1 == "nat") {
        o += "mtu=\"0\"\nsockSnd=\"64\"\nsockRcv=\"64\"\ntcpWndSnd=\"64\"\ntcpWndRcv=\"64\"\n";
        int i = 0;
        // Puts the fields back in the order that modifyvm reads, so the first rule may appear as
        // Forwarding(0)="ssh,tcp,,2222,,22". The index is a position and can change when an
        // earlier rule is deleted.
        for (const auto& r : m.nat_rules) {
            o +=
                "Forwarding(" + std::to_string(i++) + ")=" +
                quote(r.name + "," + r.proto + "," + r.host_ip + "," + std::to_string(r.host_port) +
                      "," + r.guest_ip + "," + std::to_string(r.guest_port)) +
                "\n";
        }
        o += "natdnsproxy1=" + onoff(m.nat_dns_proxy1) + "\n";
    }
    // The machine holds settings for its first adapter alone, so the other seven are printed as
    // unused.
    for (int n = 2; n <= 8; n++) o += "nic" + std::to_string(n) + "=\"none\"\n";
    o += "hidpointing=\"ps2mouse\"\nhidkeyboard=\"ps2kbd\"\n";
    o += "uart1=" + quote(m.uart[0]) + "\nuart2=" + quote(m.uart[1]) + "\n";
    o += "lpt1=" + quote(m.lpt[0]) + "\nlpt2=" + quote(m.lpt[1]) + "\n";
    // A chosen driver is hidden while audio is disabled, so "none" does not prove that no driver
    // is stored.
    o += "audio=" + quote(m.audio_enabled ? m.audio : "none") + "\n";
    o += "audio_out=\"off\"\naudio_in=\"off\"\n";
    o += "clipboard=" + quote(m.clipboard) + "\n";
    o += "draganddrop=" + quote(m.drag_and_drop) + "\n";
    o += "vrde=" + onoff(m.vrde) + "\n";
    if (m.vrde) {
        // Unquoted, with -1 standing for an unset port. The quoted vrdeports line below shows the
        // stored text as it is, even when empty.
        o += "vrdeport=" +
             (vrde_property(m, "TCP/Ports").empty() ? std::string("-1")
                                                    : vrde_property(m, "TCP/Ports")) +
             "\n";
        o += "vrdeports=" + quote(vrde_property(m, "TCP/Ports")) + "\n";
        o += "vrdeaddress=" + quote(vrde_property(m, "TCP/Address")) + "\n";
        o += "vrdeauthtype=" + quote(m.vrde_auth_type) + "\n";
        o += "vrdemulticon=\"off\"\nvrdereusecon=\"off\"\nvrdevideochannel=\"off\"\n";
        o += "vrdeauthlibrary=" + quote(m.vrde_auth_library) + "\n";
        o += "vrdeextpack=" + quote(m.vrde_ext_pack) + "\n";
        // The properties are held in a map, so they come out sorted by key and not in the order
        // they were set.
        for (const auto& p : m.vrde_properties) {
            o += "vrdeproperty[" + p.first + "]=" + quote(p.second) + "\n";
        }
    }
    o += "usb=" + onoff(m.usb) + "\nehci=\"off\"\nxhci=\"off\"\n";
    int sf = 0;
    // One counter runs across both kinds of mapping. A permanent folder followed by a transient
    // one gives MachineMapping1 and TransientMapping2, not two lines ending in 1.
    for (const auto& f : m.shared_folders) {
        std::string kind = f.transient ? "TransientMapping" : "MachineMapping";
        sf++;
        o += "SharedFolderName" + kind + std::to_string(sf) + "=" + quote(f.name) + "\n";
        o += "SharedFolderPath" + kind + std::to_string(sf) + "=" + quote(f.host_path) + "\n";
    }
    int bg = 0;
    for (const auto& g : m.bandwidth_groups) {
        // The quotes surround just the name; type and limit follow bare, as in
        // BandwidthGroup0="g",t,1000. Numbering starts at 0, unlike that of the shared folders.
        o += "BandwidthGroup" + std::to_string(bg++) + "=" + quote(g.name) + "," + g.type + "," +
             std::to_string(g.max_bytes) + "\n";
    }
    o += "videocap=\"off\"\n";
    o += "description=" + quote(m.description) + "\n";
    // The snapshot tree is printed when there is a current snapshot; current gives null otherwise,
    // and the whole block is left out.
    if (const Snapshot* cur = m.current()) {
        snapshot_lines(m, &o);
        o += "CurrentSnapshotName=" + quote(cur->name) + "\n";
        o += "CurrentSnapshotUUID=" + quote(cur->uuid) + "\n";
        o += "CurrentSnapshotNode=\"SnapshotName\"\n";
    }
    return o;
}

// Fills a label with spaces to 29 columns so that the values line up. A label of 29 characters or
// more is returned unchanged, with no space before its value.
std::string pad(const std::string& label) {
    std::string s = label;
    while (s.size() < 29) s += ' ';
    return s;
}

std::string human(const Machine& m) {
    std::string o;
    o += pad("Name:") + m.name + "\n";
    o += pad("Groups:") + m.groups + "\n";
    o += pad("Guest OS:") + os_type_description(m.os_type) + "\n";
    o += pad("UUID:") + m.uuid + "\n";
    o += pad("Config file:") + m.settings_file + "\n";
    o += pad("Snapshot folder:") + m.snapshot_folder() + "\n";
    o += pad("Log folder:") + m.log_folder() + "\n";
    o += pad("Memory size:") + std::to_string(m.memory_mb) + "MB\n";
    o += pad("Number of CPUs:") + std::to_string(m.cpus) + "\n";
    o += pad("CPU exec cap:") + std::to_string(m.cpu_cap) + "%\n";
    o += pad("Hardware Virtualization:") + (m.hwvirtex ? "enabled" : "disabled") + "\n";
    for (int i = 0; i < 4; i++) {
        // Three devices get a display name and the rest, "floppy" and "net", appear as stored.
        o += pad("Boot Device " + std::to_string(i + 1) + ":") +
             (m.boot[i] == "disk"   ? "HardDisk"
              : m.boot[i] == "dvd"  ? "DVD"
              : m.boot[i] == "none" ? "Not Assigned"
                                    : m.boot[i]) +
             "\n";
    }
    o += pad("ACPI:") + (m.acpi ? "enabled" : "disabled") + "\n";
    o += pad("IOAPIC:") + (m.ioapic ? "enabled" : "disabled") + "\n";
    o += pad("State:") + human_state(m.state) + " (since " +
         iso_time(m.state_change).substr(0, 29) + ")\n";
    o += pad("Storage Controllers:") + "\n";
    for (const auto& c : m.controllers) {
        o += "#" + c.name + ": " + bus_display(c.bus) + ", " + c.controller + ", ports " +
             std::to_string(c.port_count) + "\n";
    }
    // Lists attachments in stored order and leaves out unused slots, whereas the script form walks
    // the slots themselves.
    for (const auto& at : m.attachments) {
        o += at.controller + " (" + std::to_string(at.port) + ", " + std::to_string(at.device) +
             "): " + (at.medium.empty() ? "Empty" : at.medium + " (UUID: " + at.uuid + ")") + "\n";
    }
    // Built as one expression: a disabled adapter hides its MAC and the rest, and attachment types
    // other than NAT and bridged show their stored name. The bandwidth group is shown in this
    // listing but not in the script form.
    std::string nic =
        m.nic1 == "none"
            ? "disabled"
            : "MAC: " + m.mac1 + ", Attachment: " +
                  (m.nic1 == "nat"       ? "NAT"
                   : m.nic1 == "bridged" ? "Bridged Interface '" + m.bridge_adapter1 + "'"
                                         : m.nic1) +
                  ", Cable connected: " + (m.cable1 ? "on" : "off") + ", Bandwidth group: " +
                  (m.nic_bandwidth_group1.empty() ? std::string("none") : m.nic_bandwidth_group1);
    o += pad("NIC 1:") + nic + "\n";
    for (const auto& r : m.nat_rules) {
        o += pad("NIC 1 Rule(" + std::string("0") + "):") + "name = " + r.name +
             ", protocol = " + r.proto + ", host ip = " + r.host_ip +
             ", host port = " + std::to_string(r.host_port) + ", guest ip = " + r.guest_ip +
             ", guest port = " + std::to_string(r.guest_port) + "\n";
    }
    o += pad("VRDE:") +
         (m.vrde ? "enabled (Address " + vrde_property(m, "TCP/Address") + ", Ports " +
                       vrde_property(m, "TCP/Ports") + ")"
                 : std::string("disabled")) +
         "\n";
    o += "\nShared folders:";
    if (m.shared_folders.empty())
        o += "<none>\n";
    else
        o += "\n\n";
    for (const auto& f : m.shared_folders) {
        o += "Name: '" + f.name + "', Host path: '" + f.host_path + "' (" +
             (f.transient ? "transient mapping" : "machine mapping") + "), " +
             (f.writable ? "writable" : "readonly") + "\n";
    }
    if (const Snapshot* cur = m.current()) {
        o += "\nSnapshots:\n\n";
        for (const auto& s : m.snapshots) {
            // A flat list in stored order, without the parent relation. The star marks the current
            // snapshot, found by its UUID.
            o += "   Name: " + s.name + " (UUID: " + s.uuid + ")" +
                 (s.uuid == cur->uuid ? " *" : "") + "\n";
        }
    }
    o += "\nDescription:\n" + m.description + "\n";
    return o;
}

}  // namespace

int cmd_showvminfo(Env& env, const Args& a) {
    std::string key;
    bool mr = false;
    for (const std::string& s : a) {
        // The single-dash spelling has to be tested before the machine name, because a word with
        // one dash would otherwise be taken as the name.
        if (s == "--machinereadable" || s == "-machinereadable")
            mr = true;
        else if (s == "--details")
            continue;
        else if (key.empty() && !starts_with(s, "--"))
            key = s;
        else
            return syntax_error("showvminfo", "Invalid parameter '" + s + "'");
    }
    if (key.empty()) return syntax_error("showvminfo", "VM name or UUID required");
    // Reading needs the lock as well, so that no other command holding it rewrites the registry or
    // settings halfway through.
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    // Tried quietly so that a registered but unreadable machine can still be shown. This works by
    // UUID alone, as the name is stored in the settings file that cannot be read.
    if (!env.find_machine_quiet(key, &m) && looks_like_uuid(key)) {
        // Registered, but its settings file cannot be read.
        for (const auto& e : env.registry.machines) {
            if (e.uuid != strip_braces(key)) continue;
            // Both short forms report success, so a script has to look for "<inaccessible>" in the
            // name and not at the exit code.
            out(mr ? "name=\"<inaccessible>\"\nUUID=\"" + e.uuid + "\"\n"
                   : "Name:                        <inaccessible!>\nUUID:                        " +
                         e.uuid + "\nConfig file:                 " + e.settings_file + "\n");
            return 0;
        }
    }
    // Reached when the machine was found, or when no registry entry matched; in the second case
    // this lookup prints the error.
    if (env.find_machine(key, &m, "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())",
                         "VBoxManageInfo.cpp")) {
        return 1;
    }
    out(mr ? machine_readable(m) : human(m));
    return 0;
}

}  // namespace standin
