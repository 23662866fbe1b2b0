/*
 * Gives the VBoxManage subcommands their common ground: reading option words, comparing version
 * numbers, saving a machine's settings and turning ids into display text. The parsing helpers
 * return a bool for a match and deliver the value through a pointer, so a command can try one
 * option name after another on the same word. The error helpers fill an ApiError and hand back the
 * result of api_error, which a command can return as its exit status. None of them takes the home
 * lock; that is left to the commands.
 */
#include <cstdio>
#include <cstring>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

// Accepts both spellings of an option: {"--name", "x"} sets the value to x and moves i by 2, while
// {"--name=x"} moves it by 1. On false neither i nor value has changed, which is what lets callers
// chain these calls in an else-if ladder. The caller must make sure that *i is below a.size().
bool option_value(const Args& a, size_t* i, const std::string& name, std::string* value) {
    const std::string& arg = a[*i];
    if (arg == name) {
        // An option name that is the last word has no value to take. It counts as no match, so the
        // caller's ladder runs on to its "Invalid parameter" branch.
        if (*i + 1 >= a.size()) return false;
        *value = a[*i + 1];
        *i += 2;
        return true;
    }
    // The "=" belongs to the prefix, so "--sizebyte=5" is not taken for "--size". An empty value,
    // as in "--name=", still matches and yields an empty string.
    if (starts_with(arg, name + "=")) {
        *value = arg.substr(name.size() + 1);
        *i += 1;
        return true;
    }
    return false;
}

// The words are matched in lower case only. For other input the result is false and *out keeps its
// old value, so a caller must test the return value before using it.
bool on_off(const std::string& v, bool* out) {
    if (v == "on") {
        *out = true;
        return true;
    }
    if (v == "off") {
        *out = false;
        return true;
    }
    return false;
}

// Compares as numbers, not as text: "7.10" is not before 7.2, because 10 < 2 is false. Anything
// after the second number is ignored, so "7.0.14" gives 7 and 0 and is before 7.1.
bool version_before(const std::string& v, int major, int minor) {
    int a = 0, b = 0;
    // A string without two leading numbers is never "before", so callers treat such a version like
    // a recent one.
    if (sscanf(v.c_str(), "%d.%d", &a, &b) != 2) return false;
    return a < major || (a == major && b < minor);
}

// Returns 0 once the settings are written, otherwise the result of api_error. The folder is tested
// ahead of save_machine so that a deleted folder gets its own error text, code and component.
int save_settings(const Machine& m) {
    ApiError e;
    // VirtualBox writes the settings to "<name>.vbox-tmp" beside the file
    // and renames it; in a folder that was deleted it cannot even start.
    if (!is_directory(m.folder())) {
        const std::string tmp = m.settings_file + "-tmp";
        e.message = "Runtime error opening '" + tmp +
                    "' for overwriting VERR_FILE_NOT_FOUND (File not found.).\n"
                    "/build/virtualbox/src/VBox/Main/src-server/MachineImpl.cpp[9918] "
                    "(nsresult Machine::i_saveSettings(bool*, util::AutoWriteLock&, int))";
        e.code = kFail;
        e.component = "SessionMachine";
        e.context = "SaveSettings()";
        return api_error(e);
    }
    // The folder exists at this point, so a failed save is reported as denied access to the
    // settings file itself.
    if (save_machine(m)) return 0;
    e.message = "Could not save the settings file '" + m.settings_file + "' (VERR_ACCESS_DENIED)";
    e.code = kFileError;
    e.context = "SaveSettings()";
    return api_error(e);
}

// Used after save_registry_locked has returned false. It only reports: changes the command made to
// the registry in memory are not rolled back here.
int registry_error(const Env& env) {
    ApiError e;
    e.message =
        "Could not save the settings file '" + env.registry_path() + "' (VERR_ACCESS_DENIED)";
    e.code = kFileError;
    e.component = "VirtualBoxWrap";
    e.interface = "IVirtualBox";
    e.context = "SaveSettings()";
    return api_error(e);
}

// Only formats the refusal; the caller has already found the machine locked. The file argument
// ends up in the report as the source file that raised the error.
int locked_error(const Machine& m, const std::string& file) {
    ApiError e;
    e.message = "The machine '" + m.name + "' is already locked for a session (or being unlocked)";
    e.code = kInvalidObjectState;
    e.context = "LockMachine(a->session, LockType_Write)";
    e.file = file;
    return api_error(e);
}

// Works by contrast: os_type_description hands an unknown id back unchanged, so a different result
// means the id is in the table. DOS, L4 and QNX are described by their own id and would look
// unknown, hence the explicit tests. A new row whose two strings are equal needs a test here too.
bool os_type_known(const std::string& id) {
    return os_type_description(id) != id || id == "DOS" || id == "L4" || id == "QNX";
}

// Ids are compared exactly, including case, so "debian" does not find "Debian". os_type_known
// depends on an unknown id coming back as it was passed.
std::string os_type_description(const std::string& id) {
    static const char* kTypes[][2] = {
        {"Other", "Other/Unknown"},
        {"Other_64", "Other/Unknown (64-bit)"},
        {"Linux", "Other Linux (32-bit)"},
        {"Linux_64", "Other Linux (64-bit)"},
        {"Linux24", "Linux 2.4 (32-bit)"},
        {"Linux24_64", "Linux 2.4 (64-bit)"},
        {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"},
        {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"},
        {"Ubuntu", "Ubuntu (32-bit)"},
        {"Ubuntu_64", "Ubuntu (64-bit)"},
        {"Debian", "Debian (32-bit)"},
        {"Debian_64", "Debian (64-bit)"},
        {"Fedora", "Fedora (32-bit)"},
        {"Fedora_64", "Fedora (64-bit)"},
        {"RedHat", "Red Hat (32-bit)"},
        {"RedHat_64", "Red Hat (64-bit)"},
        {"Oracle", "Oracle Linux (32-bit)"},
        {"Oracle_64", "Oracle Linux (64-bit)"},
        {"ArchLinux", "Arch Linux (32-bit)"},
        {"ArchLinux_64", "Arch Linux (64-bit)"},
        {"Gentoo", "Gentoo (32-bit)"},
        {"Gentoo_64", "Gentoo (64-bit)"},
        {"OpenSUSE", "openSUSE (32-bit)"},
        {"OpenSUSE_64", "openSUSE (64-bit)"},
        {"WindowsXP", "Windows XP (32-bit)"},
        {"Windows7", "Windows 7 (32-bit)"},
        {"Windows7_64", "Windows 7 (64-bit)"},
        {"Windows10_64", "Windows 10 (64-bit)"},
        {"FreeBSD", "FreeBSD (32-bit)"},
        {"FreeBSD_64", "FreeBSD (64-bit)"},
        {"OpenBSD", "OpenBSD (32-bit)"},
        {"OpenBSD_64", "OpenBSD (64-bit)"},
        {"NetBSD", "NetBSD (32-bit)"},
        {"NetBSD_64", "NetBSD (64-bit)"},
        {"Solaris11_64", "Oracle Solaris 11 (64-bit)"},
        {"Windows2000", "Windows 2000 (32-bit)"},
        {"Windows2003", "Windows 2003 (32-bit)"},
        {"Windows2003_64", "Windows 2003 (64-bit)"},
        {"WindowsXP_64", "Windows XP (64-bit)"},
        {"WindowsVista", "Windows Vista (32-bit)"},
        {"WindowsVista_64", "Windows Vista (64-bit)"},
        {"Windows2008", "Windows 2008 (32-bit)"},
        {"Windows2008_64", "Windows 2008 (64-bit)"},
        {"Windows8", "Windows 8 (32-bit)"},
        {"Windows8_64", "Windows 8 (64-bit)"},
        {"Windows81", "Windows 8.1 (32-bit)"},
        {"Windows81_64", "Windows 8.1 (64-bit)"},
        {"Windows10", "Windows 10 (32-bit)"},
        {"Windows11_64", "Windows 11 (64-bit)"},
        {"Windows2012_64", "Windows 2012 (64-bit)"},
        {"Windows2016_64", "Windows 2016 (64-bit)"},
        {"Windows2019_64", "Windows 2019 (64-bit)"},
        {"Windows2022_64", "Windows 2022 (64-bit)"},
        {"Linux22", "Linux 2.2 (32-bit)"},
        {"Mandriva", "Mandriva (32-bit)"},
        {"Mandriva_64", "Mandriva (64-bit)"},
        {"Turbolinux", "Turbolinux (32-bit)"},
        {"Turbolinux_64", "Turbolinux (64-bit)"},
        {"Xandros", "Xandros (32-bit)"},
        {"Xandros_64", "Xandros (64-bit)"},
        {"Debian10_64", "Debian 10 Buster (64-bit)"},
        {"Debian11_64", "Debian 11 Bullseye (64-bit)"},
        {"Debian12_64", "Debian 12 Bookworm (64-bit)"},
        {"Ubuntu20_LTS_64", "Ubuntu 20.04 LTS (Focal Fossa) (64-bit)"},
        {"Ubuntu22_LTS_64", "Ubuntu 22.04 LTS (Jammy Jellyfish) (64-bit)"},
        {"Ubuntu24_LTS_64", "Ubuntu 24.04 LTS (Noble Numbat) (64-bit)"},
        {"RedHat7_64", "Red Hat 7.x (64-bit)"},
        {"RedHat8_64", "Red Hat 8.x (64-bit)"},
        {"RedHat9_64", "Red Hat 9.x (64-bit)"},
        {"Oracle7_64", "Oracle Linux 7.x (64-bit)"},
        {"Oracle8_64", "Oracle Linux 8.x (64-bit)"},
        {"Oracle9_64", "Oracle Linux 9.x (64-bit)"},
        {"DOS", "DOS"},
        {"L4", "L4"},
        {"QNX", "QNX"},
        {"OS2", "OS/2 (other)"},
    };
    for (const auto& t : kTypes) {
        // The id is a std::string, so this compares characters and not pointers.
        if (id == t[0]) return t[1];
    }
    return id;
}

// The lookup ignores case, but a bus that is not listed is returned in the caller's own spelling,
// not in lower case.
std::string bus_display(const std::string& bus) {
    std::string b = to_lower(bus);
    if (b == "ide") return "IDE";
    if (b == "sata") return "SATA";
    if (b == "scsi") return "SCSI";
    if (b == "floppy") return "Floppy";
    if (b == "sas") return "SAS";
    if (b == "usb") return "USB";
    if (b == "pcie") return "PCIe";
    if (b == "virtio") return "VirtioSCSI";
    return bus;
}

}  // namespace standin
