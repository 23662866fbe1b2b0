#include "driver/host_check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/env.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_output.h"
#include "vm/vbox_runner.h"

namespace {

// Each query is bounded like the runner's: a service that hangs must not
// hang the check.
const double kQueryTimeout = 45;

// Below this the start-up calls the slot's disk full; below the warning
// level a VM's snapshots may not fit.
const unsigned long long kDiskFullBytes = 1024ULL * 1024;
const unsigned long long kDiskLowBytes = 1024ULL * 1024 * 1024;

// Enough of /proc/cpuinfo for the first processor's flags on any host.
const size_t kMaxCpuinfoLine = 64 * 1024;

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

std::string quote(const std::string& text) {
    return "\"" + text + "\"";
}

std::string first_line(const std::string& text) {
    size_t start = 0;
    while (start < text.size() && (text[start] == '\n' || text[start] == '\r')) start++;
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 200) line = line.substr(0, 200) + "...";
    return line;
}

// The line of output that names a failure: the first "error:" line, else
// the first line.
std::string failure_line(const std::string& output) {
    size_t at = output.find("error: ");
    if (at == std::string::npos) return first_line(output);
    size_t start = output.rfind('\n', at);
    return first_line(output.substr(start == std::string::npos ? 0 : start + 1));
}

// The value of a "Label: value" line, or empty.
std::string label_value(const std::string& output, const char* label) {
    std::string value;
    vboxmanage::value_after_label(output, label, value);
    return value;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// A job's VM keeps its settings in <slot>/<vm_name>/<vm_name>.vbox, and
// every VM name of a job begins with "kelpa_".
bool is_job_settings_file(const std::string& path) {
    std::string folder = base_name(dir_name(path));
    return starts_with(folder, "kelpa_") && base_name(path) == folder + ".vbox";
}

// VBoxManage's output is not trusted: only a UUID goes into a command line.
bool looks_like_uuid(const std::string& text) {
    if (text.empty() || text.size() > 36) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A medium a job puts in its slot, or one VirtualBox made in a job VM's
// folder (the differencing disks of its snapshots).
bool is_job_medium(const std::string& location) {
    std::string name = base_name(location);
    if (name == "vm_image.vdi" || name == "vm_cache.vdi" || name == "vm_isocontext.iso") {
        return true;
    }
    // vm_image_N.vdi, vm_floppy_N.img
    const struct {
        const char* stem;
        const char* ext;
    } numbered[] = {{"vm_image_", ".vdi"}, {"vm_floppy_", ".img"}};
    for (const auto& n : numbered) {
        size_t a = strlen(n.stem), b = strlen(n.ext);
        if (name.size() > a + b && starts_with(name, n.stem) &&
            name.compare(name.size() - b, b, n.ext) == 0 &&
            all_digits(name.substr(a, name.size() - a - b))) {
            return true;
        }
    }
    if (name == "vm_floppy.img") return true;
    std::string dir = dir_name(location);
    if (base_name(dir) == "Snapshots") dir = dir_name(dir);
    return starts_with(base_name(dir), "kelpa_");
}

struct CPU_FLAGS {
    bool read = false;  // the file held a flags line
    bool vmx = false;
    bool svm = false;
    bool hypervisor = false;  // this computer is itself a virtual machine
};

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
            if (line.size() < kMaxCpuinfoLine) line += static_cast<char>(c);
            continue;
        }
        if (starts_with(line, "flags") && line.find(':') != std::string::npos) {
            flags.read = true;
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
        if (c == EOF) done = true;
    }
    fclose(f);
    return flags;
}

// The module list names vboxdrv (a line "vboxdrv <size> ...").
bool modules_list_driver(const std::string& path, bool& readable) {
    readable = false;
    FILE* f = fopen_regular(path, true);
    if (!f) return false;
    readable = true;
    char buffer[512];
    bool found = false;
    bool line_start = true;
    while (!found && fgets(buffer, sizeof buffer, f)) {
        if (line_start && strncmp(buffer, "vboxdrv ", 8) == 0) found = true;
        line_start = strchr(buffer, '\n') != nullptr;
    }
    fclose(f);
    return found;
}

class HOST_CHECK {
  public:
    HOST_CHECK(Env& env, const HOST_CHECK_INPUTS& in) : env_(env), in_(in) {}

    HOST_REPORT run() {
        bool have_vboxmanage = check_vboxmanage();
        std::string version_output;
        bool answered = have_vboxmanage && check_version(version_output);
        check_kernel_driver(version_output);
        check_home();
        // VirtualBox's own view of the processor comes with the service's
        // answer.
        if (answered) check_service();
        check_hardware_virtualization();
        if (answered) {
            check_extpack();
            check_leftovers();
        }
        check_disk_space();
        return report_;
    }

  private:
    Env& env_;
    const HOST_CHECK_INPUTS& in_;
    HOST_REPORT report_;
    bool driver_loaded_ = false;
    bool service_answers_ = false;
    std::string hostinfo_;

    void add(HOST_LEVEL level, const std::string& subject, const std::string& text,
             const std::string& fix = "") {
        HOST_FINDING f;
        f.level = level;
        f.subject = subject;
        f.text = text;
        f.fix = fix;
        report_.findings.push_back(f);
    }

    COMMAND_RESULT query(const std::string& arguments) {
        RUN_LIMITS limits;
        limits.timeout = kQueryTimeout;
        limits.max_output = kMaxVboxOutput;
        return env_.run("VBoxManage -q " + arguments, limits);
    }

    static bool succeeded(const COMMAND_RESULT& r) {
        return r.started && !r.timed_out && !r.output_cut && r.exit_status == 0;
    }

    static std::string why_failed(const COMMAND_RESULT& r) {
        if (!r.started) return std::string("could not be run: ") + strerror(r.error);
        if (r.timed_out) return "gave no answer within 45 seconds";
        if (r.output_cut) return "printed more than " + std::to_string(kMaxVboxOutput) + " bytes";
        std::string line = failure_line(r.output);
        std::string status = "exited with status " + std::to_string(r.exit_status);
        return line.empty() ? status : status + ": " + quote(line);
    }

    bool check_vboxmanage() {
        std::string found = find_on_path("VBoxManage", in_.path);
        if (found.empty()) {
            add(HOST_LEVEL::PROBLEM, "VBoxManage",
                std::string("not found on PATH (") + (in_.path ? in_.path : "PATH is not set") +
                    ")",
                advice_text(ADVICE::NO_VBOXMANAGE));
            return false;
        }
        add(HOST_LEVEL::OK, "VBoxManage", found);
        return true;
    }

    bool check_version(std::string& output) {
        COMMAND_RESULT r = query("--version");
        output = r.output;
        if (!succeeded(r)) {
            add(HOST_LEVEL::PROBLEM, "VirtualBox version",
                "\"VBoxManage --version\" " + why_failed(r),
                advice_text(ADVICE::VBOXMANAGE_SILENT));
            return false;
        }
        std::string version, display;
        vboxmanage::parse_version_output(r.output, version, display);
        std::string printed;
        // The line that the version was read from (a launcher's warning may
        // come first).
        size_t start = 0;
        while (start < r.output.size()) {
            size_t end = r.output.find('\n', start);
            std::string line = r.output.substr(start, end == std::string::npos ? end : end - start);
            int a = 0, b = 0, c = 0;
            if (vboxmanage::scan_version(line.c_str(), a, b, c)) {
                printed = first_line(line);
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (version == "Unknown") {
            add(HOST_LEVEL::WARNING, "VirtualBox version",
                "unknown: \"VBoxManage --version\" printed " + quote(first_line(r.output)),
                "reinstall VirtualBox if VBoxManage does not work in a terminal either.");
            return true;
        }
        for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
            if (version.find(bad) != std::string::npos) {
                add(HOST_LEVEL::PROBLEM, "VirtualBox version",
                    version + " (" + quote(printed) + "), which jobs refuse",
                    advice_text(ADVICE::OLD_VERSION));
                return true;
            }
        }
        add(HOST_LEVEL::OK, "VirtualBox version", version + " (" + quote(printed) + ")");
        return true;
    }

    void check_kernel_driver(const std::string& version_output) {
        bool modules_readable = false;
        bool listed = modules_list_driver(in_.files.modules, modules_readable);
        bool device = vbox_device_present(in_.files.vbox_device);
        if (output_shows_driver_missing(version_output)) {
            add(HOST_LEVEL::PROBLEM, "kernel driver",
                "not loaded: VBoxManage printed " +
                    quote(first_line(version_output.substr(version_output.find("WARNING: ")))),
                advice_text(ADVICE::KERNEL_DRIVER));
            return;
        }
        if (device) {
            driver_loaded_ = true;
            add(HOST_LEVEL::OK, "kernel driver",
                "loaded (" + in_.files.vbox_device + " exists" +
                    (listed ? ", " + in_.files.modules + " lists vboxdrv" : std::string()) + ")");
            return;
        }
        std::string text = "not loaded: " + in_.files.vbox_device + " does not exist";
        if (listed) {
            text += " although " + in_.files.modules + " lists vboxdrv";
        } else if (modules_readable) {
            text += " and " + in_.files.modules + " does not list vboxdrv";
        }
        add(HOST_LEVEL::PROBLEM, "kernel driver", text, advice_text(ADVICE::KERNEL_DRIVER));
    }

    void check_hardware_virtualization() {
        CPU_FLAGS cpu = read_cpu_flags(in_.files.cpuinfo);
        std::string slot_log;
        // The copy of the last VM log that a job left in this slot, read by
        // the same classifiers as the start-up's diagnosis.
        FILE* f = fopen_regular(in_.working_dir + "/VBox.log", false);
        if (f) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && slot_log.size() < (1u << 24)) {
                slot_log.append(buffer, n);
            }
            fclose(f);
        }
        if (vboxmanage::log_shows_vm_extensions_disabled(slot_log)) {
            add(HOST_LEVEL::PROBLEM, "hardware virtualisation",
                "disabled in the firmware: this slot's VBox.log shows VirtualBox could not turn it "
                "on",
                advice_text(ADVICE::VT_DISABLED));
            return;
        }
        if (vboxmanage::log_shows_vm_extensions_in_use(slot_log)) {
            add(HOST_LEVEL::PROBLEM, "hardware virtualisation",
                "held by another hypervisor: this slot's VBox.log shows it was in use",
                advice_text(ADVICE::VT_IN_USE));
            return;
        }
        std::string vbox_says = label_value(hostinfo_, "Processor supports HW virtualization:");
        std::string host_says;
        if (cpu.read) {
            host_says = cpu.vmx   ? in_.files.cpuinfo + " lists vmx (Intel VT-x)"
                        : cpu.svm ? in_.files.cpuinfo + " lists svm (AMD-V)"
                                  : in_.files.cpuinfo + " lists neither vmx nor svm";
        }
        // Without its driver VirtualBox cannot look, and says "no" whatever
        // the processor offers.
        bool vbox_knows = driver_loaded_ && !vbox_says.empty();
        bool available = vbox_knows ? vbox_says == "yes" : (!cpu.read || cpu.vmx || cpu.svm);
        std::string sources = host_says;
        if (vbox_knows) {
            sources += std::string(sources.empty() ? "" : "; ") +
                       "VirtualBox reports \"Processor supports HW virtualization: " + vbox_says +
                       "\"";
        }
        if (sources.empty()) {
            add(HOST_LEVEL::WARNING, "hardware virtualisation",
                "unknown: " + in_.files.cpuinfo + " could not be read",
                "run this check again once VirtualBox's kernel driver is loaded.");
            return;
        }
        if (available) {
            add(HOST_LEVEL::OK, "hardware virtualisation", "available (" + sources + ")");
            return;
        }
        add(HOST_LEVEL::PROBLEM, "hardware virtualisation",
            (cpu.hypervisor ? "not available inside this virtual machine (" : "not available (") +
                sources + ")",
            advice_text(cpu.hypervisor ? ADVICE::VT_MISSING : ADVICE::VT_DISABLED));
    }

    void check_home() {
        std::string home = virtualbox_home_for(in_.home);
        if (home.empty()) {
            add(HOST_LEVEL::PROBLEM, "VirtualBox home",
                in_.home.home ? "unknown: no init_data.xml here names the project directory"
                              : "unknown: HOME is not set and no init_data.xml here names the "
                                "project directory",
                "run this check in a slot directory of the KELPA client, or set HOME to the "
                "home directory of the client's user.");
            return;
        }
        struct stat st;
        if (stat(home.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                add(HOST_LEVEL::PROBLEM, "VirtualBox home", home + " is not a directory",
                    "remove or rename " + home +
                        " so that VirtualBox can make its home there, or point VBOX_USER_HOME "
                        "to a directory of the client's user.");
            } else if (access(home.c_str(), W_OK | X_OK) != 0) {
                add(HOST_LEVEL::PROBLEM, "VirtualBox home", home + " is not writable",
                    "give the KELPA client's user write access to " + home +
                        " (for example "
                        "\"sudo chown -R $(id -un) " +
                        home + "\").");
            } else {
                add(HOST_LEVEL::OK, "VirtualBox home", home + " is writable");
            }
            return;
        }
        // VirtualBox makes a missing home: its nearest existing parent must
        // let it.
        std::string parent = dir_name(home);
        while (parent != "/" && stat(parent.c_str(), &st) != 0) parent = dir_name(parent);
        if (S_ISDIR(st.st_mode) && access(parent.c_str(), W_OK | X_OK) == 0) {
            add(HOST_LEVEL::OK, "VirtualBox home",
                home + " does not exist yet; VirtualBox can create it");
        } else {
            add(HOST_LEVEL::PROBLEM, "VirtualBox home",
                home + " does not exist and " + parent + " is not writable",
                "create " + home +
                    " for the KELPA client's user, or point VBOX_USER_HOME to a "
                    "directory it can write.");
        }
    }

    void check_service() {
        COMMAND_RESULT r = query("list hostinfo");
        hostinfo_ = r.output;
        std::string message;
        std::vector<std::string> warnings;
        bool ready = vboxmanage::check_hostinfo(r.output, succeeded(r), message, warnings);
        service_answers_ = contains(r.output, "Processor count:");
        if (!service_answers_) {
            add(HOST_LEVEL::PROBLEM, "VirtualBox service",
                "\"VBoxManage list hostinfo\" " + why_failed(r) + "; a job logs " + quote(message),
                advice_text(ADVICE::NO_SERVICE));
        } else if (!ready && !output_shows_driver_missing(r.output)) {
            add(HOST_LEVEL::PROBLEM, "VirtualBox service",
                "\"VBoxManage list hostinfo\" answers, but a job logs " + quote(message),
                "reinstall VirtualBox.");
        } else {
            // A missing driver has its own finding.
            add(HOST_LEVEL::OK, "VirtualBox service", "answers (\"VBoxManage list hostinfo\")");
        }
    }

    void check_extpack() {
        COMMAND_RESULT r = query("list extpacks");
        if (!succeeded(r)) {
            if (service_answers_) {
                add(HOST_LEVEL::WARNING, "extension pack",
                    "\"VBoxManage list extpacks\" " + why_failed(r),
                    "jobs that offer a remote desktop need it; see VirtualBox's error above.");
            }
            return;
        }
        if (vboxmanage::extpack_listed(r.output)) {
            add(HOST_LEVEL::OK, "extension pack",
                "Oracle's pack with the remote desktop (VBoxVRDP)");
            return;
        }
        std::string listed = label_value(r.output, "Pack no. 0:");
        add(HOST_LEVEL::WARNING, "extension pack",
            "Oracle's pack with the remote desktop (VBoxVRDP) is not installed (" +
                (listed.empty() ? std::string("none listed") : "listed: " + quote(listed)) +
                "); jobs still run, without their remote desktop",
            "for jobs that offer a remote desktop, install the Extension Pack of your VirtualBox "
            "version (from VirtualBox's download page) with \"sudo VBoxManage extpack install "
            "FILE\".");
    }

    void check_leftovers() {
        if (!service_answers_) return;
        int found = 0;
        COMMAND_RESULT vms = query("list vms");
        if (succeeded(vms)) found += leftover_vms(vms.output);
        for (const char* kind : {"hdds", "dvds", "floppies"}) {
            COMMAND_RESULT media = query(std::string("list ") + kind);
            if (succeeded(media)) found += leftover_media(media.output, kind);
        }
        if (found == 0) {
            add(HOST_LEVEL::OK, "leftovers",
                "no VM or medium of an ended task in VirtualBox's registry");
        }
    }

    // "name" {uuid} lines.
    int leftover_vms(const std::string& list) {
        int found = 0;
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find('\n', start);
            std::string line =
                list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? list.size() : end + 1;
            size_t open = line.rfind('{');
            size_t close = line.rfind('}');
            if (line.empty() || line[0] != '"' || open == std::string::npos ||
                close == std::string::npos || close < open) {
                continue;
            }
            std::string name = line.substr(1, line.rfind('"', open) - 1);
            std::string uuid = line.substr(open + 1, close - open - 1);
            bool inaccessible = name == "<inaccessible>";
            if (!inaccessible && !starts_with(name, "kelpa_")) continue;
            if (!looks_like_uuid(uuid)) continue;
            // Only queries: the human form names the settings file of an
            // inaccessible VM too.
            COMMAND_RESULT info = query("showvminfo " + uuid);
            std::string settings = label_value(info.output, "Config file:");
            if (settings.empty() || !is_job_settings_file(settings) || file_exists(settings)) {
                continue;
            }
            add(HOST_LEVEL::WARNING, "leftovers",
                "VM " + (inaccessible ? uuid : name + " {" + uuid + "}") +
                    " of an ended task: " + settings + " is gone",
                "remove it with \"VBoxManage unregistervm " + uuid + "\".");
            found++;
        }
        return found;
    }

    int leftover_media(const std::string& list, const char* kind) {
        const char* type = strcmp(kind, "hdds") == 0   ? "disk"
                           : strcmp(kind, "dvds") == 0 ? "dvd"
                                                       : "floppy";
        int found = 0;
        for (const vboxmanage::REGISTERED_MEDIUM& m : vboxmanage::registered_media(list)) {
            if (m.location.empty() || m.location[0] != '/' || !is_job_medium(m.location) ||
                file_exists(m.location)) {
                continue;
            }
            add(HOST_LEVEL::WARNING, "leftovers",
                std::string(type) + " " + m.location + " {" + m.uuid +
                    "} of an ended task: the file is gone",
                std::string("remove it with \"VBoxManage closemedium ") + type + " " + m.uuid +
                    "\".");
            found++;
        }
        return found;
    }

    void check_disk_space() {
        struct statvfs fs;
        if (statvfs(in_.working_dir.c_str(), &fs) != 0) {
            add(HOST_LEVEL::WARNING, "disk space",
                "unknown: " + in_.working_dir + ": " + strerror(errno), "");
            return;
        }
        unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        char amount[64];
        snprintf(amount, sizeof amount, "%.1f GiB",
                 static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
        std::string text = std::string(amount) + " free in " + in_.working_dir;
        if (bytes < kDiskFullBytes) {
            add(HOST_LEVEL::PROBLEM, "disk space", text, advice_text(ADVICE::DISK_FULL));
        } else if (bytes < kDiskLowBytes) {
            add(HOST_LEVEL::WARNING, "disk space", text + "; a VM's disk and snapshots may not fit",
                advice_text(ADVICE::DISK_FULL));
        } else {
            add(HOST_LEVEL::OK, "disk space", text);
        }
    }
};

const char* level_word(HOST_LEVEL level) {
    switch (level) {
        case HOST_LEVEL::OK:
            return "ok";
        case HOST_LEVEL::WARNING:
            return "warning";
        case HOST_LEVEL::PROBLEM:
            return "problem";
    }
    return "";
}

}  // namespace

std::string virtualbox_home_for(const HOME_INPUTS& in) {
    std::string home;
    if (in.vbox_user_home) {
        home = in.vbox_user_home;
    } else if (in.home) {
        home = std::string(in.home) + "/.VirtualBox";
    }
    if (in.using_sandbox || !in.home) {
        home = in.project_dir.empty() ? std::string() : in.project_dir + "/../virtualbox";
    }
    return home;
}

std::string find_on_path(const std::string& name, const char* path_list) {
    if (!path_list) return "";
    std::string list = path_list;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

bool vbox_device_present(const std::string& device) {
    struct stat st;
    return stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool output_shows_driver_missing(const std::string& output) {
    return contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
           contains(output, "WARNING: The VirtualBox kernel modules are not loaded.") ||
           contains(output, "WARNING: The character device /dev/vboxdrv does not exist.");
}

const char* advice_text(ADVICE advice) {
    switch (advice) {
        case ADVICE::NO_VBOXMANAGE:
            return "install VirtualBox (your distribution's virtualbox package or VirtualBox's "
                   "own), or add the folder that holds VBoxManage to the PATH the KELPA client "
                   "starts tasks with; then restart the client.";
        case ADVICE::VBOXMANAGE_SILENT:
            return "run \"VBoxManage --version\" in a terminal to see why it fails; reinstall "
                   "VirtualBox if it does not answer there either.";
        case ADVICE::KERNEL_DRIVER:
            return "load VirtualBox's kernel driver: \"sudo /sbin/vboxconfig\" with VirtualBox's "
                   "own package, \"sudo modprobe vboxdrv\" with a distribution's (Debian and "
                   "Ubuntu: install virtualbox-dkms and the headers of the running kernel "
                   "first); then restart the KELPA client.";
        case ADVICE::NO_SERVICE:
            return "make sure VirtualBox's home is a directory the KELPA client's user can write "
                   "and that \"VBoxManage list hostinfo\" works in a terminal as that user; "
                   "\"vmpilot --check-host\" shows what is wrong.";
        case ADVICE::SERVICE_AND_WINDOW:
            return "either stop asking for VM windows in the KELPA client's settings, or run the "
                   "client as a normal program instead of a service.";
        case ADVICE::OLD_VERSION:
            return "install a newer VirtualBox release.";
        case ADVICE::VT_DISABLED:
            return "restart the computer, open its firmware setup (BIOS or UEFI) and enable the "
                   "processor's virtualisation (Intel: 'VT-x' or 'Intel Virtualization "
                   "Technology'; AMD: 'SVM Mode' or 'AMD-V'); then restart the KELPA client.";
        case ADVICE::VT_MISSING:
            return "this processor offers no VT-x or AMD-V to VirtualBox; when this computer is "
                   "itself a virtual machine, turn on nested virtualisation in the hypervisor "
                   "that runs it, otherwise run this project on another computer.";
        case ADVICE::VT_IN_USE:
            return "close the other hypervisor (KVM, VMware, Hyper-V) while tasks run, for KVM "
                   "\"sudo modprobe -r kvm_intel\" (Intel) or \"sudo modprobe -r kvm_amd\" "
                   "(AMD); then restart the KELPA client.";
        case ADVICE::HOST_MEMORY:
            return "close other programs or let the KELPA client use less memory; the task is "
                   "tried again later.";
        case ADVICE::DISK_FULL:
            return "free disk space on the file system that holds the KELPA client's slots (or "
                   "let the client use more); a job needs room for its VM's disk and snapshots.";
    }
    return "";
}

void log_advice(ADVICE advice) {
    wrapper_log("NOTE: What to do: %s", advice_text(advice));
}

int HOST_REPORT::problems() const {
    int n = 0;
    for (const HOST_FINDING& f : findings) n += f.level == HOST_LEVEL::PROBLEM;
    return n;
}

int HOST_REPORT::warnings() const {
    int n = 0;
    for (const HOST_FINDING& f : findings) n += f.level == HOST_LEVEL::WARNING;
    return n;
}

HOST_REPORT check_host(Env& env, const HOST_CHECK_INPUTS& in) {
    return HOST_CHECK(env, in).run();
}

bool print_host_report(const HOST_REPORT& report, FILE* out) {
    bool written = true;
    for (const HOST_FINDING& f : report.findings) {
        written &= fprintf(out, "%s: %s: %s\n", level_word(f.level), f.subject.c_str(),
                           f.text.c_str()) > 0;
        if (!f.fix.empty()) written &= fprintf(out, "    what to do: %s\n", f.fix.c_str()) > 0;
    }
    int problems = report.problems();
    int warnings = report.warnings();
    if (problems == 0) {
        written &= fprintf(out, "A job can run on this computer (%d warning%s).\n", warnings,
                           warnings == 1 ? "" : "s") > 0;
    } else {
        written &=
            fprintf(out,
                    "No job can run on this computer until %s fixed (%d problem%s, %d "
                    "warning%s).\n",
                    problems == 1 ? "the problem above is" : "the problems above are", problems,
                    problems == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s") > 0;
    }
    return fflush(out) == 0 && written && !ferror(out);
}

int run_host_check() {
    HOST_CHECK_INPUTS in;
    in.path = getenv("PATH");
    in.home.vbox_user_home = getenv("VBOX_USER_HOME");
    in.home.home = getenv("HOME");
    // A client's slot says whether the job runs under a sandboxed client,
    // which decides VirtualBox's home.
    FILE* init = fopen_regular("init_data.xml", true);
    if (init) {
        APP_INIT_DATA aid;
        if (parse_init_data_file(init, aid) == 0) {
            in.home.using_sandbox = aid.using_sandbox;
            in.home.project_dir = aid.project_dir;
        }
        fclose(init);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) in.working_dir = cwd;
    HOST_REPORT report = check_host(default_env(), in);
    if (!print_host_report(report, stdout)) return 2;
    return report.problems() == 0 ? 0 : 1;
}
