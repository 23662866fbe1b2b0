// bandwidthctl, sharedfolder
#include <cstdio>
#include <cstdlib>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

namespace {

// "<N>[k|m|g|K|M|G]": default megabytes; upper case 1024-based bytes,
// lower case kilo/mega/gigabits.
bool parse_limit(const std::string& s, uint64_t* bytes) {
    // Returns false for an empty string, so a missing --limit fails here and the caller tells the
    // two cases apart by looking at the text. On every failure *bytes keeps its old value, because
    // it is written only after the number has parsed.
    if (s.empty()) return false;
    std::string digits = s;
    uint64_t unit = 1024ULL * 1024ULL;
    char last = s.back();
    // Only the last character is examined as a unit, and it is cut off before the number is
    // parsed. For example "8m" leaves "8" and gives 8 * 125000 = 1000000 bytes, while "8M" gives 8
    // * 1048576 = 8388608, so case must not be folded.
    if (!isdigit(static_cast<unsigned char>(last))) {
        digits = s.substr(0, s.size() - 1);
        switch (last) {
            case 'k':
                unit = 125ULL;
                break;
            case 'm':
                unit = 125000ULL;
                break;
            case 'g':
                unit = 125000000ULL;
                break;
            case 'K':
                unit = 1024ULL;
                break;
            case 'M':
                unit = 1024ULL * 1024ULL;
                break;
            case 'G':
                unit = 1024ULL * 1024ULL * 1024ULL;
                break;
            default:
                return false;
        }
    }
    long long n = 0;
    // Negative numbers are refused but zero is a valid limit.
    if (!parse_int(digits, &n) || n < 0) return false;
    *bytes = static_cast<uint64_t>(n) * unit;
    return true;
}

// Returns a pointer into the machine's own vector, so a caller can edit the group in place. Adding
// or erasing groups can invalidate it. Returns null if no name matches exactly.
BandwidthGroup* find_group(Machine& m, const std::string& name) {
    for (auto& g : m.bandwidth_groups) {
        if (g.name == name) return &g;
    }
    return nullptr;
}

// Shared by "set" and "remove" so that both report a missing group identically; the result is
// passed straight back as the command's status.
int group_not_found(const std::string& name) {
    ApiError e;
    e.message = "The bandwidth group '" + name + "' does not exist";
    e.code = kObjectNotFound;
    e.component = "BandwidthControlWrap";
    e.interface = "IBandwidthControl";
    e.context = "GetBandwidthGroup(Bstr(name).raw(), bwGroup.asOutParam())";
    e.file = "VBoxManageBandwidthControl.cpp";
    return api_error(e);
}

// Divides by 1024 only while nothing is lost, so the printed figure is exact. 10485760 becomes
// 10240, then 10, and prints "10 Mbytes/sec"; 12500000 is not a multiple of 1024 and stays in
// plain bytes. The >= 1024 test stops zero from climbing through the units.
std::string limit_text(uint64_t bytes) {
    const char* units[] = {"", "K", "M", "G"};
    int u = 0;
    while (u < 3 && bytes >= 1024 && bytes % 1024 == 0) {
        bytes /= 1024;
        u++;
    }
    return std::to_string(bytes) + " " + units[u] + "bytes/sec";
}

}  // namespace

// Argument order is machine, verb, then the group name for every verb except "list". Syntax is
// checked in full before the lock is taken, then one machine is loaded, changed in memory and
// saved.
int cmd_bandwidthctl(Env& env, const Args& a) {
    if (a.size() < 2) return syntax_error("bandwidthctl", "Too few parameters");
    const std::string& verb = a[1];
    std::string name = a.size() > 2 ? a[2] : "", type, limit;
    bool machine_readable = false;
    // "list" has no group name, so its options start one place earlier. The loop header has no
    // increment: each branch must move i forward, which is why option_value receives its address.
    for (size_t i = verb == "list" ? 2 : 3; i < a.size();) {
        std::string v;
        if (option_value(a, &i, "--type", &v))
            type = v;
        else if (option_value(a, &i, "--limit", &v))
            limit = v;
        else if (a[i] == "--machinereadable")
            machine_readable = true, i++;
        else
            return syntax_error("bandwidthctl", "Invalid parameter '" + a[i] + "'");
    }
    if (verb != "list" && name.empty()) return syntax_error("bandwidthctl", "Too few parameters");
    uint64_t bytes = 0;
    // Only "add" and "set" need a limit. "remove" and "list" skip this test and leave bytes at
    // zero.
    if ((verb == "add" || verb == "set") && !parse_limit(limit, &bytes)) {
        return syntax_error("bandwidthctl", limit.empty() ? "Limit not specified"
                                                          : "Limit '" + limit + "' is invalid");
    }
    if (verb == "add" && type != "disk" && type != "network") {
        return syntax_error("bandwidthctl", "Invalid type '" + type + "' specified");
    }
    if (verb != "add" && verb != "set" && verb != "remove" && verb != "list") {
        return syntax_error("bandwidthctl", "Invalid parameter '" + verb + "'");
    }
    // Taken before the registry is loaded and held until the function returns, so the load, the
    // change and the save all happen under one lock.
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    if (env.find_machine(a[0], &m, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                         "VBoxManageBandwidthControl.cpp")) {
        return 1;
    }
    bool running = is_session_state(m.state);
    // For "list" the name may be empty or even an option, but that branch never uses the result.
    BandwidthGroup* g = find_group(m, name);
    if (verb == "add") {
        if (running)
            return plain_error("Bandwidth groups cannot be created while the VM is running");
        if (g) {
            ApiError e;
            e.message = "Bandwidth group named '" + name + "' already exists";
            e.code = kObjectInUse;
            e.component = "BandwidthControlWrap";
            e.interface = "IBandwidthControl";
            e.context = "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)";
            e.file = "VBoxManageBandwidthControl.cpp";
            return api_error(e);
        }
        // g is null on this path, so growing the vector leaves no stale pointer in use. The type
        // was limited to "disk" or "network" earlier, so anything but "disk" is stored as
        // "Network".
        m.bandwidth_groups.push_back({name, type == "disk" ? "Disk" : "Network", bytes});
    } else if (verb == "set") {
        if (!g) return group_not_found(name);
        // Changes the limit through the pointer and keeps the group's type. Unlike "add" and
        // "remove", this is permitted while the machine is running.
        g->max_bytes = bytes;
    } else if (verb == "remove") {
        if (running)
            return plain_error("Bandwidth groups cannot be deleted while the VM is running");
        if (!g) return group_not_found(name);
        // A group can be referenced by name from the network setting or from any attachment. Both
        // are checked so that a removal does not leave a reference to a group that is gone.
        bool in_use = m.nic_bandwidth_group1 == name;
        for (const auto& at : m.attachments) in_use = in_use || at.bandwidth_group == name;
        if (in_use) {
            ApiError e;
            e.message = "The bandwidth group '" + name + "' is still in use";
            e.code = kObjectInUse;
            e.component = "BandwidthControlWrap";
            e.interface = "IBandwidthControl";
            e.context = "DeleteBandwidthGroup(name.raw())";
            e.file = "VBoxManageBandwidthControl.cpp";
            return api_error(e);
        }
        // erase needs a position, so the index is recovered by comparing addresses with g. The
        // break matters: after the erase g no longer identifies the removed group.
        for (size_t i = 0; i < m.bandwidth_groups.size(); i++) {
            if (&m.bandwidth_groups[i] == g) {
                m.bandwidth_groups.erase(m.bandwidth_groups.begin() + static_cast<long>(i));
                break;
            }
        }
    } else {
        std::string o;
        // Numbers the machine-readable entries from zero and also shows whether the list was
        // empty.
        int n = 0;
        for (const auto& bg : m.bandwidth_groups) {
            if (machine_readable) {
                // Limits are raw bytes here, for example BandwidthGroup0="Slow",Disk,1048576,
                // whereas the readable form goes through limit_text.
                o += "BandwidthGroup" + std::to_string(n) + "=\"" + bg.name + "\"," + bg.type +
                     "," + std::to_string(bg.max_bytes) + "\n";
            } else {
                o += "Name: '" + bg.name + "', Type: " + bg.type +
                     ", Limit: " + limit_text(bg.max_bytes) + "\n";
            }
            n++;
        }
        // With --machinereadable an empty list yields empty output instead of this sentence.
        if (!machine_readable && n == 0) o = "No bandwidth groups defined\n";
        out(o);
        return 0;
    }
    // Reached only after a successful add, set or remove; "list" has already returned without
    // saving.
    if (save_settings(m)) return 1;
    return 0;
}

// Here the verb comes first and the machine second, the reverse of bandwidthctl.
int cmd_sharedfolder(Env& env, const Args& a) {
    if (a.size() < 2) return syntax_error("sharedfolder", "Not enough parameters");
    const std::string& verb = a[0];
    std::string name, host_path;
    bool transient = false, readonly = false, automount = false;
    for (size_t i = 2; i < a.size();) {
        std::string v;
        if (option_value(a, &i, "--name", &v))
            name = v;
        else if (option_value(a, &i, "--hostpath", &v))
            host_path = v;
        else if (option_value(a, &i, "--auto-mount-point", &v))
            continue;
        else if (a[i] == "--transient")
            transient = true, i++;
        else if (a[i] == "--readonly")
            readonly = true, i++;
        else if (a[i] == "--automount")
            automount = true, i++;
        else
            return syntax_error("sharedfolder", "Invalid parameter '" + a[i] + "'");
    }
    if (verb != "add" && verb != "remove") {
        return syntax_error("sharedfolder", "Invalid parameter '" + verb + "'");
    }
    if (name.empty()) return syntax_error("sharedfolder", "Parameter --name is required");
    if (verb == "add" && host_path.empty()) {
        return syntax_error("sharedfolder", "Parameter --hostpath is required");
    }
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    if (env.find_machine(a[1], &m, "FindMachine(Bstr(pszMachineName).raw(), machine.asOutParam())",
                         "VBoxManageMisc.cpp")) {
        return 1;
    }
    bool running = is_session_state(m.state);
    // The two kinds of folder need opposite states: a transient one requires a running machine, a
    // permanent one requires that it is not running. This applies to both add and remove.
    if (transient && !running) {
        return plain_error("Machine '" + m.name + "' is not currently running.");
    }
    if (!transient && running) return locked_error(m, "VBoxManageMisc.cpp");
    for (size_t i = 0; i < m.shared_folders.size(); i++) {
        SharedFolder& f = m.shared_folders[i];
        // Name and kind must both match, so a permanent and a transient folder may share a name,
        // and removing one leaves the other alone.
        if (f.name != name || f.transient != transient) continue;
        if (verb == "remove") {
            // The erase makes f invalid and shifts later entries, so this branch always returns
            // without continuing the loop.
            m.shared_folders.erase(m.shared_folders.begin() + static_cast<long>(i));
            if (save_settings(m)) return 1;
            return 0;
        }
        ApiError e;
        e.message = "Shared folder named '" + name + "' already exists";
        e.code = kObjectInUse;
        e.context =
            "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, "
            "fAutoMount, Bstr(strAutoMountPoint).raw())";
        return api_error(e);
    }
    // Getting past the loop means nothing matched, which is an error for "remove" but the required
    // condition for "add".
    if (verb == "remove") {
        ApiError e;
        e.message = "Could not find a shared folder named '" + name + "'.";
        e.code = kObjectNotFound;
        e.context = "RemoveSharedFolder(Bstr(name).raw())";
        return api_error(e);
    }
    SharedFolder f;
    f.name = name;
    // Stored as an absolute path, so its meaning does not depend on the directory the command was
    // run from.
    f.host_path = absolute_path(host_path);
    // The error text depends on the parent: for /srv/data/x it is VERR_FILE_NOT_FOUND if /srv/data
    // is a directory, otherwise VERR_PATH_NOT_FOUND.
    if (!file_exists(f.host_path)) {
        ApiError e;
        e.message =
            "RTPathQueryInfo failed on shared folder path '" + f.host_path + "': " +
            (is_directory(dirname_of(f.host_path)) ? "VERR_FILE_NOT_FOUND" : "VERR_PATH_NOT_FOUND");
        e.code = kInvalidArg;
        e.component = "SharedFolderWrap";
        e.interface = "ISharedFolder";
        e.context =
            "CreateSharedFolder(Bstr(pszName).raw(), Bstr(szAbsHostPath).raw(), fWritable, "
            "fAutoMount, Bstr(pszAutoMountPoint).raw())";
        return api_error(e);
    }
    // Folders are writable unless --readonly was given.
    f.writable = !readonly;
    f.auto_mount = automount;
    f.transient = transient;
    m.shared_folders.push_back(f);
    if (save_settings(m)) return 1;
    return 0;
}

}  // namespace standin
