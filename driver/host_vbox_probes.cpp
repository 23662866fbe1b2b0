// The host check's probes of VirtualBox: its version, its service, the
// extension pack and the leftovers of ended tasks in its registry. Every
// command is a query through the runner.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/host_probes.h"
#include "vm/vbox_output.h"

namespace {

using host_probe::base_name;
using host_probe::dir_name;
using host_probe::first_line;
using host_probe::starts_with;

// The line of output that names a failure: the first "error:" line, else
// the first line.
std::string failure_line(const std::string& output) {
    // The match may sit inside a line, as in "VBoxManage: error: X", so rfind steps back to the
    // newline before it and the whole line is kept. With no newline before the match, the line
    // starts at offset 0.
    size_t at = output.find("error: ");
    if (at == std::string::npos) return first_line(output);
    size_t start = output.rfind('\n', at);
    return first_line(output.substr(start == std::string::npos ? 0 : start + 1));
}

// lstat does not follow links, so a dangling symbolic link still counts as existing and is not
// reported as gone.
bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A job's VM keeps its settings in <slot>/<vm_name>/<vm_name>.vbox, and
// every VM name of a job begins with "kelpa_".
bool is_job_settings_file(const std::string& path) {
    // For /s/0/kelpa_a/kelpa_a.vbox the folder is kelpa_a and the file name matches it. A settings
    // file named differently from its folder is not taken for a job's, so leftover_vms passes its
    // VM over.
    std::string folder = base_name(dir_name(path));
    return starts_with(folder, "kelpa_") && base_name(path) == folder + ".vbox";
}

// VBoxManage's output is not trusted: only a UUID goes into a command line.
bool looks_like_uuid(const std::string& text) {
    // 36 is the length of a full UUID, 32 hex digits and 4 hyphens. Empty text has to be refused
    // here, as the loop would let it through.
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
        // For vm_image_12.vdi, a is 9, b is 4 and the size 15, which leaves the 2 characters "12"
        // to test. The size test comes first so that the subtractions cannot wrap around;
        // vm_image_.vdi, with 13 characters, fails it.
        size_t a = strlen(n.stem), b = strlen(n.ext);
        if (name.size() > a + b && starts_with(name, n.stem) &&
            name.compare(name.size() - b, b, n.ext) == 0 &&
            all_digits(name.substr(a, name.size() - a - b))) {
            return true;
        }
    }
    if (name == "vm_floppy.img") return true;
    std::string dir = dir_name(location);
    // Snapshot disks lie one level deeper, so /s/kelpa_a/Snapshots/x.vdi is judged by kelpa_a and
    // not by "Snapshots".
    if (base_name(dir) == "Snapshots") dir = dir_name(dir);
    return starts_with(base_name(dir), "kelpa_");
}

}  // namespace

namespace host_probe {

// Pairs what the command printed with the record of its attempt; succeeded and why_failed draw
// their verdicts from that record.
VBOX_PROBES::ANSWER VBOX_PROBES::query(const std::string& arguments) {
    ANSWER a;
    std::string command = arguments;
    a.result = runner_.popen(
        command, a.output,
        VBM_OPTIONS("host check").query().report(false).retry(false).trace(false).persist(false),
        &a.attempt);
    return a;
}

// Cut output counts as a failure even with exit status 0, because a list without its end would be
// read as if it were whole.
bool VBOX_PROBES::succeeded(const ANSWER& a) {
    const VBM_ATTEMPT& r = a.attempt;
    return r.started && !r.timed_out && !r.output_cut && r.exit_status == 0;
}

// The tests run from the earliest obstacle to the latest, since an exit status means something
// only for a command that started and ended in time. check_service can also call this after status
// 0, when the output has no processor count.
std::string VBOX_PROBES::why_failed(const ANSWER& a) {
    const VBM_ATTEMPT& r = a.attempt;
    if (!r.started) return std::string("could not be run: ") + strerror(r.error);
    if (r.timed_out) {
        return "gave no answer within " + std::to_string(vbm_deadline(VBM_KIND::QUERY)) +
               " seconds";
    }
    if (r.output_cut) return "printed more than " + std::to_string(kMaxVboxOutput) + " bytes";
    std::string line = failure_line(a.output);
    std::string status = "exited with status " + std::to_string(r.exit_status);
    return line.empty() ? status : status + ": " + quote(line);
}

// A version that is unknown or refused still returns true: the result tells whether VBoxManage
// answered, and the report carries the judgement.
bool VBOX_PROBES::check_version(std::string& output) {
    ANSWER r = query("--version");
    // Set before the failure test, so the caller gets the printed text on both outcomes.
    output = r.output;
    if (!succeeded(r)) {
        report_.add(HOST_LEVEL::PROBLEM, "VirtualBox version",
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
    // Stops at the first line scan_version accepts. If a warning comes first and 7.0.10r158379
    // second, printed becomes the second line. The last line may lack a newline; substr then takes
    // the rest and the loop ends.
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
        report_.add(HOST_LEVEL::WARNING, "VirtualBox version",
                    "unknown: \"VBoxManage --version\" printed " + quote(first_line(r.output)),
                    "reinstall VirtualBox if VBoxManage does not work in a terminal either.");
        return true;
    }
    for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (version.find(bad) != std::string::npos) {
            report_.add(HOST_LEVEL::PROBLEM, "VirtualBox version",
                        version + " (" + quote(printed) + "), which jobs refuse",
                        advice_text(ADVICE::OLD_VERSION));
            return true;
        }
    }
    report_.add(HOST_LEVEL::OK, "VirtualBox version", version + " (" + quote(printed) + ")");
    return true;
}

// Has to run before check_extpack and check_leftovers, which both depend on service_answers_.
void VBOX_PROBES::check_service() {
    ANSWER r = query("list hostinfo");
    // Kept even when the command failed, so hostinfo() returns whatever was printed.
    hostinfo_ = r.output;
    std::string message;
    std::vector<std::string> warnings;
    bool ready = vboxmanage::check_hostinfo(r.output, succeeded(r), message, warnings);
    // Decided by the text and not by the exit status: a reply with the processor count came from a
    // working service, even if check_hostinfo finds fault with it.
    service_answers_ = contains(r.output, "Processor count:");
    if (!service_answers_) {
        report_.add(
            HOST_LEVEL::PROBLEM, "VirtualBox service",
            "\"VBoxManage list hostinfo\" " + why_failed(r) + "; a job logs " + quote(message),
            advice_text(ADVICE::NO_SERVICE));
    } else if (!ready && !output_shows_driver_missing(r.output)) {
        report_.add(HOST_LEVEL::PROBLEM, "VirtualBox service",
                    "\"VBoxManage list hostinfo\" answers, but a job logs " + quote(message),
                    "reinstall VirtualBox.");
    } else {
        // A missing driver has its own finding.
        report_.add(HOST_LEVEL::OK, "VirtualBox service", "answers (\"VBoxManage list hostinfo\")");
    }
}

void VBOX_PROBES::check_extpack() {
    ANSWER r = query("list extpacks");
    if (!succeeded(r)) {
        // With the service silent, check_service has already reported the cause, and a second
        // finding would only repeat it.
        if (service_answers_) {
            report_.add(HOST_LEVEL::WARNING, "extension pack",
                        "\"VBoxManage list extpacks\" " + why_failed(r),
                        "jobs that offer a remote desktop need it; see VirtualBox's error above.");
        }
        return;
    }
    if (vboxmanage::extpack_listed(r.output)) {
        report_.add(HOST_LEVEL::OK, "extension pack",
                    "Oracle's pack with the remote desktop (VBoxVRDP)");
        return;
    }
    // Names just the first listed pack, to show the user that another pack is there in place of
    // Oracle's.
    std::string listed = label_value(r.output, "Pack no. 0:");
    report_.add(
        HOST_LEVEL::WARNING, "extension pack",
        "Oracle's pack with the remote desktop (VBoxVRDP) is not installed (" +
            (listed.empty() ? std::string("none listed") : "listed: " + quote(listed)) +
            "); jobs still run, without their remote desktop",
        "for jobs that offer a remote desktop, install the Extension Pack of your VirtualBox "
        "version (from VirtualBox's download page) with \"sudo VBoxManage extpack install "
        "FILE\".");
}

void VBOX_PROBES::check_leftovers() {
    // Without the service there is nothing to list, so this adds no finding at all, not even an OK
    // one.
    if (!service_answers_) return;
    int found = 0;
    ANSWER vms = query("list vms");
    if (succeeded(vms)) found += leftover_vms(vms.output);
    // These are the words "VBoxManage list" takes; leftover_media turns them into the ones
    // closemedium takes.
    for (const char* kind : {"hdds", "dvds", "floppies"}) {
        ANSWER media = query(std::string("list ") + kind);
        if (succeeded(media)) found += leftover_media(media.output, kind);
    }
    if (found == 0) {
        report_.add(HOST_LEVEL::OK, "leftovers",
                    "no VM or medium of an ended task in VirtualBox's registry");
    }
}

// "name" {uuid} lines.
int VBOX_PROBES::leftover_vms(const std::string& list) {
    int found = 0;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        std::string line =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Moved on before the tests below, so that each continue goes to the next line and the
        // loop ends.
        start = end == std::string::npos ? list.size() : end + 1;
        size_t open = line.rfind('{');
        size_t close = line.rfind('}');
        if (line.empty() || line[0] != '"' || open == std::string::npos ||
            close == std::string::npos || close < open) {
            continue;
        }
        // For "kelpa_ab" {1f-2e} the quote before the brace is at 9, so 8 characters from 1 on
        // give kelpa_ab. Searching backwards keeps a name that itself contains quotes or braces
        // whole.
        std::string name = line.substr(1, line.rfind('"', open) - 1);
        std::string uuid = line.substr(open + 1, close - open - 1);
        bool inaccessible = name == "<inaccessible>";
        // An inaccessible VM is listed without its real name, so it passes here and its settings
        // file's path decides below.
        if (!inaccessible && !starts_with(name, "kelpa_")) continue;
        if (!looks_like_uuid(uuid)) continue;
        // Only queries: the human form names the settings file of an
        // inaccessible VM too.
        ANSWER info = query("showvminfo " + uuid);
        std::string settings = label_value(info.output, "Config file:");
        // A VM whose settings file is still there may belong to a running job, so only a missing
        // file makes it a leftover. Without a "Config file:" line nothing can be shown, and the VM
        // is skipped.
        if (settings.empty() || !is_job_settings_file(settings) || file_exists(settings)) {
            continue;
        }
        report_.add(HOST_LEVEL::WARNING, "leftovers",
                    "VM " + (inaccessible ? uuid : name + " {" + uuid + "}") +
                        " of an ended task: " + settings + " is gone",
                    "remove it with \"VBoxManage unregistervm " + uuid + "\".");
        found++;
    }
    return found;
}

int VBOX_PROBES::leftover_media(const std::string& list, const char* kind) {
    // The list words are plural and closemedium wants the singular type; a kind other than the
    // first two is taken as floppy.
    const char* type = strcmp(kind, "hdds") == 0   ? "disk"
                       : strcmp(kind, "dvds") == 0 ? "dvd"
                                                   : "floppy";
    int found = 0;
    for (const vboxmanage::REGISTERED_MEDIUM& m : vboxmanage::registered_media(list)) {
        // Only an absolute path can be checked on disk, as a relative one would depend on the
        // current directory. A medium whose file exists is left alone, since a job may be using
        // it.
        if (m.location.empty() || m.location[0] != '/' || !is_job_medium(m.location) ||
            file_exists(m.location)) {
            continue;
        }
        report_.add(
            HOST_LEVEL::WARNING, "leftovers",
            std::string(type) + " " + m.location + " {" + m.uuid +
                "} of an ended task: the file is gone",
            std::string("remove it with \"VBoxManage closemedium ") + type + " " + m.uuid + "\".");
        found++;
    }
    return found;
}

}  // namespace host_probe
