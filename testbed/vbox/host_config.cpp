/*
 * Turns the text of a configuration file into a HostConfig, answers which conditions apply to a
 * machine name, and picks the injected fault for a command line. load_host_config hands each
 * non-comment line to read_directive, and lines that are not understood collect in `problems`
 * instead of stopping the load. take_fault then works on the parsed rules plus a separate file of
 * use counts, which carries the counts from one process to the next. Patterns are shell globs
 * matched by fnmatch with no flags, so `*` also spans slashes.
 */
#include "testbed/vbox/host_config.h"

#include <fnmatch.h>

#include <map>

#include "testbed/vbox/util.h"

namespace standin {

std::vector<VmCondition> HostConfig::conditions_for(const std::string& vm_name) const {
    std::vector<VmCondition> out;
    for (const auto& c : vm_conditions) {
        if (fnmatch(c.pattern.c_str(), vm_name.c_str(), 0) == 0) out.push_back(c);
    }
    return out;
}

// The first matching condition in file order supplies the argument. On false, `*arg` keeps its old
// value, so a caller can preset a default.
bool HostConfig::has_condition(const std::string& vm_name, const std::string& cond,
                               std::string* arg) const {
    for (const auto& c : conditions_for(vm_name)) {
        if (c.condition == cond) {
            if (arg) *arg = c.arg;
            return true;
        }
    }
    return false;
}

static std::string join_from(const std::vector<std::string>& w, size_t from) {
    std::string out;
    for (size_t i = from; i < w.size(); i++) {
        if (i > from) out += " ";
        out += w[i];
    }
    return out;
}

// Value checks sit inside the branch conditions, so a known directive with a bad value, such as
// "extpack blue", falls through to the final else and is reported like an unknown one.
static bool read_directive(const std::string& line, HostConfig* cfg) {
    std::vector<std::string> w = split_words(line);
    if (w.empty()) return true;
    const std::string& d = w[0];
    long long n = 0;
    if (d == "version" && w.size() >= 2) {
        cfg->version = w[1];
    } else if (d == "kernel-modules" && w.size() == 2) {
        cfg->kernel_modules_missing = w[1] == "missing";
    } else if (d == "packaging" && w.size() == 2 &&
               (w[1] == "oracle" || w[1] == "debian" || w[1] == "binary")) {
        cfg->packaging = w[1];
    } else if (d == "extpack" && w.size() == 2 &&
               (w[1] == "none" || w[1] == "old" || w[1] == "new" || w[1] == "vnc")) {
        cfg->extpack = w[1];
    } else if (d == "hw-virt" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        cfg->hw_virt_off = w[1] == "off";
    } else if (d == "guest-additions") {
        cfg->guest_additions = join_from(w, 1);
    } else if (d == "bridged" && w.size() == 2) {
        // "none" empties the list, but a later "bridged" line can still add to it.
        if (w[1] == "none") {
            cfg->bridged.clear();
        } else {
            cfg->bridged.push_back(w[1]);
        }
    } else if (d == "host-cpus" && w.size() == 2 && parse_int(w[1], &n) && n > 0) {
        cfg->host_cpus = static_cast<int>(n);
    } else if (d == "host-memory-mb" && w.size() == 2 && parse_int(w[1], &n) && n > 0) {
        cfg->host_memory_mb = static_cast<int>(n);
    } else if (d == "hostinfo-warning") {
        cfg->hostinfo_warning = unescape_text(join_from(w, 1));
    } else if (d == "fault" && w.size() >= 4) {
        FaultRule r;
        // The whole trimmed line is the key for the use count, so two identical fault lines share
        // one count, and editing a line starts it again from zero.
        r.key = trim(line);
        // "*" keeps the default count of -1, meaning unlimited; a negative number is refused.
        // "fault 2 startvm* code X" gives count 2, pattern "startvm*", action "code" and argument
        // "X".
        if (w[1] != "*") {
            if (!parse_int(w[1], &n) || n < 0) return false;
            r.count = n;
        }
        r.pattern = w[2];
        r.action = w[3];
        r.arg = unescape_text(join_from(w, 4));
        static const char* kActions[] = {"code",   "comfail", "rpc",   "nocode",
                                         "output", "empty",   "delay", "after-code",
                                         "hang",   "endless", "linger"};
        bool known = false;
        for (const char* a : kActions) known = known || r.action == a;
        if (!known) return false;
        cfg->faults.push_back(r);
    } else if (d == "vm" && w.size() >= 3) {
        cfg->vm_conditions.push_back({w[1], w[2], unescape_text(join_from(w, 3))});
    } else {
        return false;
    }
    return true;
}

bool load_host_config(const std::string& path, HostConfig* cfg) {
    *cfg = HostConfig();
    std::string text;
    // A file that cannot be read leaves the defaults in place and still counts as success.
    if (!read_file(path, &text)) return true;
    bool bridged_seen = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        // The first "bridged" line replaces the default interface list.
        if (starts_with(line, "bridged ") && !bridged_seen) {
            cfg->bridged.clear();
            bridged_seen = true;
        }
        if (!read_directive(line, cfg)) cfg->problems.push_back(line);
    }
    return true;
}

// Each line is a count, a tab and the rule key. Splitting at the first tab keeps later tabs inside
// the key. Lines without a tab or a valid number are skipped, and an absent file means nothing has
// been used.
static std::map<std::string, long long> read_used(const std::string& path) {
    std::map<std::string, long long> used;
    std::string text;
    if (!read_file(path, &text)) return used;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        long long n = 0;
        if (parse_int(line.substr(0, tab), &n)) used[line.substr(tab + 1)] = n;
    }
    return used;
}

bool take_fault(const HostConfig& cfg, const std::string& command_line,
                const std::string& used_path, FaultRule* fired) {
    if (cfg.faults.empty()) return false;
    std::map<std::string, long long> used = read_used(used_path);
    for (const auto& r : cfg.faults) {
        if (fnmatch(r.pattern.c_str(), command_line.c_str(), 0) != 0) continue;
        long long n = used[r.key];
        // With count 2 the rule fires at n = 0 and n = 1; at n = 2 it is passed over and a later
        // matching rule gets its chance. Count 0 never fires.
        if (r.count >= 0 && n >= r.count) continue;
        used[r.key] = n + 1;
        std::string out;
        // The file is rewritten whole, so the counts of the other rules must be carried over too.
        for (const auto& u : used) out += std::to_string(u.second) + "\t" + u.first + "\n";
        write_file_atomic(used_path, out);
        *fired = r;
        return true;
    }
    return false;
}

}  // namespace standin
