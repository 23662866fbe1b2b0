// closemedium, showhdinfo / showmediuminfo
#include <unistd.h>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/media.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

namespace {

const char kFile[] = "VBoxManageDisk.cpp";
const char kOpenContext[] =
    "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
    "fForceNewUuidOnOpen, pMedium.asOutParam())";

bool is_kind(const std::string& s) {
    return s == "disk" || s == "dvd" || s == "floppy";
}

std::string storage_format(const std::string& path) {
    std::string p = to_lower(path);
    if (ends_with(p, ".vmdk")) return "VMDK";
    if (ends_with(p, ".vhd")) return "VHD";
    if (ends_with(p, ".iso") || ends_with(p, ".img")) return "RAW";
    return "VDI";
}

}  // namespace

int cmd_closemedium(Env& env, const Args& a) {
    std::string kind = "disk", key;
    bool del = false;
    bool kind_given = false;
    for (const std::string& s : a) {
        if (s == "--delete") {
            del = true;
        } else if (key.empty() && !kind_given && is_kind(s)) {
            kind = s;
            kind_given = true;
        } else if (key.empty()) {
            key = s;
        } else {
            return syntax_error("closemedium", "Invalid parameter '" + s + "'");
        }
    }
    if (key.empty()) return syntax_error("closemedium", "Disk name or UUID required");
    HomeLock lock(env.home);
    env.load_registry_locked();
    Medium md;
    if (open_medium(env, key, kind, &md, kOpenContext, kFile)) return 1;
    std::vector<MediumUser> users = medium_users(env, md);
    if (!users.empty()) {
        ApiError e;
        e.message = "Medium '" + md.location +
                    "' cannot be closed because it is still attached to " +
                    std::to_string(users.size()) + " virtual machines";
        e.code = kObjectInUse;
        e.component = "MediumWrap";
        e.interface = "IMedium";
        e.context = "Close()";
        e.file = kFile;
        return api_error(e);
    }
    if (del) {
        unlink(md.location.c_str());
        progress_done();
    }
    env.registry.remove_medium(md.uuid);
    env.save_registry_locked();
    return 0;
}

int cmd_showmediuminfo(Env& env, const Args& a, bool hd_alias) {
    std::string kind = "disk", key;
    for (const std::string& s : a) {
        if (!hd_alias && key.empty() && is_kind(s))
            kind = s;
        else if (key.empty() && !starts_with(s, "--"))
            key = s;
        else if (s == "--machinereadable" || s == "-m")
            continue;
        else
            return syntax_error(hd_alias ? "showhdinfo" : "showmediuminfo",
                                "Invalid parameter '" + s + "'");
    }
    if (key.empty()) {
        return syntax_error(hd_alias ? "showhdinfo" : "showmediuminfo",
                            "Medium name or UUID required");
    }
    HomeLock lock(env.home);
    env.load_registry_locked();
    Medium md;
    if (open_medium(env, key, kind, &md, kOpenContext, kFile)) return 1;
    int64_t size = file_size(md.location);
    std::string mb = std::to_string(size < 0 ? 0 : (size + 1048575) / 1048576);
    std::string o = "UUID:           " + md.uuid + "\n";
    o += "Parent UUID:    base\n";
    o += std::string("State:          ") + (size < 0 ? "inaccessible" : "created") + "\n";
    o += "Type:           normal (base)\n";
    o += "Location:       " + md.location + "\n";
    o += "Storage format: " + storage_format(md.location) + "\n";
    o += "Format variant: dynamic default\n";
    o += "Capacity:       " + mb + " MBytes\n";
    o += "Size on disk:   " + mb + " MBytes\n";
    o += "Encryption:     disabled\n";
    std::vector<MediumUser> users = medium_users(env, md);
    for (size_t i = 0; i < users.size(); i++) {
        o += std::string(i == 0 ? "In use by VMs:  " : "                ") + users[i].machine_name +
             " (UUID: " + users[i].machine_uuid + ")\n";
    }
    out(o);
    return 0;
}

}  // namespace standin
