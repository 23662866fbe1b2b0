// list hostinfo | extpacks | systemproperties | bridgedifs | vms | runningvms | hdds | dvds |
// floppies | ostypes
#include <sys/utsname.h>

#include <cstdio>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/media.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

// The result is copied into the std::string before u goes out of scope, so no pointer into the
// local buffer escapes.
static std::string kernel_release() {
    struct utsname u;
    return uname(&u) == 0 ? u.release : "unknown";
}

// Fills up with blanks to the given width. A label that is already as long or longer is returned
// whole, with no blank after it. For example, "API version:" has 12 characters and gets 21 blanks
// at width 33.
static std::string pad(const std::string& label, size_t width) {
    std::string s = label;
    while (s.size() < width) s += ' ';
    return s;
}

// Collects the whole report in one string and prints it with a single call. Part of it comes from
// the configuration, part from the running host (time and kernel release), and the rest is fixed
// text.
static int list_hostinfo(Env& env) {
    const HostConfig& c = env.config;
    std::string o;
    // The warning goes ahead of the heading and into the same output as the report, so a parser of
    // this listing has to cope with lines before "Host Information:".
    if (!c.hostinfo_warning.empty()) o += c.hostinfo_warning + "\n";
    o += "Host Information:\n\n";
    o += "Host time: " + iso_time(now_wall()) + "\n";
    std::string n = std::to_string(c.host_cpus);
    // Assumes two threads per core, rounded down but never below one: 8 processors give 4 cores, 5
    // give 2 and 1 gives 1.
    std::string cores = std::to_string(c.host_cpus > 1 ? c.host_cpus / 2 : 1);
    o += "Processor online count: " + n + "\nProcessor count: " + n + "\n";
    o += "Processor online core count: " + cores + "\nProcessor core count: " + cores + "\n";
    // Without its driver VirtualBox cannot query the processor and reports
    // no virtualisation whatever it offers (as 7.2 does).
    const char* hw = c.hw_virt_off || c.kernel_modules_missing ? "no" : "yes";
    // The same word answers for nested paging below, so the two lines cannot contradict each
    // other.
    o += std::string("Processor supports HW virtualization: ") + hw + "\n";
    o += "Processor supports PAE: yes\nProcessor supports long mode: yes\n";
    o += std::string("Processor supports nested paging: ") + hw + "\n";
    // Processors are numbered from 0, so the highest number is one less than the count printed
    // above.
    for (int i = 0; i < c.host_cpus; i++) {
        std::string p = "Processor#" + std::to_string(i);
        o += p + " speed: 2800 MHz\n";
        o += p + " description: Standin(R) Virtual CPU @ 2.80GHz\n";
    }
    o += "Memory size: " + std::to_string(c.host_memory_mb) + " MByte\n";
    o += "Memory available: " + std::to_string(c.host_memory_mb / 2) + " MByte\n";
    o += "Operating system: Linux\nOperating system version: " + kernel_release() + "\n";
    out(o);
    return 0;
}

// The configured value selects one of four answers: "none", "vnc", "new", or for anything else the
// older Oracle pack. The layouts differ on purpose between them, so a parser meets more than one
// form.
static int list_extpacks(Env& env) {
    const std::string& e = env.config.extpack;
    if (e == "none") {
        out("Extension Packs: 0\n");
        return 0;
    }
    std::string v = env.config.version;
    // Splits a version such as "7.0.14r123" at the first character that is neither digit nor dot:
    // ver becomes "7.0.14" and rev, the text after the last "r", becomes "123". With
    // "7.0.14_Debianr123" the distribution suffix falls between the two and is dropped.
    size_t r = v.find_first_not_of("0123456789.");
    std::string ver = v.substr(0, r);
    // A version of digits and dots alone has no revision. Then r is npos, ver is the whole string
    // and the revision is given as 0.
    std::string rev = r == std::string::npos ? "0" : v.substr(v.find_last_of('r') + 1);
    std::string o = "Extension Packs: 1\n";
    if (e == "vnc") {
        // Debian's remote-desktop provider, in place of Oracle's pack.
        o += "Pack no. 0:   VNC\n";
        o += "Version:        " + ver + "\nRevision:       " + rev + "\nEdition:        \n";
        o += "Description:    VNC plugin module\n";
        o += "VRDE Module:    VBoxVNC\nCrypto Module:  \n";
        o += "Usable:         true\nWhy unusable:   \n";
    } else if (e == "new") {
        // This layout starts its values at column 16 and has a "Crypto Module" line; the older one
        // below starts them at column 14 and has no such line.
        o += "Pack no. 0:   Oracle VirtualBox Extension Pack\n";
        o += "Version:        " + ver + "\nRevision:       " + rev + "\nEdition:        \n";
        o += "Description:    Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox "
             "RDP, PXE ROM, Disk Encryption, NVMe, full VM encryption.\n";
        o += "VRDE Module:    VBoxVRDP\nCrypto Module:  VBoxPuelCrypto\n";
        o += "Usable:         true\nWhy unusable:   \n";
    } else {
        o += "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n";
        o += "Version:      " + ver + "\nRevision:     " + rev + "\nEdition:      \n";
        o += "Description:  Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host "
             "Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n";
        o += "VRDE Module:  VBoxVRDP\nUsable:       true\nWhy unusable: \n";
    }
    out(o);
    return 0;
}

// Apart from the machine folder, the extension pack and the Guest Additions image, the values are
// constants and do not follow the configuration.
static int list_systemproperties(Env& env) {
    // Has to exceed the longest label passed to pad, or that label would run into its value.
    // "Default Guest Additions ISO:" has 28 characters, which leaves 5 blanks.
    const size_t w = 33;
    std::string o;
    o += pad("API version:", w) + "7_0\n";
    o += pad("Minimum guest RAM size:", w) + "4 Megabytes\n";
    o += pad("Maximum guest RAM size:", w) + "2097152 Megabytes\n";
    o += pad("Maximum guest CPU count:", w) + "64\n";
    o += pad("Default machine folder:", w) + default_machine_folder(env.home) + "\n";
    o += pad("VRDE auth library:", w) + "VBoxAuth\n";
    // The cases mirror those of list_extpacks, so a new kind of pack has to be added in both
    // places to keep the two listings in agreement.
    o += pad("Default VRDE ext pack:", w) +
         (env.config.extpack == "none"  ? ""
          : env.config.extpack == "vnc" ? "VNC"
          : env.config.extpack == "new" ? "Oracle VirtualBox Extension Pack"
                                        : "Oracle VM VirtualBox Extension Pack") +
         "\n";
    o += pad("Log history count:", w) + "3\n";
    o += pad("Default frontend:", w) + "\n";
    o += pad("Default audio driver:", w) + "ALSA\n";
    o += pad("Autostart database path:", w) + "\n";
    o += pad("Default Guest Additions ISO:", w) + env.config.guest_additions + "\n";
    o += pad("Logging Level:", w) + "all\n";
    o += pad("Proxy Mode:", w) + "System\n";
    o += pad("Proxy URL:", w) + "\n";
    out(o);
    return 0;
}

static int list_bridgedifs(Env& env) {
    std::string o;
    int n = 0;
    for (const std::string& name : env.config.bridged) {
        char mac[16];
        // Ten fixed digits and two from n make 12 characters plus the terminator, which fit in the
        // 16 bytes. The mask keeps the last part at two digits.
        snprintf(mac, sizeof mac, "0800271a2b%02x", n & 0xff);
        o += "Name:            " + name + "\n";
        // The 12 digits of the MAC address serve as the last group of the GUID, which ties both to
        // the same interface.
        o += "GUID:            " + std::string("30687465-0000-4000-8000-") + mac + "\n";
        o += "DHCP:            Disabled\n";
        o += "IPAddress:       192.168.56." + std::to_string(10 + n) + "\n";
        o += "NetworkMask:     255.255.255.0\n";
        o += "IPV6Address:     \nIPV6NetworkMaskPrefixLength: 0\n";
        // Skips the ten fixed digits, which are spelled out here with colons, and takes the last
        // two.
        o += "HardwareAddress: 08:00:27:1a:2b:" + std::string(mac + 10) + "\n";
        o += "MediumType:      Ethernet\nWireless:        No\nStatus:          Up\n";
        o += "VBoxNetworkName: HostInterfaceNetworking-" + name + "\n\n";
        n++;
    }
    out(o);
    return 0;
}

// Serves both "vms" and "runningvms". The lock is taken before the registry is loaded and stays in
// scope until the listing is printed.
static int list_vms(Env& env, bool running_only) {
    HomeLock lock(env.home);
    env.load_registry_locked();
    std::string o;
    for (const auto& e : env.registry.machines) {
        Machine m;
        if (!env.load_registered(e, &m)) {
            // A registered machine that cannot be loaded has no known name or state. It is
            // therefore shown by its UUID in the full list and left out of the running one.
            if (!running_only) o += "\"<inaccessible>\" {" + e.uuid + "}\n";
            continue;
        }
        // Has to come before the state test, so that the filter judges the refreshed state and not
        // the one just loaded.
        env.refresh(&m);
        if (running_only && !is_session_state(m.state)) continue;
        o += "\"" + m.name + "\" {" + m.uuid + "}\n";
    }
    out(o);
    return 0;
}

// The type is compared with the kind stored in the registry entry, which is "disk", "dvd" or
// "floppy" as createmedium and registervm write it.
static int list_media(Env& env, const std::string& type) {
    HomeLock lock(env.home);
    env.load_registry_locked();
    std::string o;
    for (const auto& md : env.registry.media) {
        if (md.type != type) continue;
        int64_t size = file_size(md.location);
        o += "UUID:           " + md.uuid + "\nParent UUID:    base\n";
        // An empty string from access_error means the medium can be reached; here the reason
        // itself is not shown, unlike in showmediuminfo.
        o += std::string("State:          ") +
             (access_error(env, md).empty() ? "created" : "inaccessible") + "\n";
        o += "Type:           normal (base)\nLocation:       " + md.location + "\n";
        o += std::string("Storage format: ") + (type == "dvd" ? "RAW" : "VDI") + "\n";
        // A negative size means there is none to report and prints as 0. The division rounds down,
        // so 1572864 bytes print as 1 MByte.
        o += "Capacity:       " + std::to_string(size < 0 ? 0 : size / 1048576) + " MBytes\n";
        o += "Encryption:     disabled\n\n";
    }
    out(o);
    return 0;
}

// A few of VirtualBox 7.2's guest OS types, in its layout.
static int list_ostypes() {
    // This table serves the listing alone and is printed in this order. Which types createvm
    // accepts is decided by os_type_known from another table, so a type added here has to be added
    // there as well.
    static const struct {
        const char* id;
        const char* description;
        const char* family;
        bool x64;
    } kTypes[] = {
        {"Other", "Other/Unknown", "Other (Other)", false},
        {"Other_64", "Other/Unknown (64-bit)", "Other (Other)", true},
        {"Windows10_64", "Windows 10 (64-bit)", "Windows (Microsoft Windows)", true},
        {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)", "Linux (Linux)", false},
        {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)", "Linux (Linux)", true},
        {"Debian", "Debian (32-bit)", "Linux (Linux)", false},
        {"Debian_64", "Debian (64-bit)", "Linux (Linux)", true},
        {"Linux", "Other Linux (32-bit)", "Linux (Linux)", false},
        {"Linux_64", "Other Linux (64-bit)", "Linux (Linux)", true},
    };
    std::string o = "Supported guest OS types:\n\n";
    for (const auto& t : kTypes) {
        o += std::string("ID / Description: ") + t.id + " -- " + t.description + "\n";
        o += std::string("Family:           ") + t.family + "\n";
        o += std::string("Architecture:     ") + (t.x64 ? "x86 (64-bit)" : "x86") + "\n\n";
    }
    out(o);
    return 0;
}

int cmd_list(Env& env, const Args& a) {
    std::string what;
    // Layout flags are skipped wherever they stand, and of the other words the last one counts:
    // "--long vms" and "vms --long" both list the machines. An unknown flag is taken as the
    // subcommand and ends in the error below.
    for (const std::string& s : a) {
        if (s == "--long" || s == "-l" || s == "--sorted" || s == "-s") continue;
        what = s;
    }
    if (what == "hostinfo") return list_hostinfo(env);
    if (what == "extpacks") return list_extpacks(env);
    if (what == "systemproperties") return list_systemproperties(env);
    if (what == "bridgedifs") return list_bridgedifs(env);
    if (what == "vms") return list_vms(env, false);
    if (what == "runningvms") return list_vms(env, true);
    // Translates the command's plural words into the kinds used by the registry.
    if (what == "hdds") return list_media(env, "disk");
    if (what == "dvds") return list_media(env, "dvd");
    if (what == "floppies") return list_media(env, "floppy");
    if (what == "ostypes") return list_ostypes();
    return syntax_error("list", what.empty() ? "Missing subcommand for 'list' command"
                                             : "Unknown subcommand '" + what + "'");
}

}  // namespace standin
