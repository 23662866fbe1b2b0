// The host check's probes of the host itself: VBoxManage on PATH, the
// kernel driver, hardware virtualisation, VirtualBox's home and free disk
// space.
#include "driver/host_probes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/filesys.h"
#include "vm/vbox_output.h"

namespace {

using host_probe::contains;
using host_probe::dir_name;
using host_probe::first_line;
using host_probe::quote;
using host_probe::starts_with;

// Below this the start-up calls the slot's disk full; below the warning
// level a VM's snapshots may not fit.
const unsigned long long kDiskFullBytes = 1024ULL * 1024;
// Both limits are compared with "<", so exactly 1 GiB free is already reported as OK.
const unsigned long long kDiskLowBytes = 1024ULL * 1024 * 1024;

// Enough of /proc/cpuinfo for the first processor's flags on any host.
const size_t kMaxCpuinfoLine = 64 * 1024;

// read keeps "no flags line found" apart from "the flags lack vmx and svm": the first leaves the
// processor unknown, the second counts against it.
struct CPU_FLAGS {
    bool read = false;  // the file held a flags line
    bool vmx = false;
    bool svm = false;
    bool hypervisor = false;  // this computer is itself a virtual machine
};

// Collects the file line by line and stops at the first flags line, so the first processor listed
// speaks for all of them. A file that cannot be opened or has no such line returns with read
// false.
CPU_FLAGS read_cpu_flags(const std::string& path) {
    CPU_FLAGS flags;
    FILE* f = fopen_regular(path, true);
    if (!f) return flags;
    std::string line;
    int c;
    bool done = false;
    while (!done) {
        c = fgetc(f);
        if (c != EOF && c != '\n') {
            // Characters past the limit are dropped but still consumed, so an overlong line cannot
            // grow the string and the next line still starts in the right place.
            if (line.size() < kMaxCpuinfoLine) line += static_cast<char>(c);
            continue;
        }
        if (starts_with(line, "flags") && line.find(':') != std::string::npos) {
            flags.read = true;
            // Spaces on both ends and tabs turned into spaces let each flag be matched as a whole
            // word. From "flags\t\t: fpu svm" this makes "  fpu svm ", where " svm " is found
            // although it came last; a longer flag such as svm_lock does not match.
            std::string words = " " + line.substr(line.find(':') + 1) + " ";
            for (char& ch : words) {
                if (ch == '\t') ch = ' ';
            }
            flags.vmx = contains(words, " vmx ");
            flags.svm = contains(words, " svm ");
            flags.hypervisor = contains(words, " hypervisor ");
            done = true;
        }
        line.clear();
        // Tested after the line was examined, so a last line without a newline still counts.
        if (c == EOF) done = true;
    }
    fclose(f);
    return flags;
}

// The copy of the last VM log that a job left in this slot (up to 16 MiB),
// read by the same classifiers as the start-up's diagnosis.
std::string read_slot_vm_log(const std::string& working_dir) {
    std::string log;
    FILE* f = fopen_regular(working_dir + "/VBox.log", false);
    if (!f) return log;
    char buffer[4096];
    size_t n;
    // The size is checked before the append, so the log can pass 16 MiB by less than one buffer.
    // It is the beginning of the file that is kept; later lines are not seen by the classifiers.
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && log.size() < (1u << 24)) {
        log.append(buffer, n);
    }
    fclose(f);
    return log;
}

// The module list names vboxdrv (a line "vboxdrv <size> ...").
bool modules_list_driver(const std::string& path, bool& readable) {
    // readable tells the caller whether a false result means "not listed" or "no list to read";
    // the report words the two differently.
    readable = false;
    FILE* f = fopen_regular(path, true);
    if (!f) return false;
    readable = true;
    char buffer[512];
    bool found = false;
    bool line_start = true;
    while (!found && fgets(buffer, sizeof buffer, f)) {
        if (line_start && strncmp(buffer, "vboxdrv ", 8) == 0) found = true;
        // fgets hands over a line longer than the buffer in pieces. Only a piece that follows a
        // newline starts a line, so a "vboxdrv " that happens to open a later piece, as part of
        // another module's user list, is not taken for the module itself.
        line_start = strchr(buffer, '\n') != nullptr;
    }
    fclose(f);
    return found;
}

}  // namespace

namespace host_probe {

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

std::string quote(const std::string& text) {
    return "\"" + text + "\"";
}

// Skips leading line breaks, since output may open with blank lines, and shortens the result to
// fit a report line: a line of 250 characters becomes its first 200 and "...". Empty text, or
// nothing but line breaks, gives an empty string.
std::string first_line(const std::string& text) {
    size_t start = 0;
    while (start < text.size() && (text[start] == '\n' || text[start] == '\r')) start++;
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Output with CRLF endings leaves the carriage return at the end of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 200) line = line.substr(0, 200) + "...";
    return line;
}

// The value of a "Label: value" line, or empty.
std::string label_value(const std::string& output, const char* label) {
    std::string value;
    vboxmanage::value_after_label(output, label, value);
    return value;
}

// A path that ends in a slash gives an empty name: "a/b/" has nothing after its last slash.
std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/h/.VirtualBox" gives "/h", "/h" gives "/" and a bare name gives ".". check_home climbs with
// this until something exists, so repeated calls have to settle at "/" or ".".
std::string dir_name(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool starts_with(const std::string& text, const char* prefix) {
    // compare() cuts the range to the text's length, so a text shorter than the prefix is simply
    // unequal.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The result decides whether check_host asks VirtualBox anything at all. A null path_list finds
// nothing and is reported as an unset PATH.
bool check_vboxmanage(HOST_REPORT& report, const char* path_list) {
    std::string found = find_on_path("VBoxManage", path_list);
    if (found.empty()) {
        report.add(
            HOST_LEVEL::PROBLEM, "VBoxManage",
            std::string("not found on PATH (") + (path_list ? path_list : "PATH is not set") + ")",
            advice_text(ADVICE::NO_VBOXMANAGE));
        return false;
    }
    report.add(HOST_LEVEL::OK, "VBoxManage", found);
    return true;
}

// Weighs the evidence in a fixed order: a launcher's warning decides first, then the device, while
// the module list only adds detail to the text. The result goes on to
// check_hardware_virtualization, which ignores VirtualBox's view of the processor when it is
// false.
bool check_kernel_driver(HOST_REPORT& report, const HOST_FILES& files,
                         const std::string& version_output) {
    bool modules_readable = false;
    bool listed = modules_list_driver(files.modules, modules_readable);
    bool device = vbox_device_present(files.vbox_device);
    // Each sentence this test looks for begins with "WARNING: ", so the find() below cannot miss.
    // A launcher text added without that prefix could make substr() throw.
    if (output_shows_driver_missing(version_output)) {
        report.add(HOST_LEVEL::PROBLEM, "kernel driver",
                   "not loaded: VBoxManage printed " +
                       quote(first_line(version_output.substr(version_output.find("WARNING: ")))),
                   advice_text(ADVICE::KERNEL_DRIVER));
        return false;
    }
    if (device) {
        report.add(HOST_LEVEL::OK, "kernel driver",
                   "loaded (" + files.vbox_device + " exists" +
                       (listed ? ", " + files.modules + " lists vboxdrv" : std::string()) + ")");
        return true;
    }
    std::string text = "not loaded: " + files.vbox_device + " does not exist";
    if (listed) {
        text += " although " + files.modules + " lists vboxdrv";
    } else if (modules_readable) {
        text += " and " + files.modules + " does not list vboxdrv";
    }
    report.add(HOST_LEVEL::PROBLEM, "kernel driver", text, advice_text(ADVICE::KERNEL_DRIVER));
    return false;
}

// Takes the strongest evidence first: a VM log in the slot shows what happened when a VM really
// started, VirtualBox's own answer comes next, and the processor's flags decide when VirtualBox
// cannot tell.
void check_hardware_virtualization(HOST_REPORT& report, const HOST_FILES& files,
                                   const std::string& working_dir, const std::string& hostinfo,
                                   bool driver_loaded) {
    CPU_FLAGS cpu = read_cpu_flags(files.cpuinfo);
    std::string slot_log = read_slot_vm_log(working_dir);
    if (vboxmanage::log_shows_vm_extensions_disabled(slot_log)) {
        report.add(
            HOST_LEVEL::PROBLEM, "hardware virtualisation",
            "disabled in the firmware: this slot's VBox.log shows VirtualBox could not turn it "
            "on",
            advice_text(ADVICE::VT_DISABLED));
        return;
    }
    if (vboxmanage::log_shows_vm_extensions_in_use(slot_log)) {
        report.add(HOST_LEVEL::PROBLEM, "hardware virtualisation",
                   "held by another hypervisor: this slot's VBox.log shows it was in use",
                   advice_text(ADVICE::VT_IN_USE));
        return;
    }
    // Stays empty when the service was not asked or did not give this line; the flags then decide.
    std::string vbox_says = label_value(hostinfo, "Processor supports HW virtualization:");
    std::string host_says;
    if (cpu.read) {
        host_says = cpu.vmx   ? files.cpuinfo + " lists vmx (Intel VT-x)"
                    : cpu.svm ? files.cpuinfo + " lists svm (AMD-V)"
                              : files.cpuinfo + " lists neither vmx nor svm";
    }
    // Without its driver VirtualBox cannot look, and says "no" whatever
    // the processor offers.
    bool vbox_knows = driver_loaded && !vbox_says.empty();
    // With the driver loaded, "no" from VirtualBox outweighs a vmx flag. The true for an unread
    // cpuinfo never reaches the report as "available": without VirtualBox's answer, sources is
    // then empty and the branch for the unknown case returns first.
    bool available = vbox_knows ? vbox_says == "yes" : (!cpu.read || cpu.vmx || cpu.svm);
    std::string sources = host_says;
    if (vbox_knows) {
        sources += std::string(sources.empty() ? "" : "; ") +
                   "VirtualBox reports \"Processor supports HW virtualization: " + vbox_says + "\"";
    }
    if (sources.empty()) {
        report.add(HOST_LEVEL::WARNING, "hardware virtualisation",
                   "unknown: " + files.cpuinfo + " could not be read",
                   "run this check again once VirtualBox's kernel driver is loaded.");
        return;
    }
    if (available) {
        report.add(HOST_LEVEL::OK, "hardware virtualisation", "available (" + sources + ")");
        return;
    }
    // The hypervisor flag changes the advice: inside a virtual machine the setting to change is on
    // the machine that runs it, not in this one's firmware.
    report.add(
        HOST_LEVEL::PROBLEM, "hardware virtualisation",
        (cpu.hypervisor ? "not available inside this virtual machine (" : "not available (") +
            sources + ")",
        advice_text(cpu.hypervisor ? ADVICE::VT_MISSING : ADVICE::VT_DISABLED));
}

void check_home(HOST_REPORT& report, const HOME_INPUTS& home_in) {
    std::string home = virtualbox_home_for(home_in);
    if (home.empty()) {
        report.add(HOST_LEVEL::PROBLEM, "VirtualBox home",
                   home_in.home ? "unknown: no init_data.xml here names the project directory"
                                : "unknown: HOME is not set and no init_data.xml here names the "
                                  "project directory",
                   "run this check in a slot directory of the KELPA client, or set HOME to the "
                   "home directory of the client's user.");
        return;
    }
    struct stat st;
    if (stat(home.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            // stat() follows links, so a link to a directory passes the test above, while a plain
            // file by this name would keep VirtualBox from making its home.
            report.add(HOST_LEVEL::PROBLEM, "VirtualBox home", home + " is not a directory",
                       "remove or rename " + home +
                           " so that VirtualBox can make its home there, or point VBOX_USER_HOME "
                           "to a directory of the client's user.");
        } else if (access(home.c_str(), W_OK | X_OK) != 0) {
            // Creating files in a directory takes both write and search permission, hence W_OK and
            // X_OK together.
            report.add(HOST_LEVEL::PROBLEM, "VirtualBox home", home + " is not writable",
                       "give the KELPA client's user write access to " + home +
                           " (for example "
                           "\"sudo chown -R $(id -un) " +
                           home + "\").");
        } else {
            report.add(HOST_LEVEL::OK, "VirtualBox home", home + " is writable");
        }
        return;
    }
    // VirtualBox makes a missing home: its nearest existing parent must
    // let it.
    std::string parent = dir_name(home);
    while (parent != "/" && stat(parent.c_str(), &st) != 0) parent = dir_name(parent);
    if (S_ISDIR(st.st_mode) && access(parent.c_str(), W_OK | X_OK) == 0) {
        report.add(HOST_LEVEL::OK, "VirtualBox home",
                   home + " does not exist yet; VirtualBox can create it");
    } else {
        report.add(HOST_LEVEL::PROBLEM, "VirtualBox home",
                   home + " does not exist and " + parent + " is not writable",
                   "create " + home +
                       " for the KELPA client's user, or point VBOX_USER_HOME to a "
                       "directory it can write.");
    }
}

void check_disk_space(HOST_REPORT& report, const std::string& working_dir) {
    struct statvfs fs;
    if (statvfs(working_dir.c_str(), &fs) != 0) {
        // A failed query says nothing about the space itself, so it stays a warning and does not
        // make the host check fail.
        report.add(HOST_LEVEL::WARNING, "disk space",
                   "unknown: " + working_dir + ": " + strerror(errno), "");
        return;
    }
    // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize. The cast
    // comes before the multiplication so that a narrower block count cannot overflow: 200000
    // blocks of 4096 bytes are 819200000 bytes, shown as "0.8 GiB" and reported as a warning.
    unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    char amount[64];
    snprintf(amount, sizeof amount, "%.1f GiB",
             static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    std::string text = std::string(amount) + " free in " + working_dir;
    // The levels go by the exact bytes, not the rounded text: 1020 MiB is printed as "1.0 GiB" and
    // is still a warning.
    if (bytes < kDiskFullBytes) {
        report.add(HOST_LEVEL::PROBLEM, "disk space", text, advice_text(ADVICE::DISK_FULL));
    } else if (bytes < kDiskLowBytes) {
        report.add(HOST_LEVEL::WARNING, "disk space",
                   text + "; a VM's disk and snapshots may not fit",
                   advice_text(ADVICE::DISK_FULL));
    } else {
        report.add(HOST_LEVEL::OK, "disk space", text);
    }
}

}  // namespace host_probe

std::string virtualbox_home_for(const HOME_INPUTS& in) {
    std::string home;
    if (in.vbox_user_home) {
        home = in.vbox_user_home;
    } else if (in.home) {
        home = std::string(in.home) + "/.VirtualBox";
    }
    // Runs last and replaces whatever was chosen above, VBOX_USER_HOME included. With "/v", no
    // HOME and project "/p" the result is "/p/../virtualbox"; without a project directory it is
    // empty, which check_home reports as unknown.
    if (in.using_sandbox || !in.home) {
        home = in.project_dir.empty() ? std::string() : in.project_dir + "/../virtualbox";
    }
    return home;
}

std::string find_on_path(const std::string& name, const char* path_list) {
    if (!path_list) return "";
    std::string list = path_list;
    size_t start = 0;
    // "<=" lets a trailing colon count as one more empty entry: for "a:" the second round starts
    // at 2, the list's size, and tries the working directory. An empty list is searched the same
    // way, once.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        // Directories usually carry the execute bit too, so access() alone would accept one; a
        // candidate that fails any of the three tests just moves the search to the next entry.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// A plain file left at the device's path does not count, since only a character device can lead to
// the driver.
bool vbox_device_present(const std::string& device) {
    struct stat st;
    return stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Matches whole sentences and not the bare word "WARNING", so other warnings from VBoxManage are
// not taken for a missing driver. Empty output, as when VBoxManage was not found, matches none.
bool output_shows_driver_missing(const std::string& output) {
    return contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
           contains(output, "WARNING: The VirtualBox kernel modules are not loaded.") ||
           contains(output, "WARNING: The character device /dev/vboxdrv does not exist.");
}
