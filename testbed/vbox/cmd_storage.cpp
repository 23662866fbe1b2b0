// storagectl, storageattach
#include <cstdlib>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/media.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

namespace {

// Both commands put this name in ApiError::file and pass it to find_machine and open_medium, so
// the errors of either command name the same source file.
const char kFile[] = "VBoxManageStorageController.cpp";

// What each bus allows. `ports` is the port count a newly added controller starts with,
// `max_ports` the upper limit for --portcount, and `devices` the number of device slots on each
// port. A SAS controller, for example, starts with 8 ports and can be raised to 255, with one
// device on each.
struct BusInfo {
    const char* bus;
    const char* default_controller;
    int ports;
    int max_ports;
    int devices;
};

// Matches the bus name without regard to case and returns null for an unknown one, which
// cmd_storagectl uses to validate --add. The pointer refers to a static table, so callers may keep
// it and must not free it.
const BusInfo* bus_info(const std::string& bus) {
    static const BusInfo kBuses[] = {
        {"ide", "PIIX4", 2, 2, 2},         {"sata", "IntelAHCI", 30, 30, 1},
        {"scsi", "LsiLogic", 16, 16, 1},   {"floppy", "I82078", 1, 1, 2},
        {"sas", "LsiLogicSas", 8, 255, 1}, {"usb", "USB", 8, 8, 1},
        {"pcie", "NVMe", 1, 255, 1},       {"virtio", "VirtIO", 1, 255, 1},
    };
    std::string b = to_lower(bus);
    for (const auto& i : kBuses) {
        if (b == i.bus) return &i;
    }
    return nullptr;
}

// The bus a controller model belongs to; empty for an unknown model.
std::string bus_of_model(const std::string& model) {
    // The names returned below must be spelled as in kBuses, because cmd_storagectl compares them
    // directly with a controller's stored bus. NVMe, for instance, belongs to "pcie".
    std::string m = to_lower(model);
    if (m == "piix3" || m == "piix4" || m == "ich6") return "ide";
    if (m == "intelahci") return "sata";
    if (m == "lsilogic" || m == "buslogic") return "scsi";
    if (m == "i82078") return "floppy";
    if (m == "lsilogicsas") return "sas";
    if (m == "usb") return "usb";
    if (m == "nvme") return "pcie";
    if (m == "virtio") return "virtio";
    return "";
}

// Serves both --remove and a change to a controller that does not exist and is not being added.
// The caller returns the result as its exit status.
int controller_not_found(const std::string& name) {
    ApiError e;
    e.message = "Could not find a storage controller named '" + name + "'";
    e.code = kObjectNotFound;
    e.context = "RemoveStorageController(Bstr(pszCtl).raw())";
    e.file = kFile;
    return api_error(e);
}

// Drops every attachment of the controller from the machine in memory; the caller has to save the
// settings.
void detach_all(Machine& m, const std::string& controller) {
    // The index moves on only when nothing was erased, since erasing shifts the next element into
    // the current position. With matches at 0 and 1, both are removed while i is still 0;
    // advancing each time would skip the second.
    for (size_t i = 0; i < m.attachments.size();) {
        if (m.attachments[i].controller == controller) {
            m.attachments.erase(m.attachments.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
}

// The start of VirtualBox 7's usage text of storagectl.
const char kStoragectlUsage[] =
    "Usage - Manage a storage controller:\n"
    "\n"
    "  VBoxManage storagectl <uuid | vmname> <--name=controller-name> [--add= floppy\n"
    "      | ide | pcie | sas | sata | scsi | usb] [--controller= BusLogic | I82078\n"
    "      | ICH6 | IntelAhci | LSILogic | LSILogicSAS | NVMe | PIIX3 | PIIX4 | USB\n"
    "      | VirtIO] [--bootable= on | off] [--hostiocache= on | off]\n"
    "      [--portcount=count] [--remove] [--rename=new-controller-name]\n";

}  // namespace

// Checks whatever can be judged from the arguments alone, then takes the lock, finds the machine
// and edits the local copy `m`. The edits reach the disk only through save_settings at the end, so
// an error halfway, such as a bad port count after --add, leaves the new controller unsaved.
int cmd_storagectl(Env& env, const Args& a) {
    if (a.empty()) return syntax_error("storagectl", "Not enough parameters");
    std::string name, add, model, portcount, cache, boot;
    bool remove = false;
    // a[0] is the machine, so options start at 1. The loop header does not advance i because
    // option_value moves it past what it consumed, by one or two words depending on the spelling;
    // --remove takes no value and advances it itself.
    for (size_t i = 1; i < a.size();) {
        std::string v;
        // The first matching branch consumes the option. --sataportcount is recognised only for
        // configured versions before 5.0; with a later one it falls through to the "--" branch and
        // is reported as an unknown option, cut at any '=' so that the message shows the name
        // without its value.
        if (option_value(a, &i, "--name", &v))
            name = v;
        else if (option_value(a, &i, "--add", &v))
            add = v;
        else if (option_value(a, &i, "--controller", &v))
            model = v;
        else if (option_value(a, &i, "--portcount", &v))
            portcount = v;
        else if (version_before(env.config.version, 5, 0) &&
                 option_value(a, &i, "--sataportcount", &v))
            portcount = v;
        else if (option_value(a, &i, "--hostiocache", &v))
            cache = v;
        else if (option_value(a, &i, "--bootable", &v))
            boot = v;
        else if (option_value(a, &i, "--rename", &v))
            continue;
        else if (a[i] == "--remove")
            remove = true, i++;
        else if (starts_with(a[i], "--"))
            return unknown_option(env.config.version, kStoragectlUsage,
                                  a[i].substr(0, a[i].find('=')), 2, false);
        else
            return syntax_error("storagectl", "Invalid parameter '" + a[i] + "'");
    }
    if (name.empty()) return syntax_error("storagectl", "Storage controller name not specified");
    // An empty string stands for an option that was not given, here and in the checks below.
    if (!add.empty() && !bus_info(add)) {
        return syntax_error("storagectl", "Invalid --add argument '" + add + "'");
    }
    // This only establishes that the model exists on some bus. Whether it fits this controller can
    // be decided only after the controller has been found or added.
    if (!model.empty() && bus_of_model(model).empty()) {
        return syntax_error("storagectl", "Invalid --type argument '" + model + "'");
    }
    // These initial values never reach a controller by themselves: they are stored only if the
    // matching option string is non-empty, and by then on_off has accepted it.
    bool cache_on = true, boot_on = true;
    if (!cache.empty() && !on_off(cache, &cache_on)) {
        return syntax_error("storagectl", "Invalid --hostiocache argument '" + cache + "'");
    }
    if (!boot.empty() && !on_off(boot, &boot_on)) {
        return syntax_error("storagectl", "Invalid --bootable argument '" + boot + "'");
    }
    // Only the number's syntax is checked here; its range depends on the controller's bus and is
    // checked once that is known.
    long long ports = 0;
    if (!portcount.empty() && !parse_int(portcount, &ports)) {
        return syntax_error("storagectl", "Invalid --portcount argument '" + portcount + "'");
    }

    // The lock is taken before the registry is read and held until return, so another invocation
    // that uses HomeLock cannot change the state between this load and save. Arguments are checked
    // first, so a syntax error does not wait for the lock.
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    if (env.find_machine(a[0], &m, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                         kFile)) {
        return 1;
    }
    // Controllers cannot be changed or removed while the machine is in a session state.
    // cmd_storageattach is less strict and still lets an occupied removable drive change.
    if (is_session_state(m.state)) return locked_error(m, kFile);

    // Removal returns from this block, so --add, --controller and the other settings have no
    // effect when combined with --remove.
    if (remove) {
        if (!m.find_controller(name)) return controller_not_found(name);
        // The attachments go together with their controller, so that none is saved that names a
        // controller no longer present.
        detach_all(m, name);
        for (size_t i = 0; i < m.controllers.size(); i++) {
            if (m.controllers[i].name == name) {
                m.controllers.erase(m.controllers.begin() + static_cast<long>(i));
                break;
            }
        }
        if (save_settings(m)) return 1;
        return 0;
    }
    // `c` points into m.controllers and is null if the name is unused. With --add it must be null,
    // and it is then set to the new element, after push_back may have moved the vector's storage.
    StorageController* c = m.find_controller(name);
    ApiError e;
    e.file = kFile;
    if (!add.empty()) {
        if (c) {
            e.message = "Storage controller named '" + name + "' already exists";
            e.code = kObjectInUse;
            e.context = "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + bus_display(add) +
                        ", ctl.asOutParam())";
            return api_error(e);
        }
        // Cannot be null: --add was checked against the same table before the lock was taken.
        const BusInfo* bi = bus_info(add);
        StorageController nc;
        nc.name = name;
        nc.bus = bi->bus;
        nc.controller = bi->default_controller;
        nc.port_count = bi->ports;
        m.controllers.push_back(nc);
        // From here a new controller is treated like an existing one, so one command can add and
        // adjust it. "--add sata --portcount 4" first gets the default 30 ports and then 4.
        c = &m.controllers.back();
    }
    if (!c) return controller_not_found(name);
    if (!model.empty()) {
        // For "--add ide --controller IntelAhci" the model maps to "sata" while the controller's
        // bus is "ide", so the command fails before anything is saved.
        if (bus_of_model(model) != c->bus) {
            e.message = "Invalid controller type " + model + " for a " + bus_display(c->bus) +
                        " controller";
            e.code = kInvalidArg;
            e.component = "StorageControllerWrap";
            e.interface = "IStorageController";
            e.context = "COMSETTER(ControllerType)(StorageControllerType_" + model + ")";
            return api_error(e);
        }
        c->controller = model;
    }
    if (!portcount.empty()) {
        const BusInfo* bi = bus_info(c->bus);
        // The limit comes from the controller's bus: 31 ports are refused for SATA, whose maximum
        // is 30, but accepted for VirtIO. No bus allows more than 255, so the later cast to int
        // cannot lose digits.
        if (ports < 1 || ports > bi->max_ports) {
            e.message = "Invalid port count: " + portcount + " (must be in range [1, " +
                        std::to_string(bi->max_ports) + "])";
            e.code = kInvalidArg;
            e.component = "StorageControllerWrap";
            e.interface = "IStorageController";
            e.context = "COMSETTER(PortCount)(portcount)";
            return api_error(e);
        }
        c->port_count = static_cast<int>(ports);
    }
    // Options that were not given leave the controller's present value alone.
    if (!cache.empty()) c->host_io_cache = cache_on;
    if (!boot.empty()) c->bootable = boot_on;
    if (save_settings(m)) return 1;
    return 0;
}

// Handles attaching, replacing and detaching through one slot, identified by controller, port and
// device. After the argument checks it locks the home, finds the slot, settles the device type,
// and then either erases the attachment or builds a new one from the opened medium.
int cmd_storageattach(Env& env, const Args& a) {
    if (a.empty()) return syntax_error("storageattach", "Not enough parameters");
    // Without --port and --device the command addresses port 0, device 0. The text is kept beside
    // the parsed numbers because the error messages repeat it as typed.
    std::string ctl, port_s = "0", dev_s = "0", type, medium, setuuid, bwgroup;
    // These flags tell an option that is absent from one with an empty value. For --setuuid the
    // difference matters: an empty value asks for a freshly generated UUID.
    bool have_medium = false, have_setuuid = false;
    for (size_t i = 1; i < a.size();) {
        std::string v;
        if (option_value(a, &i, "--storagectl", &v))
            ctl = v;
        else if (option_value(a, &i, "--port", &v))
            port_s = v;
        else if (option_value(a, &i, "--device", &v))
            dev_s = v;
        else if (option_value(a, &i, "--type", &v))
            type = v;
        else if (option_value(a, &i, "--medium", &v))
            medium = v, have_medium = true;
        else if (option_value(a, &i, "--setuuid", &v))
            setuuid = v, have_setuuid = true;
        else if (option_value(a, &i, "--bandwidthgroup", &v))
            bwgroup = v;
        else if (option_value(a, &i, "--mtype", &v) || option_value(a, &i, "--comment", &v) ||
                 option_value(a, &i, "--setparentuuid", &v) ||
                 option_value(a, &i, "--passthrough", &v) ||
                 option_value(a, &i, "--tempeject", &v) ||
                 option_value(a, &i, "--nonrotational", &v) ||
                 option_value(a, &i, "--discard", &v) || option_value(a, &i, "--hotpluggable", &v))
            continue;
        else if (a[i] == "--forceunmount")
            i++;
        else
            return syntax_error("storageattach", "Invalid parameter '" + a[i] + "'");
    }
    long long port = 0, dev = 0;
    if (ctl.empty()) return syntax_error("storageattach", "Storage controller name not specified");
    // Negative numbers are rejected as syntax errors; the upper limits need the controller and are
    // checked after the lookup.
    if (!parse_int(port_s, &port) || !parse_int(dev_s, &dev) || port < 0 || dev < 0) {
        return syntax_error("storageattach", "Invalid --port or --device argument");
    }
    if (!type.empty() && type != "hdd" && type != "dvddrive" && type != "fdd") {
        return syntax_error("storageattach", "Invalid --type argument '" + type + "'");
    }
    if (!have_medium) return syntax_error("storageattach", "Medium not specified");

    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    if (env.find_machine(a[0], &m, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                         kFile)) {
        return 1;
    }
    StorageController* c = m.find_controller(ctl);
    if (!c) return plain_error("Could not find a controller named '" + ctl + "'");
    const BusInfo* bi = bus_info(c->bus);
    ApiError e;
    e.file = kFile;
    // Ports are limited by this controller's own count, devices by its bus. A new IDE controller
    // has two of each, so port 2 fails with the range [0, 1]. The comparison uses the long long
    // values, before they are narrowed to int for the attachment.
    if (port >= c->port_count || dev >= bi->devices) {
        e.message = "The port and/or device parameter are out of range: port=" + port_s +
                    " (must be in range [0, " + std::to_string(c->port_count - 1) +
                    "]), device=" + dev_s + " (must be in range [0, " +
                    std::to_string(bi->devices - 1) + "])";
        e.code = kInvalidArg;
        e.context =
            "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
            "pMedium2Mount)";
        return api_error(e);
    }
    // `slot` points into m.attachments, so it must not be used after an element is added or
    // erased. Null means that the slot is free.
    Attachment* slot = nullptr;
    for (auto& at : m.attachments) {
        if (at.controller == ctl && at.port == port && at.device == dev) slot = &at;
    }
    // A missing --type is taken from the device already in the slot, or is "fdd" on a floppy
    // controller. Otherwise it is an error, except for "none": detaching needs no type, and an
    // empty slot gets its own message below.
    if (type.empty()) {
        if (slot)
            type = slot->type;
        else if (c->bus == "floppy")
            type = "fdd";
        else if (medium != "none")
            return syntax_error("storageattach", "Argument --type must be specified");
    }
    bool running = is_session_state(m.state);
    // In a session state only an occupied slot can change, and not as a hard disk: changing the
    // disc in an existing DVD drive passes, while filling a free slot fails. This test precedes
    // the detach branch, so it applies to "none" as well.
    if (running && (type == "hdd" || !slot)) {
        e.message = "The machine is not mutable (state is " + m.state + ")";
        e.code = kInvalidVmState;
        e.context =
            "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
            "pMedium2Mount)";
        return api_error(e);
    }
    if (medium == "none") {
        if (!slot) {
            e.message = "No storage device attached to device slot " + dev_s + " on port " +
                        port_s + " of controller '" + ctl + "'";
            e.code = kObjectNotFound;
            e.context = "DetachDevice(Bstr(pszCtl).raw(), port, device)";
            return api_error(e);
        }
        for (size_t i = 0; i < m.attachments.size(); i++) {
            // The element is found by address because erase needs its position, and the loop ends
            // at once since erasing invalidates `slot`.
            if (&m.attachments[i] == slot) {
                m.attachments.erase(m.attachments.begin() + static_cast<long>(i));
                break;
            }
        }
        if (save_settings(m)) return 1;
        return 0;
    }
    // The attachment is built from scratch rather than by editing the old one. A bandwidth group
    // that the old attachment had is therefore lost unless --bandwidthgroup is given again.
    Attachment at;
    at.controller = ctl;
    at.port = static_cast<int>(port);
    at.device = static_cast<int>(dev);
    at.type = type;
    at.bandwidth_group = bwgroup;
    // The group has to exist on this machine already; checking it before the medium is opened
    // keeps a wrong name from touching the registry or an image.
    if (!bwgroup.empty()) {
        bool found = false;
        for (const auto& g : m.bandwidth_groups) found = found || g.name == bwgroup;
        if (!found) {
            e.message = "Could not find a bandwidth group named '" + bwgroup + "'";
            e.code = kObjectNotFound;
            e.context = "GetByName(Bstr(pszBandwidthGroup).raw(), bwGroup.asOutParam())";
            return api_error(e);
        }
    }
    if (medium != "emptydrive") {
        // "additions" is a keyword for the Guest Additions image named in the host configuration;
        // other values are passed on as given.
        std::string path = medium == "additions" ? env.config.guest_additions : medium;
        Medium md;
        if (open_medium(env, path, medium_kind_of(type), &md,
                        "OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, "
                        "AccessMode_ReadWrite, fForceNewUuidOnOpen, "
                        "pMedium2Mount.asOutParam())",
                        kFile)) {
            return 1;
        }
        if (have_setuuid) {
            // Accessibility is tested before the UUID changes in the registry entry or the image
            // header, so a medium that cannot be reached keeps its old identity in both.
            std::string access = access_error(env, md);
            if (!access.empty()) {
                e.message = "Medium '" + md.location + "' is not accessible. " + access;
                e.code = kInvalidObjectState;
                e.component = "MediumWrap";
                e.interface = "IMedium";
                e.context =
                    "SetIds(fSetNewUuid, bstrNewUuid.raw(), fSetNewParentUuid, "
                    "bstrNewParentUuid.raw())";
                // Two errors are printed on purpose: the detailed one here, then the plain
                // summary, whose result becomes the exit status.
                api_error(e);
                return plain_error("Failed to set the medium/parent medium UUID");
            }
            // The registry entry must be looked up before md.uuid is overwritten, as it is still
            // filed under the old UUID. `r` points to the entry itself, so the changes below are
            // what save_registry_locked writes.
            Medium* r = env.registry.find_medium_by_uuid(md.uuid);
            md.uuid = setuuid.empty() ? new_uuid() : strip_braces(setuuid);
            if (r) {
                r->uuid = md.uuid;
                r->location_only = true;
            }
            // The new UUID goes into the image's header, as VirtualBox does.
            if (md.type == "disk") write_header_uuid(md.location, md.uuid);
        }
        // Copied after the --setuuid step so that the attachment records the new UUID and not the
        // one the medium was opened with.
        at.medium = md.location;
        at.uuid = md.uuid;
    } else if (type == "hdd") {
        // The type may have come from the occupied slot instead of --type, so this cannot be
        // decided with the earlier syntax checks.
        return syntax_error("storageattach",
                            "Empty drives are only valid for DVD and floppy drives");
    }
    // Overwriting in place keeps one attachment for each slot and leaves the order of the others
    // unchanged.
    if (slot)
        *slot = at;
    else
        m.attachments.push_back(at);
    // Attaching can alter the registry's media as well as the machine, so both are written.
    // Detaching returned earlier and saves the machine alone.
    env.save_registry_locked();
    if (save_settings(m)) return 1;
    return 0;
}

}  // namespace standin
