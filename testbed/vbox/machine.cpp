/*
 * Keeps a machine's settings as XML text: format_machine writes a Machine as a list of elements
 * and parse_machine builds it again from them. Saving makes the folder and replaces the file;
 * loading reads the file into a fresh Machine, applies the elements one by one and then repairs
 * the snapshot tree. The writer and the reader share attribute names and defaults only by
 * agreement, so a new field has to be added to both. The lookups return pointers into the
 * machine's own lists, which hold only until such a list changes.
 */
#include "testbed/vbox/machine.h"

#include <cstdio>

#include "testbed/vbox/util.h"
#include "testbed/vbox/xml_lines.h"

namespace standin {

// The folder is derived from the settings path and not stored, so settings_file must be set before
// this is used.
std::string Machine::folder() const {
    return dirname_of(settings_file);
}

StorageController* Machine::find_controller(const std::string& n) {
    for (auto& c : controllers) {
        if (c.name == n) return &c;
    }
    return nullptr;
}

// All uuids are tried before any name, so a snapshot named like another one's uuid can't hide it.
// The uuid may come with or without braces; the name must match the key as given. Among equal
// names the first in the list wins.
Snapshot* Machine::find_snapshot(const std::string& key) {
    std::string u = strip_braces(key);
    for (auto& s : snapshots) {
        if (s.uuid == u) return &s;
    }
    for (auto& s : snapshots) {
        if (s.name == key) return &s;
    }
    return nullptr;
}

// Gives nullptr when no snapshot has the recorded uuid, as on a machine without snapshots, so
// callers must test the result.
const Snapshot* Machine::current() const {
    for (const auto& s : snapshots) {
        if (s.uuid == current_snapshot) return &s;
    }
    return nullptr;
}

// Sets the state and its time together; assigning `state` directly would leave the old time in the
// settings.
void Machine::set_state(const std::string& s) {
    state = s;
    state_change = now_wall();
}

// These are the states between start and stop, among them the passing ones such as "saving".
// "poweroff" and "saved" are not in the list. The comparison is exact, in lower case.
bool is_session_state(const std::string& s) {
    static const char* kStates[] = {"running",
                                    "paused",
                                    "starting",
                                    "stopping",
                                    "saving",
                                    "restoring",
                                    "livesnapshotting",
                                    "deletingsnapshotlive",
                                    "deletingsnapshotlivepaused",
                                    "gurumeditation",
                                    "onlinesnapshotting"};
    for (const char* k : kStates) {
        if (s == k) return true;
    }
    return false;
}

// Six decimals keep a time to the microsecond, and writing a value that was read back gives the
// same text again.
static std::string fmt_double(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// The text depends on the machine alone, so equal machines give equal text. Lists are written in
// their own order and read back by appending, which keeps that order.
std::string format_machine(const Machine& m) {
    std::string out = "<?xml version=\"1.0\"?>\n";
    out += "<!-- VBoxManage stand-in machine settings -->\n";
    out += "<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.19-linux\">\n";
    Element e{"Machine", {}};
    e.set("uuid", "{" + m.uuid + "}").set("name", m.name).set("OSType", m.os_type);
    e.set("description", m.description).set("groups", m.groups);
    // An empty uuid is written as an empty string, not as "{}", so that no snapshot is told apart
    // from a snapshot.
    e.set("currentSnapshot", m.current_snapshot.empty() ? "" : "{" + m.current_snapshot + "}");
    e.set("state", m.state).set("stateChange", fmt_double(m.state_change));
    e.set("stateFile", m.state_file).set("vmPid", static_cast<long long>(m.vm_pid));
    e.set("vmPidStart", static_cast<long long>(m.vm_pid_start));
    e.set("vmStarted", fmt_double(m.vm_started));
    e.set("statBaseTx", fmt_double(m.stat_base_tx)).set("statBaseRx", fmt_double(m.stat_base_rx));
    // The flag is false for this element alone, because the ones below lie inside it; its end tag
    // is the literal text at the bottom.
    out += format_element(e, 2, false);

    Element hw{"Hardware", {}};
    hw.set("memory", m.memory_mb).set("cpus", m.cpus).set("vram", m.vram_mb);
    hw.set("cpuExecutionCap", m.cpu_cap).set_bool("acpi", m.acpi).set_bool("ioapic", m.ioapic);
    hw.set_bool("hwvirtex", m.hwvirtex).set_bool("usb", m.usb);
    hw.set("boot1", m.boot[0]).set("boot2", m.boot[1]).set("boot3", m.boot[2]);
    hw.set("boot4", m.boot[3]).set("uart1", m.uart[0]).set("uart2", m.uart[1]);
    hw.set("lpt1", m.lpt[0]).set("lpt2", m.lpt[1]).set("audio", m.audio);
    hw.set_bool("audioEnabled", m.audio_enabled);
    hw.set("clipboard", m.clipboard).set("dragAndDrop", m.drag_and_drop);
    out += format_element(hw, 4, true);

    Element nic{"Adapter", {}};
    // Only one adapter is kept, so the slot is fixed and the reader doesn't look at it.
    nic.set("slot", 0LL).set("attachment", m.nic1).set("bridge", m.bridge_adapter1);
    nic.set("type", m.nic_type1).set("MACAddress", m.mac1).set_bool("cable", m.cable1);
    nic.set_bool("dnsProxy", m.nat_dns_proxy1).set("speed", m.nic_speed1);
    nic.set("bandwidthGroup", m.nic_bandwidth_group1);
    out += format_element(nic, 4, true);
    // The rules are written beside the adapter, not inside it. The reader goes by element names
    // and ignores nesting, so each name may stand for one kind of thing only.
    for (const auto& r : m.nat_rules) {
        Element f{"Forwarding", {}};
        f.set("name", r.name).set("proto", r.proto).set("hostip", r.host_ip);
        f.set("hostport", r.host_port).set("guestip", r.guest_ip).set("guestport", r.guest_port);
        out += format_element(f, 4, true);
    }
    Element vrde{"RemoteDisplay", {}};
    vrde.set_bool("enabled", m.vrde).set("extPack", m.vrde_ext_pack);
    vrde.set("authLibrary", m.vrde_auth_library).set("authType", m.vrde_auth_type);
    out += format_element(vrde, 4, true);
    for (const auto& p : m.vrde_properties) {
        out +=
            format_element(Element{"Property", {{"name", p.first}, {"value", p.second}}}, 4, true);
    }
    for (const auto& c : m.controllers) {
        Element s{"StorageController", {}};
        s.set("name", c.name).set("bus", c.bus).set("type", c.controller);
        s.set("PortCount", c.port_count).set_bool("useHostIOCache", c.host_io_cache);
        s.set_bool("Bootable", c.bootable);
        out += format_element(s, 4, true);
    }
    for (const auto& a : m.attachments) {
        Element s{"AttachedDevice", {}};
        s.set("controller", a.controller).set("port", a.port).set("device", a.device);
        s.set("type", a.type).set("medium", a.medium).set("uuid", a.uuid);
        s.set("bandwidthGroup", a.bandwidth_group);
        out += format_element(s, 4, true);
    }
    for (const auto& f : m.shared_folders) {
        Element s{"SharedFolder", {}};
        s.set("name", f.name).set("hostPath", f.host_path).set_bool("writable", f.writable);
        s.set_bool("autoMount", f.auto_mount).set_bool("transient", f.transient);
        out += format_element(s, 4, true);
    }
    for (const auto& g : m.bandwidth_groups) {
        Element s{"BandwidthGroup", {}};
        s.set("name", g.name).set("type", g.type);
        // The limit is an unsigned 64-bit number and goes out as text; the reader takes it back
        // with strtoull for the same reason.
        s.set("maxBytesPerSec", std::to_string(g.max_bytes));
        out += format_element(s, 4, true);
    }
    for (const auto& sn : m.snapshots) {
        Element s{"Snapshot", {}};
        s.set("uuid", "{" + sn.uuid + "}").set("name", sn.name).set("description", sn.description);
        // A root has an empty parent, which the reader and the tree repair both rely on.
        s.set("parent", sn.parent.empty() ? "" : "{" + sn.parent + "}");
        s.set("timeStamp", fmt_double(sn.time_stamp)).set_bool("online", sn.online);
        s.set("position", sn.position);
        out += format_element(s, 4, true);
    }
    out += "  </Machine>\n</VirtualBox>\n";
    return out;
}

// A missing or unreadable number counts as 0, so a damaged time doesn't make the whole file fail.
static double get_double(const Element& e, const std::string& key) {
    double v = 0;
    return parse_double(e.get(key), &v) ? v : 0;
}

// Most missing attributes keep the value the machine already has, which after load_machine is the
// default of a new Machine. The serial and parallel ports fall back to "off" instead.
static void read_hardware(const Element& e, Machine* m) {
    m->memory_mb = static_cast<int>(e.get_int("memory", m->memory_mb));
    m->cpus = static_cast<int>(e.get_int("cpus", m->cpus));
    m->vram_mb = static_cast<int>(e.get_int("vram", m->vram_mb));
    m->cpu_cap = static_cast<int>(e.get_int("cpuExecutionCap", m->cpu_cap));
    m->acpi = e.get_bool("acpi", m->acpi);
    m->ioapic = e.get_bool("ioapic", m->ioapic);
    m->hwvirtex = e.get_bool("hwvirtex", m->hwvirtex);
    m->usb = e.get_bool("usb", m->usb);
    // Attributes count from 1 and the array from 0: boot1 goes to boot[0], boot4 to boot[3].
    for (int i = 0; i < 4; i++) m->boot[i] = e.get("boot" + std::to_string(i + 1), m->boot[i]);
    m->uart[0] = e.get("uart1", "off");
    m->uart[1] = e.get("uart2", "off");
    m->lpt[0] = e.get("lpt1", "off");
    m->lpt[1] = e.get("lpt2", "off");
    m->audio = e.get("audio", m->audio);
    m->audio_enabled = e.get_bool("audioEnabled", m->audio_enabled);
    m->clipboard = e.get("clipboard", m->clipboard);
    m->drag_and_drop = e.get("dragAndDrop", m->drag_and_drop);
}

// Applies one element to the machine. Single values are overwritten, while list entries are
// appended, so parsing into a machine that already has lists would double them. Elements with
// other names are ignored.
static void read_element(const Element& e, Machine* m) {
    if (e.name == "Machine") {
        m->uuid = strip_braces(e.get("uuid"));
        m->name = e.get("name");
        m->os_type = e.get("OSType");
        m->description = e.get("description");
        m->groups = e.get("groups", "/");
        m->current_snapshot = strip_braces(e.get("currentSnapshot"));
        m->state = e.get("state", "poweroff");
        m->state_change = get_double(e, "stateChange");
        m->state_file = e.get("stateFile");
        m->vm_pid = static_cast<pid_t>(e.get_int("vmPid", 0));
        m->vm_pid_start = static_cast<uint64_t>(e.get_int("vmPidStart", 0));
        m->vm_started = get_double(e, "vmStarted");
        m->stat_base_tx = get_double(e, "statBaseTx");
        m->stat_base_rx = get_double(e, "statBaseRx");
    } else if (e.name == "Hardware") {
        read_hardware(e, m);
    } else if (e.name == "Adapter") {
        m->nic1 = e.get("attachment", "nat");
        m->bridge_adapter1 = e.get("bridge");
        m->nic_type1 = e.get("type", "82540EM");
        m->mac1 = e.get("MACAddress");
        // Here and below, the default given is what a file without the attribute means: a missing
        // cable attribute reads as a connected cable.
        m->cable1 = e.get_bool("cable", true);
        m->nat_dns_proxy1 = e.get_bool("dnsProxy", false);
        m->nic_speed1 = static_cast<int>(e.get_int("speed", 0));
        m->nic_bandwidth_group1 = e.get("bandwidthGroup");
    } else if (e.name == "Forwarding") {
        NatRule r;
        r.name = e.get("name");
        r.proto = e.get("proto");
        r.host_ip = e.get("hostip");
        r.host_port = static_cast<int>(e.get_int("hostport"));
        r.guest_ip = e.get("guestip");
        r.guest_port = static_cast<int>(e.get_int("guestport"));
        m->nat_rules.push_back(r);
    } else if (e.name == "RemoteDisplay") {
        m->vrde = e.get_bool("enabled");
        m->vrde_ext_pack = e.get("extPack");
        m->vrde_auth_library = e.get("authLibrary");
        m->vrde_auth_type = e.get("authType", "null");
    } else if (e.name == "Property") {
        // If a name comes twice, the later value wins.
        m->vrde_properties[e.get("name")] = e.get("value");
    } else if (e.name == "StorageController") {
        StorageController c;
        c.name = e.get("name");
        c.bus = e.get("bus");
        c.controller = e.get("type");
        c.port_count = static_cast<int>(e.get_int("PortCount"));
        c.host_io_cache = e.get_bool("useHostIOCache", true);
        c.bootable = e.get_bool("Bootable", true);
        m->controllers.push_back(c);
    } else if (e.name == "AttachedDevice") {
        Attachment a;
        a.controller = e.get("controller");
        a.port = static_cast<int>(e.get_int("port"));
        a.device = static_cast<int>(e.get_int("device"));
        a.type = e.get("type");
        a.medium = e.get("medium");
        a.uuid = e.get("uuid");
        a.bandwidth_group = e.get("bandwidthGroup");
        m->attachments.push_back(a);
    } else if (e.name == "SharedFolder") {
        SharedFolder f;
        f.name = e.get("name");
        f.host_path = e.get("hostPath");
        f.writable = e.get_bool("writable", true);
        f.auto_mount = e.get_bool("autoMount");
        f.transient = e.get_bool("transient");
        m->shared_folders.push_back(f);
    } else if (e.name == "BandwidthGroup") {
        BandwidthGroup g;
        g.name = e.get("name");
        g.type = e.get("type");
        // Text without leading digits gives 0, and a number too large for the type gives its
        // greatest value.
        g.max_bytes = strtoull(e.get("maxBytesPerSec").c_str(), nullptr, 10);
        m->bandwidth_groups.push_back(g);
    } else if (e.name == "Snapshot") {
        Snapshot s;
        s.uuid = strip_braces(e.get("uuid"));
        s.name = e.get("name");
        s.description = e.get("description");
        s.parent = strip_braces(e.get("parent"));
        s.time_stamp = get_double(e, "timeStamp");
        s.online = e.get_bool("online");
        s.position = e.get("position");
        m->snapshots.push_back(s);
    }
}

// Settings from outside may name missing parents or form parent cycles;
// such snapshots become roots so that every walk of the tree ends.
static void repair_snapshot_tree(Machine* m) {
    // Gives the first snapshot with the uuid, or nullptr when the parent doesn't exist.
    auto find = [m](const std::string& uuid) -> const Snapshot* {
        for (const auto& s : m->snapshots) {
            if (s.uuid == uuid) return &s;
        }
        return nullptr;
    };
    // Walks from each snapshot up to its root. When a walk meets a missing parent or doesn't end,
    // the snapshot it started from is cut loose, not the ancestor where the trouble lies. Later
    // walks see the cuts already made: if a and b name each other, a becomes a root and b stays
    // its child.
    for (auto& s : m->snapshots) {
        std::string at = s.parent;
        size_t steps = 0;
        while (!at.empty()) {
            const Snapshot* p = find(at);
            // The pointer test catches a cycle that leads back to the start, also a snapshot that
            // is its own parent. The step count catches a cycle further up that never returns to
            // it: with three snapshots the fourth step ends the walk, as a sound chain can't be
            // that long.
            if (!p || p == &s || ++steps > m->snapshots.size()) {
                s.parent.clear();
                break;
            }
            at = p->parent;
        }
    }
    // This keeps the rule that current_snapshot is either empty or names a snapshot in the list.
    if (!m->current_snapshot.empty() && !find(m->current_snapshot)) m->current_snapshot.clear();
}

// Succeeds only if there is a Machine element and both uuid and name are filled. On failure `m`
// may already be partly changed, so its contents must not be used.
bool parse_machine(const std::string& text, Machine* m) {
    std::vector<Element> elements;
    if (!parse_elements(text, &elements)) return false;
    bool seen = false;
    for (const auto& e : elements) {
        if (e.name == "Machine") seen = true;
        read_element(e, m);
    }
    // The repair has to wait for the last element, since a snapshot may be listed before its
    // parent.
    repair_snapshot_tree(m);
    return seen && !m->uuid.empty() && !m->name.empty();
}

// If the file can't be read, `m` stays as it was. After that it is reset first, because parsing
// appends to the lists.
bool load_machine(const std::string& settings_file, Machine* m) {
    std::string text;
    if (!read_file(settings_file, &text)) return false;
    *m = Machine();
    // The path isn't in the text, and save_machine and folder() need it, so it is set here after
    // the reset.
    m->settings_file = settings_file;
    return parse_machine(text, m);
}

// The folder is made first because a new machine may not have one yet. A false result means that
// the folder or the file could not be written.
bool save_machine(const Machine& m) {
    if (!make_dirs(m.folder())) return false;
    return write_file_atomic(m.settings_file, format_machine(m));
}

}  // namespace standin
