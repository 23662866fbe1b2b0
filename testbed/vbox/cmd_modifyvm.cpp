// modifyvm <vm> <options...>
#include <cstdlib>
#include <map>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

namespace {

// Changes the settings of a stopped machine by walking the command line one option at a time and
// editing an in-memory copy. The command function takes the home lock, loads the registry and the
// machine, and refuses one that is in a session. Each option name is first turned into its older
// spelling, then handed with its value to the modifier, which checks the value and assigns the
// field. The settings are saved once, after the last option has passed, so a bad third option also
// discards the first two. A failed option reports through the modifier's state: an API exit code,
// an unknown option name or a syntax error text.
const char kFile[] = "VBoxManageModifyVM.cpp";

// Hyphenated 7.0 spellings mapped onto the older ones.
std::string canonical(const std::string& opt) {
    // Built once, on the first call. The lookup is a single step, so an alias must map straight to
    // a name that the modifier handles: a target that is itself an alias would not be resolved
    // further.
    static const std::map<std::string, std::string> kAliases = {
        {"--cable-connected1", "--cableconnected1"},
        {"--bridge-adapter1", "--bridgeadapter1"},
        {"--nat-dns-proxy1", "--natdnsproxy1"},
        {"--nat-pf1", "--natpf1"},
        {"--nic-speed1", "--nicspeed1"},
        {"--nic-bandwidth-group1", "--nicbandwidthgroup1"},
        {"--nic-type1", "--nictype1"},
        {"--mac-address1", "--macaddress1"},
        {"--drag-and-drop", "--draganddrop"},
        {"--vrde-port", "--vrdeport"},
        {"--vrde-address", "--vrdeaddress"},
        {"--vrde-extpack", "--vrdeextpack"},
        {"--vrde-auth-library", "--vrdeauthlibrary"},
        {"--vrde-auth-type", "--vrdeauthtype"},
        {"--vrde-property", "--vrdeproperty"},
        {"--clipboard-mode", "--clipboard"},
        {"--os-type", "--ostype"},
        {"--cpu-execution-cap", "--cpuexecutioncap"},
        {"--usb-ohci", "--usb"},
        {"--audio-driver", "--audio"},
        {"--vrdpaddress", "--vrdeaddress"},
        {"--vrdpport", "--vrdeport"},
        {"--vrdp", "--vrde"},
    };
    // A name without an entry passes through unchanged, so old spellings and unknown options reach
    // the modifier as typed. The value of an option is not looked up here.
    auto it = kAliases.find(opt);
    return it == kAliases.end() ? opt : it->second;
}

// The match is exact and case-sensitive: "tcp" passes against {"tcp", "udp"}, while "TCP" and an
// empty string do not.
bool is_one_of(const std::string& v, std::initializer_list<const char*> set) {
    for (const char* s : set) {
        if (v == s) return true;
    }
    return false;
}

// The start of VirtualBox 7's usage text of modifyvm.
const char kUsage[] =
    "Usage - Change settings for a virtual machine that is stopped:\n"
    "\n"
    "  VBoxManage modifyvm <uuid | vmname> [--name=name] [--groups=group\n"
    "      [,group...]] [--description=description] [--os-type=OS-type]\n"
    "      [--icon-file=filename] [--memory=size-in-MB] [--page-fusion= on | off]\n"
    "      [--vram=size-in-MB] [--acpi= on | off] [--ioapic= on | off]\n"
    "\n"
    "  VBoxManage modifyvm <uuid | vmname> [--nicN= none | null | nat | bridged |\n"
    "      intnet | hostonly | hostonlynet | generic | natnetwork | cloud]\n"
    "      [--nic-typeN= Am79C970A | Am79C973 | 82540EM | 82543GC | 82545EM | virtio\n"
    "      | usbnet] [--cable-connectedN= on | off] [--nic-traceN= on | off]\n"
    "\n"
    "  VBoxManage modifyvm <uuid | vmname> [--nat-netN= network | default]\n"
    "      [--nat-pfN= [rule-name],tcp |\n"
    "      udp,[host-IP],hostport,[guest-IP],guestport] [--nat-pfN=delete=rule-name]\n";

// Applies options to the machine it refers to, which must outlive it. When a method returns false,
// the caller tells the cause from the fields: a non-zero api_rc means the message is already
// printed, unknown means error holds a bare option name, and otherwise error holds the full syntax
// message.
struct Modifier {
    Machine& m;
    const HostConfig& host;
    std::string error;     // syntax error text
    int api_rc = 0;        // non-zero after an API failure was printed
    bool unknown = false;  // error names an option modifyvm does not know
    bool audio_warned = false;

    // Parses v and checks it against the inclusive range lo to hi. The result is stored in *out
    // before the range check, so callers pass a local variable and copy it into the machine after
    // success.
    bool number(const std::string& opt, const std::string& v, long long lo, long long hi,
                long long* out) {
        // Text that does not parse is a syntax error, left for the caller to print. A number
        // outside the range is an API error, printed below at once.
        if (!parse_int(v, out)) {
            error = "Invalid " + opt + " argument '" + v + "'";
            return false;
        }
        if (*out < lo || *out > hi) {
            ApiError e;
            e.message = "Invalid value " + v + " for " + opt + " (must be in range [" +
                        std::to_string(lo) + ", " + std::to_string(hi) + "])";
            e.code = kInvalidArg;
            // substr(2) drops the two dashes: "--memory" with value 2 fails the range [4, 2097152]
            // and gives the context "COMSETTER(memory)(2)".
            e.context = "COMSETTER(" + opt.substr(2) + ")(" + v + ")";
            e.file = kFile;
            api_rc = api_error(e);
            return false;
        }
        return true;
    }

    // Writes straight into the machine field through out, unlike number. On failure only the error
    // text is set, which leads the caller to a syntax error.
    bool flag(const std::string& opt, const std::string& v, bool* out) {
        if (on_off(v, out)) return true;
        error = "Invalid " + opt + " argument '" + v + "'";
        return false;
    }

    // Prints the API error and returns false in every case, so that callers can end with "return
    // nat_error(...)" and pass the failure on in one step.
    bool nat_error(const std::string& text) {
        ApiError e;
        e.message = text;
        e.code = kInvalidArg;
        e.component = "NATEngineWrap";
        e.interface = "INATEngine";
        e.context =
            "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), "
            "RTStrToUInt16(strHostPort), Bstr(strGuestIp).raw(), "
            "RTStrToUInt16(strGuestPort))";
        e.file = kFile;
        api_rc = api_error(e);
        return false;
    }

    // Takes a rule as six comma-separated fields: name, protocol, host IP, host port, guest IP,
    // guest port. The name and both addresses may be empty, but their commas must be there.
    bool add_nat_rule(const std::string& v) {
        std::vector<std::string> f;
        size_t pos = 0;
        while (true) {
            size_t c = v.find(',', pos);
            // Empty fields are kept, because positions carry the meaning: "ssh,tcp,,2222,,22"
            // splits into "ssh", "tcp", "", "2222", "", "22". After the last comma, npos as the
            // length takes the rest of the string.
            f.push_back(v.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
            if (c == std::string::npos) break;
            pos = c + 1;
        }
        long long hp = 0, gp = 0;
        // The field count must be tested first, since the later tests index up to f[5] and rely on
        // short-circuit evaluation. The port limits also make the casts to int below lossless.
        if (f.size() != 6 || !is_one_of(f[1], {"tcp", "udp"}) || !parse_int(f[3], &hp) ||
            !parse_int(f[5], &gp) || hp < 0 || hp > 65535 || gp < 0 || gp > 65535) {
            error = "Invalid NAT rule '" + v + "'";
            return false;
        }
        // The structure holds both addresses before both ports, so the order differs from that of
        // the text: f[4], the guest IP, comes ahead of the host port.
        NatRule r{f[0], f[1], f[2], f[4], static_cast<int>(hp), static_cast<int>(gp)};
        // A rule without a name gets one from its protocol and ports: ",tcp,,8080,,80" becomes
        // "tcp_8080_80". This must happen before the loop below, so that the generated name is
        // checked for duplicates too.
        if (r.name.empty()) r.name = r.proto + "_" + f[3] + "_" + f[5];
        for (const auto& o : m.nat_rules) {
            if (o.name == r.name) return nat_error("A NAT rule of this name already exists");
            if (o.proto == r.proto && o.host_ip == r.host_ip && o.host_port == r.host_port) {
                return nat_error("A NAT rule for this host port and this host IP already exists");
            }
        }
        m.nat_rules.push_back(r);
        return true;
    }

    // Removes the rule whose name matches exactly. It returns right after the erase, so the index
    // is not used on the shifted vector.
    bool delete_nat_rule(const std::string& name) {
        for (size_t i = 0; i < m.nat_rules.size(); i++) {
            if (m.nat_rules[i].name == name) {
                m.nat_rules.erase(m.nat_rules.begin() + static_cast<long>(i));
                return true;
            }
        }
        return nat_error("A NAT rule of this name does not exist");
    }

    // Handles one option whose name is already canonical. On entry *i is the index of the first
    // argument after the option and its value; options that need one more word read a[*i] and
    // advance it.
    bool apply(const std::string& opt, const std::string& v, const Args& a, size_t* i);
};

// Options that take no effect on anything the stand-in models but are valid.
bool ignored_option(const std::string& o) {
    // These names still take a value like other options, but the value is neither checked nor
    // stored: "--pae maybe" succeeds and changes nothing.
    return is_one_of(o, {"--pae",
                         "--longmode",
                         "--hpet",
                         "--nestedpaging",
                         "--largepages",
                         "--vtxvpid",
                         "--vtxux",
                         "--rtcuseutc",
                         "--firmware",
                         "--chipset",
                         "--graphicscontroller",
                         "--mouse",
                         "--keyboard",
                         "--biosbootmenu",
                         "--vrdemulticon",
                         "--vrdereusecon",
                         "--vrdevideochannel",
                         "--ehci",
                         "--xhci",
                         "--usbehci",
                         "--usbxhci",
                         "--audioin",
                         "--audioout",
                         "--pagefusion",
                         "--nested-hw-virt",
                         "--paravirtprovider",
                         "--natnet1",
                         "--nicpromisc1",
                         "--nicbootprio1",
                         "--nicproperty1",
                         "--uartmode1",
                         "--uartmode2",
                         "--accelerate3d",
                         "--accelerate2dvideo",
                         "--monitorcount",
                         "--snapshotfolder",
                         "--defaultfrontend",
                         "--cpuhotplug",
                         "--cpu-profile",
                         "--x2apic"});
}

// Returns true once the option is applied or accepted without effect. Branches that only assign
// fall through to the final return; those with a check return their own result.
bool Modifier::apply(const std::string& opt, const std::string& v, const Args& a, size_t* i) {
    // Holds a number until it has passed its range check. The assignments below end in ", true"
    // because the assigned value would otherwise be the result: "--vram 0" is valid, yet the 0
    // alone would read as failure.
    long long n = 0;
    bool b = false;
    if (opt == "--description")
        m.description = v;
    else if (opt == "--name")
        m.name = v;
    else if (opt == "--ostype")
        m.os_type = v;
    else if (opt == "--groups")
        m.groups = v;
    else if (opt == "--memory")
        return number(opt, v, 4, 2097152, &n) && (m.memory_mb = static_cast<int>(n), true);
    else if (opt == "--cpus")
        return number(opt, v, 1, 64, &n) && (m.cpus = static_cast<int>(n), true);
    else if (opt == "--vram")
        return number(opt, v, 0, 256, &n) && (m.vram_mb = static_cast<int>(n), true);
    else if (opt == "--cpuexecutioncap")
        return number(opt, v, 1, 100, &n) && (m.cpu_cap = static_cast<int>(n), true);
    else if (opt == "--acpi")
        return flag(opt, v, &m.acpi);
    else if (opt == "--ioapic")
        return flag(opt, v, &m.ioapic);
    else if (opt == "--hwvirtex")
        return flag(opt, v, &m.hwvirtex);
    else if (opt == "--usb")
        return flag(opt, v, &m.usb);
    else if (opt == "--cableconnected1")
        return flag(opt, v, &m.cable1);
    else if (opt == "--natdnsproxy1")
        return flag(opt, v, &m.nat_dns_proxy1);
    else if (opt == "--vrde")
        return flag(opt, v, &m.vrde);
    else if (starts_with(opt, "--boot") && opt.size() == 7 && opt[6] >= '1' && opt[6] <= '4') {
        if (!is_one_of(v, {"none", "floppy", "dvd", "disk", "net"})) {
            error = "Invalid boot device '" + v + "'";
            return false;
        }
        // The condition above admits "--boot1" to "--boot4", so the digit at index 6 gives 0 to 3:
        // "--boot3" sets m.boot[2].
        m.boot[opt[6] - '1'] = v;
    } else if (opt == "--nic1") {
        if (!is_one_of(v, {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic",
                           "natnetwork", "cloud"})) {
            error = "Invalid type '" + v + "' specfied for NIC 1";
            return false;
        }
        m.nic1 = v;
    } else if (opt == "--nictype1")
        m.nic_type1 = v;
    else if (opt == "--macaddress1")
        m.mac1 = v;
    else if (opt == "--bridgeadapter1") {
        // VirtualBox takes any name and only warns about one it cannot see;
        // an empty one replaces no name, but not a set one.
        bool listed = v == "none";
        // Once true, listed stays true. It starts as true for "none", so that value brings no
        // warning even though it is no host interface.
        for (const std::string& name : host.bridged) listed = listed || name == v;
        // Built before the checks because both the rejected empty name and an accepted but
        // unlisted name print it.
        std::string warning =
            "VBoxManage: warning: Interface \"" + v + "\" doesn't seem to exist\n";
        // An empty name depends on what is set. With "eth0" stored it is an API error and the
        // adapter stays; with nothing stored it falls through, is assigned and causes just the
        // warning.
        if (v.empty() && !m.bridge_adapter1.empty()) {
            ApiError e;
            e.message = "Empty or null bridged interface name is not valid";
            e.component = "NetworkAdapterWrap";
            e.interface = "INetworkAdapter";
            e.context = "COMSETTER(BridgedInterface)(Bstr(ValueUnion.psz).raw())";
            e.file = kFile;
            api_rc = api_error(e);
            err(warning);
            return false;
        }
        m.bridge_adapter1 = v;
        if (!listed) err(warning);
    } else if (opt == "--audio-enabled")
        return flag(opt, v, &m.audio_enabled);
    else if (opt == "--nicspeed1")
        return number(opt, v, 0, 100000000, &n) && (m.nic_speed1 = static_cast<int>(n), true);
    else if (opt == "--nicbandwidthgroup1") {
        // Detaches the adapter from its group. This has to come before the search, so "none" means
        // no group even if a group bears that name.
        if (v == "none" || v.empty()) {
            m.nic_bandwidth_group1.clear();
            return true;
        }
        // The group must already exist on this machine. An unknown name ends in the API error
        // below and leaves the previous group in place.
        for (const auto& g : m.bandwidth_groups) {
            if (g.name == v) {
                m.nic_bandwidth_group1 = v;
                return true;
            }
        }
        ApiError e;
        e.message = "Could not find a bandwidth group named '" + v + "'";
        e.code = kObjectNotFound;
        e.component = "BandwidthControlWrap";
        e.interface = "IBandwidthControl";
        e.context = "GetBandwidthGroup(Bstr(ValueUnion.psz).raw(), bwGroup.asOutParam())";
        e.file = kFile;
        api_rc = api_error(e);
        return false;
    } else if (opt == "--natpf1") {
        // Deleting takes a third word, the rule name. In "--natpf1 delete ssh", v is "delete" and
        // a[*i] is "ssh"; any other value is read as a new rule.
        if (v == "delete") {
            if (*i >= a.size()) {
                error = "Not enough parameters";
                return false;
            }
            // The increment consumes the rule name. Without it the command loop would take "ssh"
            // for the next option and reject it for lacking the leading dashes.
            return delete_nat_rule(a[(*i)++]);
        }
        return add_nat_rule(v);
    } else if (opt == "--uart1" || opt == "--uart2" || opt == "--lpt1" || opt == "--lpt2") {
        // The digit sits at a different index in each name: "--uart2" has it at 6 and "--lpt2" at
        // 5, and both give slot 1. The exact names tested above keep the index at 0 or 1.
        std::string& slot = opt[2] == 'u' ? m.uart[opt[6] - '1'] : m.lpt[opt[5] - '1'];
        // Both spellings are stored as "off" and take no second word.
        if (v == "off" || v == "disable") {
            slot = "off";
        } else {
            if (*i >= a.size()) {
                error = "Missing argument to '" + opt + "'";
                return false;
            }
            // Joins the two words into the form that showvminfo prints: "--uart1 0x3F8 4" stores
            // "0x3F8 4". The second word is consumed here and neither word is checked.
            slot = v + " " + a[(*i)++];
        }
    } else if (opt == "--audio") {
        if (!is_one_of(
                v, {"none", "null", "default", "oss", "alsa", "pulse", "coreaudio", "dsound"})) {
            error = "Invalid --audio argument '" + v + "'";
            return false;
        }
        // This sets the driver alone. Whether audio is on is held in audio_enabled, and showvminfo
        // reports "none" until that flag is true.
        m.audio = v;
    } else if (opt == "--clipboard") {
        if (!is_one_of(v, {"disabled", "hosttoguest", "guesttohost", "bidirectional"})) {
            error = "Invalid --clipboard argument '" + v + "'";
            return false;
        }
        m.clipboard = v;
    } else if (opt == "--draganddrop") {
        if (!is_one_of(v, {"disabled", "hosttoguest", "guesttohost", "bidirectional"})) {
            error = "Invalid --draganddrop argument '" + v + "'";
            return false;
        }
        m.drag_and_drop = v;
    } else if (opt == "--vrdeextpack")
        m.vrde_ext_pack = v == "default" ? "" : v;
    else if (opt == "--vrdeauthlibrary")
        m.vrde_auth_library = v == "default" ? "" : v;
    else if (opt == "--vrdeauthtype") {
        if (!is_one_of(v, {"null", "external", "guest"})) {
            error = "Invalid --vrdeauthtype argument '" + v + "'";
            return false;
        }
        m.vrde_auth_type = v;
    } else if (opt == "--vrdeaddress")
        m.vrde_properties["TCP/Address"] = v;
    else if (opt == "--vrdeport")
        m.vrde_properties["TCP/Ports"] = v == "default" ? "0" : v;
    else if (opt == "--vrdeproperty") {
        // Splits at the first '=', so the value may contain further ones. "TCP/Ports=5000" writes
        // the same map entry as "--vrdeport 5000", and whichever comes later on the command line
        // wins.
        size_t eq = v.find('=');
        if (eq == std::string::npos) {
            error = "Invalid --vrdeproperty argument '" + v + "'";
            return false;
        }
        m.vrde_properties[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (ignored_option(opt)) {
        (void)b;
    } else {
        // Here error carries the bare name instead of a sentence. The unknown flag tells the
        // command to print the usage text with it.
        error = opt;
        unknown = true;
        return false;
    }
    return true;
}

}  // namespace

int cmd_modifyvm(Env& env, const Args& a) {
    if (a.empty()) return syntax_error("modifyvm", "Not enough parameters");
    // Taken before the registry is read and held until return, so loading, changing and saving
    // form one step for other commands that take the same lock.
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    if (env.find_machine(a[0], &m, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                         kFile)) {
        return 1;
    }
    // Checked before the first option is parsed, so a machine in a session is refused even when
    // the options are wrong as well.
    if (is_session_state(m.state)) return locked_error(m, kFile);
    // The modifier refers to the local m. The two flags not listed here start as false from their
    // own initializers.
    Modifier mod{m, env.config, "", 0};
    for (size_t i = 1; i < a.size();) {
        // raw keeps the argument as typed for messages and for the check of the old audio name,
        // which the canonical name could not tell from the new one.
        std::string raw = a[i], value;
        size_t eq = raw.find('=');
        std::string opt = canonical(eq == std::string::npos ? raw : raw.substr(0, eq));
        if (!starts_with(opt, "--"))
            return syntax_error("modifyvm", "Invalid parameter '" + raw + "'");
        // "--memory=512" uses one argument and "--memory 512" uses two. i must move past them
        // before apply runs, because apply reads extra words from there: for "--natpf1 delete ssh"
        // starting at 1, i becomes 3, the index of "ssh".
        if (eq != std::string::npos) {
            value = raw.substr(eq + 1);
            i++;
        } else if (i + 1 < a.size()) {
            value = a[i + 1];
            i += 2;
        } else {
            return syntax_error("modifyvm", "Missing argument to '" + raw + "'");
        }
        // VirtualBox 7 renamed --audio to --audio-driver; the old name still works.
        if (raw.substr(0, eq) == "--audio" && !version_before(env.config.version, 7, 0) &&
            !mod.audio_warned) {
            err("Warning: --audio is deprecated and will be removed soon. Use --audio-driver "
                "instead!\n");
            // Keeps the warning to one per command, however often the option is repeated.
            mod.audio_warned = true;
        }
        if (!mod.apply(opt, value, a, &i)) {
            // This test comes first because the message has already been printed, and going on
            // would add a syntax error to it.
            if (mod.api_rc) return mod.api_rc;
            if (mod.unknown) return unknown_option(env.config.version, kUsage, mod.error, 1, true);
            return syntax_error("modifyvm", mod.error);
        }
    }
    // The one place where the changes reach the disk. With no options after the machine name, the
    // settings are saved unchanged.
    if (save_settings(m)) return 1;
    return 0;
}

}  // namespace standin
