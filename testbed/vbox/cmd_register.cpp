// createvm, registervm, unregistervm
#include <unistd.h>

#include <cstdio>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

// The fixed prefix and six random hex digits make the 12 digits of an address: "a1b2c3" becomes
// 080027A1B2C3. The six come from the first group of the UUID, which has eight digits, so no dash
// gets in.
static std::string random_mac() {
    std::string u = new_uuid().substr(0, 6);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return "080027" + u;
}

// Writes the settings file of a new machine and, with --register, enters it in the registry.
// Arguments are checked before the lock is taken; clashes with existing files and machines are
// checked under it.
int cmd_createvm(Env& env, const Args& a) {
    // What is preset here is what a machine gets if the option is missing. An empty uuid or base
    // means "not given" and is filled in further down.
    std::string name, base, os = "Other", uuid, groups = "/";
    bool reg = false;
    for (size_t i = 0; i < a.size();) {
        std::string v;
        if (option_value(a, &i, "--name", &v))
            name = v;
        else if (option_value(a, &i, "--basefolder", &v))
            base = v;
        else if (option_value(a, &i, "--ostype", &v))
            os = v;
        else if (option_value(a, &i, "--uuid", &v))
            uuid = v;
        else if (option_value(a, &i, "--groups", &v))
            groups = v;
        else if (option_value(a, &i, "--platform-architecture", &v))
            continue;
        else if (a[i] == "--register")
            reg = true, i++;
        else if (a[i] == "--default")
            i++;
        else
            return syntax_error("createvm", "Invalid parameter '" + a[i] + "'");
    }
    if (name.empty()) return syntax_error("createvm", "Parameter --name is required");
    if (!uuid.empty() && !looks_like_uuid(uuid)) {
        return syntax_error("createvm", "Invalid UUID format " + uuid);
    }
    // From 7.1 on VirtualBox refuses an OS type it does not know.
    if (!version_before(env.config.version, 7, 1) && !os_type_known(os)) {
        // Under version 7.0 any type passes; under 7.1 an unlisted one ends here. A version that
        // cannot be parsed is not "before" 7.1, so the check applies to it as well.
        return plain_error("Unknown or invalid guest OS type given.");
    }
    if (base.empty()) base = default_machine_folder(env.home);
    std::string folder = absolute_path(base);
    // A group starts with its own slash and is appended as it is: base /vms, group /lab and name a
    // give /vms/lab/a/a.vbox. The root group "/" adds no folder.
    if (groups != "/" && !groups.empty()) folder += groups;
    std::string file = folder + "/" + name + "/" + name + ".vbox";

    HomeLock lock(env.home);
    env.load_registry_locked();
    ApiError e;
    e.context = "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ...)";
    e.component = "VirtualBoxWrap";
    e.interface = "IVirtualBox";
    // Tests the file and not the registry, so a machine that was created but never registered is
    // not overwritten.
    if (file_exists(file)) {
        e.message = "Machine settings file '" + file + "' already exists";
        e.code = kFileError;
        return api_error(e);
    }
    Machine m;
    m.settings_file = file;
    // Braces are removed so that the comparison with the registry entries below is between bare
    // UUIDs.
    m.uuid = uuid.empty() ? new_uuid() : strip_braces(uuid);
    // Done with or without --register, so a file is never written with a UUID that is already
    // registered.
    for (const auto& r : env.registry.machines) {
        if (r.uuid == m.uuid) {
            e.message = "A machine with UUID {" + m.uuid + "} is already registered";
            e.code = kObjectInUse;
            return api_error(e);
        }
    }
    m.name = name;
    m.os_type = os;
    m.groups = groups;
    m.mac1 = random_mac();
    m.set_state("poweroff");
    // The file is written before the registry is touched, so a failure here leaves no entry that
    // points to a missing file.
    if (!save_machine(m)) {
        e.message = "Could not create the machine folder '" + m.folder() + "' (VERR_ACCESS_DENIED)";
        e.code = kFileError;
        return api_error(e);
    }
    // Without --register the settings file is left on disk unregistered, and registervm can add it
    // later.
    if (reg) {
        env.registry.machines.push_back({m.uuid, file});
        if (!env.save_registry_locked()) return registry_error(env);
    }
    out("Virtual machine '" + name + "' is created" + (reg ? " and registered" : "") +
        ".\nUUID: " + m.uuid + "\nSettings file: '" + file + "'\n");
    return 0;
}

// Translates the type of an attachment into the kind of a registry entry; "hdd" and anything else
// not listed become "disk".
static std::string medium_kind(const std::string& attach_type) {
    if (attach_type == "dvddrive") return "dvd";
    if (attach_type == "fdd") return "floppy";
    return "disk";
}

int cmd_registervm(Env& env, const Args& a) {
    if (a.size() != 1) return syntax_error("registervm", "Incorrect number of parameters");
    // The registry keeps this path, so it must not depend on the directory the command was started
    // in.
    std::string file = absolute_path(a[0]);
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    ApiError e;
    e.context = "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())";
    // Tested separately from loading, so that a missing file and one that cannot be read as
    // settings get different messages and codes.
    if (!file_exists(file)) {
        e.message = "Runtime error opening '" + file + "' for reading: -102 (File not found.).";
        e.code = kFileError;
        return api_error(e);
    }
    if (!load_machine(file, &m)) {
        e.message = "Could not load the settings file '" + file + "' (VERR_LOAD_ERROR)";
        e.code = 0x80bb000a;
        return api_error(e);
    }
    // Machines are told apart by UUID, not by name or path, so a copied settings file with the
    // same UUID is refused.
    for (const auto& r : env.registry.machines) {
        if (r.uuid == m.uuid) {
            e.message = "Cannot register the machine '" + m.name + "' (" + m.uuid +
                        ") because a machine with the same UUID is already registered";
            e.code = kObjectInUse;
            e.component = "VirtualBoxWrap";
            e.interface = "IVirtualBox";
            e.context = "RegisterMachine(machine)";
            return api_error(e);
        }
    }
    env.registry.machines.push_back({m.uuid, file});
    for (const auto& at : m.attachments) {
        // Skips empty drives and media that are already known. As the registry grows within this
        // loop, a medium attached twice is also entered just once.
        if (at.medium.empty() || env.registry.find_medium_by_path(at.medium)) continue;
        env.registry.media.push_back(
            {at.uuid.empty() ? new_uuid() : at.uuid, at.medium, medium_kind(at.type)});
    }
    // One save covers the machine and its media. The earlier returns all come before it, so a
    // refused command leaves the stored registry as it was.
    if (!env.save_registry_locked()) return registry_error(env);
    env.refresh(&m);
    return 0;
}

// Removes the machine's files; hard disks go always, other media with `all`.
static void delete_machine_files(Env& env, Machine& m, bool all) {
    // Changes the registry in memory only; the caller has to save it afterwards. A medium that is
    // not deleted also keeps its entry.
    for (const auto& at : m.attachments) {
        if (at.medium.empty()) continue;
        if (at.type == "hdd" || all) {
            unlink(at.medium.c_str());
            if (Medium* md = env.registry.find_medium_by_path(at.medium)) {
                env.registry.remove_medium(md->uuid);
            }
        }
    }
    unlink(m.settings_file.c_str());
    unlink((m.settings_file + "-prev").c_str());
    unlink(m.run_file().c_str());
    // A VM process or a VBoxManage killed while it wrote one of these left
    // a temporary file that would keep the folder.
    remove_atomic_leftovers(m.settings_file);
    remove_atomic_leftovers(m.run_file());
    remove_tree(m.log_folder());
    remove_tree(m.snapshot_folder());
    // Has to be last, because rmdir removes only an empty directory. If other files are left in
    // the folder, it stays.
    rmdir(m.folder().c_str());
}

// Takes a machine out of the registry and then either deletes its files or just closes its hard
// disks. The registry is saved once at the end, except for an inaccessible machine, which has its
// own short path.
int cmd_unregistervm(Env& env, const Args& a) {
    std::string key;
    // --delete-all implies --delete and adds the media that are not hard disks, so del_all is
    // never set without del.
    bool del = false, del_all = false;
    for (const std::string& s : a) {
        if (s == "--delete")
            del = true;
        else if (s == "--delete-all")
            del = del_all = true;
        else if (key.empty() && !starts_with(s, "--"))
            key = s;
        else
            return syntax_error("unregistervm", "Invalid parameter '" + s + "'");
    }
    if (key.empty()) return syntax_error("unregistervm", "VM name required");
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    // The quiet lookup comes first so that an inaccessible machine can be handled without an error
    // being printed. Only a key in UUID form gets this chance, as no name is known for such a
    // machine.
    if (!env.find_machine_quiet(key, &m) && looks_like_uuid(key)) {
        // An inaccessible machine (its settings file is gone) is unregistered
        // by its UUID; nothing is known about its media.
        for (const auto& e : env.registry.machines) {
            // The missing settings file is required as well, so a machine whose file exists but
            // was not found goes on to the regular lookup below.
            if (e.uuid != strip_braces(key) || file_exists(e.settings_file)) continue;
            unlink(env.memory_path(e.uuid).c_str());
            env.registry.remove_machine(e.uuid);
            env.save_registry_locked();
            return 0;
        }
    }
    // Looks the machine up again, this time with the details needed for an error report; nonzero
    // means it was not found.
    if (env.find_machine(key, &m, "FindMachine(Bstr(VMName).raw(), machine.asOutParam())",
                         "VBoxManageMisc.cpp")) {
        return 1;
    }
    // Stands before the first change, so a machine in a session keeps its entry, its files and its
    // media.
    if (is_session_state(m.state)) {
        ApiError e;
        e.message = "Cannot unregister the machine '" + m.name + "' while it is locked";
        e.code = kInvalidObjectState;
        e.context =
            "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
            "ComSafeArrayAsOutParam(aMedia))";
        return api_error(e);
    }
    env.registry.remove_machine(m.uuid);
    unlink(env.memory_path(m.uuid).c_str());
    if (del) {
        delete_machine_files(env, m, del_all);
        progress_done();
    } else {
        // Detached hard disks are closed; the files stay.
        for (const auto& at : m.attachments) {
            // Attached DVD and floppy images keep their registry entries, since other machines may
            // use them; empty drives have nothing to close.
            if (at.type != "hdd" || at.medium.empty()) continue;
            if (Medium* md = env.registry.find_medium_by_path(at.medium)) {
                env.registry.remove_medium(md->uuid);
            }
        }
    }
    // Writes the removal of the machine and of its media together, after both branches have made
    // their changes in memory.
    env.save_registry_locked();
    return 0;
}

}  // namespace standin
