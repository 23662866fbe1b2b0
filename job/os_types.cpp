/*
 * Supplies lists of VirtualBox guest OS type ids and looks up a job's name in them. A list comes
 * either from the table built in here or from the text that VBoxManage prints, which the parser
 * reduces to bare ids. The matcher takes either one in the same form and reports whether the name
 * fits exactly, only when case is ignored, or not at all, handing back the spelling used in the
 * list.
 */
#include "job/os_types.h"

#include <cctype>
#include <cstring>

namespace {

// `VBoxManage list ostypes` of VirtualBox 7.2.22 (Debian's 7.2.22_Debianr175245), in its order.
const char* const kVirtualBox72Types[] = {
    "Other",
    "Other_64",
    "Other_arm64",
    "Windows31",
    "Windows95",
    "Windows98",
    "WindowsMe",
    "WindowsNT3x",
    "WindowsNT4",
    "Windows2000",
    "WindowsXP",
    "WindowsXP_64",
    "Windows2003",
    "Windows2003_64",
    "WindowsVista",
    "WindowsVista_64",
    "Windows2008",
    "Windows2008_64",
    "Windows7",
    "Windows7_64",
    "Windows8",
    "Windows8_64",
    "Windows81",
    "Windows81_64",
    "Windows2012_64",
    "Windows10",
    "Windows10_64",
    "Windows2016_64",
    "Windows2019_64",
    "Windows11_64",
    "Windows11_arm64",
    "Windows2022_64",
    "Windows2025_64",
    "WindowsNT",
    "WindowsNT_64",
    "Linux22",
    "Linux24",
    "Linux24_64",
    "Linux26",
    "Linux26_64",
    "ArchLinux",
    "ArchLinux_64",
    "ArchLinux_arm64",
    "Debian",
    "Debian_64",
    "Debian_arm64",
    "Debian31",
    "Debian4",
    "Debian4_64",
    "Debian5",
    "Debian5_64",
    "Debian6",
    "Debian6_64",
    "Debian7",
    "Debian7_64",
    "Debian8",
    "Debian8_64",
    "Debian9",
    "Debian9_64",
    "Debian9_arm64",
    "Debian10",
    "Debian10_64",
    "Debian10_arm64",
    "Debian11",
    "Debian11_64",
    "Debian11_arm64",
    "Debian12",
    "Debian12_64",
    "Debian12_arm64",
    "Debian13_64",
    "Debian13_arm64",
    "Fedora",
    "Fedora_64",
    "Fedora_arm64",
    "Gentoo",
    "Gentoo_64",
    "Mandriva",
    "Mandriva_64",
    "OpenMandriva_Lx",
    "OpenMandriva_Lx_64",
    "PCLinuxOS",
    "PCLinuxOS_64",
    "Mageia",
    "Mageia_64",
    "Oracle",
    "Oracle_64",
    "Oracle_arm64",
    "Oracle4",
    "Oracle4_64",
    "Oracle5",
    "Oracle5_64",
    "Oracle6",
    "Oracle6_64",
    "Oracle7_64",
    "Oracle7_arm64",
    "Oracle8_64",
    "Oracle8_arm64",
    "Oracle9_64",
    "Oracle9_arm64",
    "Oracle10_64",
    "Oracle10_arm64",
    "RedHat",
    "RedHat_64",
    "RedHat3",
    "RedHat3_64",
    "RedHat4",
    "RedHat4_64",
    "RedHat5",
    "RedHat5_64",
    "RedHat6",
    "RedHat6_64",
    "RedHat7_64",
    "RedHat7_arm64",
    "RedHat8_64",
    "RedHat8_arm64",
    "RedHat9_64",
    "RedHat9_arm64",
    "RedHat10_64",
    "RedHat10_arm64",
    "OpenSUSE",
    "OpenSUSE_64",
    "OpenSUSE_Leap_64",
    "OpenSUSE_Leap_arm64",
    "OpenSUSE_Tumbleweed",
    "OpenSUSE_Tumbleweed_64",
    "OpenSUSE_Tumbleweed_arm64",
    "SUSE_LE",
    "SUSE_LE_64",
    "Turbolinux",
    "Turbolinux_64",
    "Ubuntu",
    "Ubuntu_64",
    "Ubuntu_arm64",
    "Ubuntu10_LTS",
    "Ubuntu10_LTS_64",
    "Ubuntu10",
    "Ubuntu10_64",
    "Ubuntu11",
    "Ubuntu11_64",
    "Ubuntu12_LTS",
    "Ubuntu12_LTS_64",
    "Ubuntu12",
    "Ubuntu12_64",
    "Ubuntu13",
    "Ubuntu13_64",
    "Ubuntu14_LTS",
    "Ubuntu14_LTS_64",
    "Ubuntu14",
    "Ubuntu14_64",
    "Ubuntu15",
    "Ubuntu15_64",
    "Ubuntu16_LTS",
    "Ubuntu16_LTS_64",
    "Ubuntu16",
    "Ubuntu16_64",
    "Ubuntu17",
    "Ubuntu17_64",
    "Ubuntu18_LTS",
    "Ubuntu18_LTS_64",
    "Ubuntu18",
    "Ubuntu18_64",
    "Ubuntu19",
    "Ubuntu19_64",
    "Ubuntu20_LTS_64",
    "Ubuntu20_64",
    "Ubuntu21_64",
    "Ubuntu22_LTS_64",
    "Ubuntu22_64",
    "Ubuntu22_arm64",
    "Ubuntu23_64",
    "Ubuntu23_arm64",
    "Ubuntu231_64",
    "Ubuntu231_arm64",
    "Ubuntu24_LTS_64",
    "Ubuntu24_LTS_arm64",
    "Ubuntu24_64",
    "Ubuntu24_arm64",
    "Ubuntu25_64",
    "Ubuntu25_arm64",
    "Lubuntu",
    "Lubuntu_64",
    "Xubuntu",
    "Xubuntu_64",
    "Xandros",
    "Xandros_64",
    "Linux",
    "Linux_64",
    "Linux_arm64",
    "Solaris",
    "Solaris_64",
    "Solaris10U8_or_later",
    "Solaris10U8_or_later_64",
    "Solaris11_64",
    "OpenSolaris",
    "OpenSolaris_64",
    "FreeBSD",
    "FreeBSD_64",
    "FreeBSD_arm64",
    "OpenBSD",
    "OpenBSD_64",
    "OpenBSD_arm64",
    "NetBSD",
    "NetBSD_64",
    "NetBSD_arm64",
    "OS21x",
    "OS2Warp3",
    "OS2Warp4",
    "OS2Warp45",
    "OS2eCS",
    "OS2ArcaOS",
    "OS2",
    "MacOS",
    "MacOS_64",
    "MacOS106",
    "MacOS106_64",
    "MacOS107_64",
    "MacOS108_64",
    "MacOS109_64",
    "MacOS1010_64",
    "MacOS1011_64",
    "MacOS1012_64",
    "MacOS1013_64",
    "DOS",
    "Netware",
    "L4",
    "QNX",
    "JRockitVE",
    "VBoxBS_64",
};

// The sizes are compared first because strcasecmp stops at a NUL byte: without that, "DOS" would
// equal a longer string that starts with "DOS" and a NUL.
bool same_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// The list is built on the first call and shared by all later ones. C++ runs the initializer of a
// local static once even when threads race for it, and the reference stays valid until the
// program's statics are destroyed.
const OS_TYPES& builtin_os_types() {
    static const OS_TYPES types = [] {
        OS_TYPES t;
        t.source = "VirtualBox 7.2";
        for (const char* id : kVirtualBox72Types) t.ids.push_back(id);
        return t;
    }();
    return types;
}

// Goes through the output line by line and keeps the first word after an id label, in the order
// printed and with repeats kept. The old contents of ids are dropped even when nothing is found;
// false means that no id was recognized, as with empty output.
bool parse_os_types(const std::string& output, std::vector<std::string>& ids) {
    ids.clear();
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        // The last line may lack a newline; it then runs to the end of the output.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(pos, end - pos);
        // Moved on before the tests below, so that each continue goes to the next line instead of
        // looping on this one. After a last line without a newline, pos is one past the size,
        // which ends the loop.
        pos = end + 1;
        // "ID / Description: Linux26_64 -- Linux 2.6 ..." (7.1 and later) or
        // "ID:          Linux26_64" (7.0 and earlier).
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        // The whole label has to match, so a line such as "Family ID: Linux" is passed over and a
        // family name is not mistaken for a type id.
        if (key != "ID" && key != "ID / Description") continue;
        size_t start = line.find_first_not_of(" \t", colon + 1);
        // A label with only blanks after it gives no id.
        if (start == std::string::npos) continue;
        // The id ends at the first blank, which cuts off the description, or at the carriage
        // return of a CRLF line. In "ID / Description: Linux26_64 -- Linux 2.6" the colon is at
        // 16, start is 18 and stop is 28, so 10 characters are kept: "Linux26_64".
        size_t stop = line.find_first_of(" \t\r", start);
        ids.push_back(
            line.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
    }
    return !ids.empty();
}

// For CASE, id holds the list's spelling and not the caller's: "linux26_64" gives "Linux26_64". An
// empty list gives NONE.
OS_TYPE_MATCH match_os_type(const OS_TYPES& types, const std::string& name, std::string& id) {
    for (const std::string& known : types.ids) {
        if (known == name) {
            id = known;
            return OS_TYPE_MATCH::EXACT;
        }
    }
    // A second pass, so that an exact match anywhere in the list wins over an earlier entry that
    // differs only in case. Among several such entries the first one is taken.
    for (const std::string& known : types.ids) {
        if (same_ignoring_case(known, name)) {
            id = known;
            return OS_TYPE_MATCH::CASE;
        }
    }
    // Cleared so that a value left from an earlier call is not taken for a match.
    id.clear();
    return OS_TYPE_MATCH::NONE;
}
