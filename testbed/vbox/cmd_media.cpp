// createmedium, closemedium, showhdinfo / showmediuminfo
#include <unistd.h>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/media.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

namespace {

// Names the source file in the error reports of this group of commands.
const char kFile[] = "VBoxManageDisk.cpp";
const char kOpenContext[] =
    "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
    "fForceNewUuidOnOpen, pMedium.asOutParam())";

// These words are both what the user types and what is stored as the kind of a medium, so a new
// one has to be recognised by list_media's callers too.
bool is_kind(const std::string& s) {
    return s == "disk" || s == "dvd" || s == "floppy";
}

// Judges by the file name alone and never opens the image. Case is ignored, so "A.ISO" is RAW; a
// name without a known ending counts as VDI.
std::string storage_format(const std::string& path) {
    std::string p = to_lower(path);
    if (ends_with(p, ".vmdk")) return "VMDK";
    if (ends_with(p, ".vhd")) return "VHD";
    if (ends_with(p, ".iso") || ends_with(p, ".img")) return "RAW";
    return "VDI";
}

}  // namespace

// The image is a small file that carries only its header; its size is not
// allocated (the stand-in reports capacities from file sizes).
int cmd_createmedium(Env& env, const Args& a) {
    std::string kind = "disk", filename, size, size_bytes;
    // The loop header does not advance i. A branch that goes on must do so itself, either by i++
    // or through a matching option_value; otherwise the loop would not end.
    for (size_t i = 0; i < a.size();) {
        std::string v;
        // The kind is recognised as the very first word only. The same word later on is refused as
        // an invalid parameter.
        if (i == 0 && is_kind(a[0])) {
            kind = a[0];
            i++;
        } else if (option_value(a, &i, "--filename", &v)) {
            filename = v;
        } else if (option_value(a, &i, "--size", &v)) {
            size = v;
        } else if (option_value(a, &i, "--sizebyte", &v)) {
            size_bytes = v;
        } else if (option_value(a, &i, "--format", &v) || option_value(a, &i, "--variant", &v) ||
                   option_value(a, &i, "--property", &v)) {
            // These options are accepted so that usual command lines work, but their values are
            // dropped. option_value has already moved i past them.
            continue;
        } else {
            return syntax_error("createmedium", "Invalid parameter '" + a[i] + "'");
        }
    }
    if (filename.empty()) return syntax_error("createmedium", "Parameter --filename is required");
    long long n = 0;
    if (size.empty() && size_bytes.empty()) {
        return syntax_error("createmedium", "Parameter --size is required");
    }
    // --size wins if both sizes are given. The number is checked, with zero allowed and negatives
    // refused, but is not used for the file that is written.
    if (!parse_int(size.empty() ? size_bytes : size, &n) || n < 0) {
        return syntax_error("createmedium", "Invalid size");
    }
    // Taken before the registry is loaded and held to the end of the function, so the check for an
    // existing medium and the new entry form one step for commands that use the same lock.
    HomeLock lock(env.home);
    env.load_registry_locked();
    const std::string path = absolute_path(filename);
    // The fields common to both failures are filled in once; below, only the message differs.
    ApiError e;
    e.component = "MediumWrap";
    e.interface = "IMedium";
    e.callee = false;
    e.context = "RTEXITCODE handleCreateMedium(HandlerArg*)";
    e.file = kFile;
    e.code = kFileError;
    // A path that is still registered is refused even if its file is gone, since a second entry
    // for it would make lookups by path ambiguous.
    if (file_exists(path) || env.registry.find_medium_by_path(path)) {
        err("0%...VBOX_E_FILE_ERROR\n");
        e.message = "Failed to create medium\nCould not create the medium storage unit '" + path +
                    "'.\nVDI: cannot create image '" + path + "' (VERR_ALREADY_EXISTS)";
        return api_error(e);
    }
    // The same UUID goes into the file's header and the registry entry, which is what lets the two
    // be matched later.
    const std::string uuid = new_uuid();
    // The folder must exist already; it is not created here. The test comes first so that no write
    // is tried in a missing folder.
    if (!is_directory(dirname_of(path)) || !write_file_atomic(path, "#uuid " + uuid + "\n")) {
        err("0%...VBOX_E_FILE_ERROR\n");
        e.message = "Failed to create medium\nCould not create the medium storage unit '" + path +
                    "'.\nVDI: cannot create image '" + path + "' (VERR_PATH_NOT_FOUND)";
        return api_error(e);
    }
    // Added only after the file was written, so a failed write leaves no entry behind.
    env.registry.media.push_back({uuid, path, kind});
    env.save_registry_locked();
    out("Medium created. UUID: " + uuid + "\n");
    progress_done();
    return 0;
}

// Drops a medium from the registry and, with --delete, its file as well. Words are sorted out
// before the lock is taken, so a wrong command line touches nothing.
int cmd_closemedium(Env& env, const Args& a) {
    std::string kind = "disk", key;
    bool del = false;
    // Lets one kind word through as the kind and takes a second as the key, so in "disk dvd" the
    // medium looked up is named "dvd".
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
    // A nonzero result means that no medium was opened; the command ends with status 1 and adds no
    // message of its own.
    if (open_medium(env, key, kind, &md, kOpenContext, kFile)) return 1;
    std::vector<MediumUser> users = medium_users(env, md);
    // Must stay ahead of the deletion below: an image that a machine still uses keeps both its
    // file and its entry.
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

// Serves two command names. With hd_alias set the kind is always "disk", a word such as "dvd" is
// taken as the medium's name, and errors speak of "showhdinfo".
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
    // Rounds up to whole MBytes, so 1 byte gives 1 and 1048577 bytes give 2. A negative size,
    // where there is none to report, gives 0.
    std::string mb = std::to_string(size < 0 ? 0 : (size + 1048575) / 1048576);
    std::string o = "UUID:           " + md.uuid + "\n";
    o += "Parent UUID:    base\n";
    // Kept in a variable because it decides the state and is also printed as the reason. An
    // inaccessible medium that could be opened is still a successful answer with status 0.
    const std::string access = access_error(env, md);
    o += std::string("State:          ") + (access.empty() ? "created" : "inaccessible") + "\n";
    if (!access.empty()) o += "Access Error:   " + access + "\n";
    o += "Type:           normal (base)\n";
    o += "Location:       " + md.location + "\n";
    o += "Storage format: " + storage_format(md.location) + "\n";
    o += "Format variant: dynamic default\n";
    o += "Capacity:       " + mb + " MBytes\n";
    o += "Size on disk:   " + mb + " MBytes\n";
    o += "Encryption:     disabled\n";
    std::vector<MediumUser> users = medium_users(env, md);
    for (size_t i = 0; i < users.size(); i++) {
        // The first user carries the label; further ones get 16 blanks, the label's width, so that
        // the names line up.
        o += std::string(i == 0 ? "In use by VMs:  " : "                ") + users[i].machine_name +
             " (UUID: " + users[i].machine_uuid + ")\n";
    }
    out(o);
    return 0;
}

// internalcommands sethduuid <file> [<uuid>]: writes a UUID (a new one
// unless given) into the image's header without the service, so that a
// registered entry of that file no longer matches it.
int cmd_internalcommands(Env& env, const Args& a) {
    if (a.empty() || a[0] != "sethduuid") {
        err("Usage: VBoxManage internalcommands <command> [command arguments]\n\n");
        error_lines(a.empty() ? "Missing command" : "Unknown command '" + a[0] + "'");
        return 1;
    }
    if (a.size() < 2 || a.size() > 3) {
        err("Usage: VBoxManage internalcommands sethduuid <filepath> [<uuid>]\n\n");
        error_lines("Not enough parameters");
        return 1;
    }
    // Checked before the lock is taken or the file looked at, so a malformed UUID changes nothing.
    if (a.size() == 3 && !looks_like_uuid(a[2])) {
        error_lines("Invalid UUID parameter");
        return 1;
    }
    // The registry is deliberately not loaded or saved here: its entry keeps the old UUID while
    // the header gets the new one.
    HomeLock lock(env.home);
    const std::string path = absolute_path(a[1]);
    if (!file_exists(path) || is_directory(path)) {
        error_lines("Format autodetect failed: VERR_FILE_NOT_FOUND");
        return 1;
    }
    // Braces around a given UUID are removed, so the header holds the bare form, just as
    // createmedium writes it.
    const std::string uuid = a.size() == 3 ? strip_braces(a[2]) : new_uuid();
    if (!write_header_uuid(path, uuid)) {
        error_lines("Cannot open the image: VERR_ACCESS_DENIED");
        return 1;
    }
    out("UUID changed to: " + uuid + "\n");
    return 0;
}

}  // namespace standin
