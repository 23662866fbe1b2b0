#include "job/job_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "job/job_checker.h"
#include "job/vbox_job.h"

namespace {

std::string empty_tag(const std::string& name) {
    return code("<" + name + "/>");
}

}  // namespace

// ---------------------------------------------------------------------------
// The document, element by element.

void JOB_CHECKER::check_root(const NODE& root) {
    if (root.has_text) {
        f_.warning(root.text_line,
                   "text " + code(excerpt(root.text)) + " between elements is ignored",
                   "remove it");
    }
    if (!root.attributes.empty()) check_attributes(root, VALUE_KIND::TEXT);
    for (const NODE& n : root.children) check_top(n);
    check_memory(root);
    check_os_name_given(root);
    check_forward_total();
    check_needs();
}

void JOB_CHECKER::check_top(const NODE& n) {
    const JOB_ELEMENT* e = find_job_element(n.name);
    if (!e) {
        check_unknown(n);
        return;
    }
    if (!e->repeatable) {
        auto seen = out_.element_lines.find(n.name);
        if (seen != out_.element_lines.end()) {
            about(FINDING_SEVERITY::WARNING, n,
                  "also given at line " + std::to_string(seen->second) + "; this later one counts");
        }
    }
    out_.element_lines[n.name] = n.line;
    auto used = used_.find(n.name);
    if (!e->repeatable || used == used_.end() || used->second->value.empty()) used_[n.name] = &n;
    if (e->kind == VALUE_KIND::MEMORY) memory_seen_ = true;
    check_known(*e, n);
}

// The reader reads what an unknown element holds as if it stood outside it.
void JOB_CHECKER::check_unknown(const NODE& n) {
    std::string fix;
    if (find_forward_element(n.name)) {
        fix = "it belongs inside `<port_forward>`";
    } else {
        std::string near = nearest_name(job_element_names(), n.name);
        if (!near.empty()) fix = "did you mean " + code(near) + "?";
        if (!near.empty() && name_distance(near, n.name) == 0) {
            fix += " (element names are case-sensitive)";
        }
    }
    about(FINDING_SEVERITY::WARNING, n, "unknown element, ignored", fix);
    for (const NODE& c : n.children) check_top(c);
}

void JOB_CHECKER::check_known(const JOB_ELEMENT& e, const NODE& n) {
    if (n.bad_end) {
        // Reported with the end tag; a memory size is then missing altogether.
        if (e.kind == VALUE_KIND::MEMORY) {
            memory_finding(FINDING_SEVERITY::ERROR, n,
                           "not read (its end tag is wrong), so the VM would get 0 MB, which "
                           "VirtualBox refuses",
                           "write `</memory_size_mb>`");
        }
        return;
    }
    if (!n.attributes.empty()) check_attributes(n, e.kind);
    if (e.kind == VALUE_KIND::FORWARD) {
        check_forward(n);
        return;
    }
    if (!n.children.empty()) {
        if (e.kind == VALUE_KIND::MEMORY) {
            memory_finding(FINDING_SEVERITY::ERROR, n,
                           "holds elements where a value is expected; vmpilot ignores it");
        } else {
            about(FINDING_SEVERITY::ERROR, n,
                  "holds elements where a value is expected; vmpilot ignores it");
        }
        return;
    }
    check_value(e, n);
}

// ---------------------------------------------------------------------------
// Port forwards.

void JOB_CHECKER::check_forward(const NODE& n) {
    if (n.has_text) {
        f_.warning(n.text_line,
                   "text " + code(excerpt(n.text)) + " inside `<port_forward>` is ignored",
                   "remove it");
    }
    long host = 0, guest = 0, nports = 0;
    bool ok = true, host_seen = false, guest_seen = false;
    for (const NODE& c : n.children) {
        const FORWARD_ELEMENT* e = find_forward_element(c.name);
        if (!e && find_job_element(c.name)) {
            std::string what = c.name == "enable_network"
                                   ? "so the network stays off and no forward is made"
                                   : "so it has no effect";
            about(FINDING_SEVERITY::ERROR, c,
                  "an element of `<vbox_job>` inside `<port_forward>`: vmpilot ignores it there, " +
                      what,
                  "move it out of `<port_forward>`");
            continue;
        }
        if (!e) {
            std::string near = nearest_name(forward_element_names(), c.name);
            about(FINDING_SEVERITY::WARNING, c, "unknown element inside `<port_forward>`, ignored",
                  near.empty() ? "" : "did you mean " + code(near) + "?");
            continue;
        }
        if (!c.attributes.empty()) check_attributes(c, e->kind);
        long value = 0;
        if (e->kind == VALUE_KIND::FLAG) {
            check_flag(c);
        } else if (e->kind == VALUE_KIND::COUNT) {
            if (check_count(c, value)) nports = value;
            ok = ok && value >= 0;
        } else if (!check_port(c, value)) {
            ok = false;
            host_seen = host_seen || c.name == "host_port";
            guest_seen = guest_seen || c.name == "guest_port";
        } else if (c.name == "host_port") {
            host = value, host_seen = true;
        } else {
            guest = value, guest_seen = true;
        }
    }
    if (ok) check_forward_ports(n, host, guest, nports, host_seen, guest_seen);
}

void JOB_CHECKER::check_forward_ports(const NODE& n, long host, long guest, long nports,
                                      bool host_seen, bool guest_seen) {
    const struct {
        const char* name;
        long port;
        bool seen;
    } ports[] = {{"host", host, host_seen}, {"guest", guest, guest_seen}};
    for (const auto& p : ports) {
        if (p.port != 0) continue;
        std::string name = p.name;
        if (!p.seen) {
            about(FINDING_SEVERITY::ERROR, n,
                  "no `<" + name + "_port>`: the forward is built with " + name + " port 0",
                  "add one");
        } else {
            about(FINDING_SEVERITY::ERROR, n, name + " port 0: the forward is built with it",
                  "give a port from 1 to 65535");
        }
    }
    long count = nports == 0 ? 1 : nports;
    long room = kHighestPort - std::max(host, guest) + 1;
    if (count > room) {
        about(FINDING_SEVERITY::WARNING, n,
              "the range stops at port 65535 after " + std::to_string(room) + " of " +
                  std::to_string(count) + " ports");
        count = room;
    }
    long long total = static_cast<long long>(out_.port_forward_count) + count;
    if (total > kMaxPortForwards && over_limit_line_ == 0) over_limit_line_ = n.line;
    out_.port_forward_count = total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

void JOB_CHECKER::check_forward_total() {
    int total = out_.port_forward_count + (web_forward_ ? 1 : 0);
    if (total <= kMaxPortForwards) return;
    if (over_limit_line_ == 0) over_limit_line_ = out_.element_lines["pf_guest_port"];
    f_.error(over_limit_line_,
             std::to_string(total) + " port forwards: vmpilot builds at most " +
                 std::to_string(kMaxPortForwards) +
                 " (each is one VBoxManage call and one listening host socket) and drops the rest",
             "forward fewer ports");
}

// ---------------------------------------------------------------------------
// What depends on more than one element.

// An element that acts only with a flag on: the first of a list, the last of
// a scalar, when it holds a value.
void JOB_CHECKER::check_needs() {
    for (const JOB_ELEMENT& e : job_elements()) {
        auto it = used_.find(e.name);
        if (!e.needs || it == used_.end() || out_.flag(e.needs)) continue;
        const NODE& n = *it->second;
        bool acts = e.kind == VALUE_KIND::FORWARD ? true
                    : e.kind == VALUE_KIND::PORT  ? web_forward_
                    : e.kind == VALUE_KIND::FLAG  ? out_.flag(e.name)
                                                  : !n.value.empty();
        if (!acts) continue;
        about(e.unmet_is_harmless ? FINDING_SEVERITY::WARNING : FINDING_SEVERITY::ERROR, n,
              empty_tag(e.needs) + " is not set: " + e.unmet, "add " + empty_tag(e.needs));
    }
}

void JOB_CHECKER::check_memory(const NODE& root) {
    double option = in_.option_memory_mb;
    if (option != 0 && !usable_memory_mb(option)) {
        f_.warning(0,
                   "--memory_size_mb " + number_text(option) +
                       " is not a size VirtualBox accepts (4 to 2097152 MB), so vmpilot uses the "
                       "job file's memory_size_mb",
                   "give --memory_size_mb a size from 4 to 2097152");
    }
    if (!memory_seen_ && !memory_replaced()) {
        f_.error(root.line,
                 "no `<memory_size_mb>`: the VM would get 0 MB, which VirtualBox refuses",
                 "add `<memory_size_mb>N</memory_size_mb>` with N from 4 to 2097152")
            .fatal = true;
    }
    if (!memory_replaced()) return;
    for (size_t i : memory_findings_) {
        JOB_FINDING& f = out_.findings[i];
        f.severity = FINDING_SEVERITY::WARNING;
        f.fatal = false;
        f.message += " (--memory_size_mb " + number_text(option) + " replaces it)";
    }
}

// Without an OS type the VM is created with `--ostype ""`.
void JOB_CHECKER::check_os_name_given(const NODE& root) {
    auto it = used_.find("os_name");
    if (it != used_.end() && !it->second->value.empty()) return;
    if (it != used_.end() && (it->second->bad_end || !it->second->children.empty())) return;
    f_.warning(it != used_.end() ? it->second->line : root.line,
               std::string(it != used_.end() ? "an empty `<os_name>`" : "no `<os_name>`") +
                   ": the VM is created with `--ostype \"\"`, which VirtualBox 7.2 takes as "
                   "`Other` (Other/Unknown, 32-bit)",
               "name the guest's OS type, e.g. `<os_name>Linux26_64</os_name>`");
}

JOB_FINDING& JOB_CHECKER::about(FINDING_SEVERITY severity, const NODE& n,
                                const std::string& message, const std::string& fix) {
    return f_.about(severity, n.line, n.name, n.has_text, n.text, message, fix);
}

JOB_FINDING& JOB_CHECKER::memory_finding(FINDING_SEVERITY severity, const NODE& n,
                                         const std::string& message, const std::string& fix) {
    JOB_FINDING& f = about(severity, n, message, fix);
    f.fatal = severity == FINDING_SEVERITY::ERROR;
    memory_findings_.push_back(out_.findings.size() - 1);
    return f;
}

bool JOB_CHECKER::memory_replaced() const {
    return in_.option_memory_mb != 0 && usable_memory_mb(in_.option_memory_mb);
}

// ---------------------------------------------------------------------------
// The entry points.

namespace {

bool regular_file(const std::string& path, std::string& problem) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        problem =
            errno == ENOENT ? "is missing" : std::string("cannot be read: ") + strerror(errno);
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        problem = "is not a regular file";
        return false;
    }
    return true;
}

std::string in_dir(const std::string& dir, const std::string& name) {
    return dir.empty() || dir == "." ? name : dir + "/" + name;
}

int line_of(const JOB_CHECK& out, const char* element) {
    auto it = out.element_lines.find(element);
    return it == out.element_lines.end() ? 0 : it->second;
}

// The images ISO contextualisation boots from.
void check_iso_media(const JOB_MEDIA& media, FINDINGS& findings) {
    JOB_CHECK& out = findings.out();
    std::string problem;
    if (!regular_file(in_dir(media.dir, media.iso_image_filename), problem)) {
        findings
            .error(line_of(out, "enable_isocontextualization"),
                   "ISO contextualisation needs the image " + code(media.iso_image_filename) +
                       ", which " + problem + " in the slot: the VM cannot be built",
                   "ship it with the job")
            .fatal = true;
    }
    if (media.cache_disk && !regular_file(in_dir(media.dir, media.cache_disk_filename), problem)) {
        findings
            .error(line_of(out, "enable_cache_disk"),
                   "the cache disk " + code(media.cache_disk_filename) + " " + problem +
                       " in the slot: the VM cannot be built",
                   "ship it with the job")
            .fatal = true;
    }
}

void check_disk_media(const JOB_MEDIA& media, FINDINGS& findings) {
    std::string problem;
    if (!regular_file(in_dir(media.dir, media.image_filename), problem)) {
        findings
            .error(0,
                   "the disk image " + code(media.image_filename) + " " + problem +
                       " in the slot: the VM cannot be built",
                   "ship it with the job (with --vmimage N the image is vm_image_N.vdi)")
            .fatal = true;
    }
}

}  // namespace

void check_job_description(const std::string& file, const std::string& text, JOB_CHECK& out,
                           const JOB_CHECK_INPUTS& inputs) {
    FINDINGS findings(file, out);
    NODE root;
    if (!read_document(text, "vbox_job", findings, root)) return;
    JOB_CHECKER(file, out, inputs).check_root(root);
}

void check_job_media(const std::string& job_file, const JOB_MEDIA& media, JOB_CHECK& out) {
    FINDINGS findings(job_file, out);
    if (media.isocontextualization) {
        check_iso_media(media, findings);
    } else {
        check_disk_media(media, findings);
    }
    if (media.actual_run && media.floppyio && !media.alto_dataformat && !media.init_data_present) {
        findings.warning(line_of(out, "enable_floppyio"),
                         "the floppy carries init_data.xml, which is missing (a run without the "
                         "client): the guest finds the floppy empty");
    }
    if (!out.flag("enable_shared_directory")) return;
    for (const auto& file : out.slot_files) {
        std::string problem;
        if (regular_file(in_dir(media.dir, file.first), problem)) continue;
        findings.about(FINDING_SEVERITY::ERROR, file.second, "copy_to_shared", true, file.first,
                       "the file " + problem +
                           " in the job's directory: vmpilot logs `Failed "
                           "to copy '" +
                           file.first +
                           "' to the shared directory.` and the guest "
                           "goes without it",
                       "ship it with the job");
    }
}

void check_cpu_count(const std::string& job_file, const std::string& cpu_count, JOB_CHECK& out) {
    long n = atol(cpu_count.c_str());
    if (n >= 1 && n <= kMaxCpuCount) return;
    FINDINGS findings(job_file, out);
    findings.error(0,
                   "the VM would get " + cpu_count +
                       " CPUs (the client's ncpus or --nthreads); VirtualBox accepts 1 to 64 and "
                       "refuses the VM",
                   "ask for fewer CPUs");
}

std::string nearest_job_element(const std::string& name) {
    return nearest_name(job_element_names(), name);
}
