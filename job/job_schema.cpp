#include "job/job_schema.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

const char kShared[] = "enable_shared_directory";
const char kNetwork[] = "enable_network";

template <class R>
SCHEMA_ELEMENT<R> row(const char* name, VALUE_KIND kind, const char* help) {
    SCHEMA_ELEMENT<R> e{name, kind, false};
    e.help = help;
    return e;
}

template <class R>
SCHEMA_ELEMENT<R> text(const char* name, VALUE_KIND kind, std::string R::*member,
                       const char* default_text, const char* help) {
    SCHEMA_ELEMENT<R> e = row<R>(name, kind, help);
    e.text = member;
    e.default_text = default_text;
    return e;
}

template <class R>
SCHEMA_ELEMENT<R> texts(const char* name, VALUE_KIND kind, std::vector<std::string> R::*member,
                        const char* help) {
    SCHEMA_ELEMENT<R> e = row<R>(name, kind, help);
    e.texts = member;
    e.repeatable = true;
    return e;
}

template <class R>
SCHEMA_ELEMENT<R> flag(const char* name, bool R::*member, const char* help) {
    SCHEMA_ELEMENT<R> e = row<R>(name, VALUE_KIND::FLAG, help);
    e.flag = member;
    return e;
}

template <class R>
SCHEMA_ELEMENT<R> number(const char* name, VALUE_KIND kind, double R::*member, double default_value,
                         double min, double max, const char* help) {
    SCHEMA_ELEMENT<R> e = row<R>(name, kind, help);
    e.number = member;
    e.default_number = default_value;
    e.min = min;
    e.max = max;
    return e;
}

template <class R>
SCHEMA_ELEMENT<R> whole(const char* name, VALUE_KIND kind, int R::*member, double min, double max,
                        const char* help) {
    SCHEMA_ELEMENT<R> e = row<R>(name, kind, help);
    e.whole = member;
    e.min = min;
    e.max = max;
    return e;
}

// A list whose entries are records (uploads, forwards): the reader builds
// them itself.
JOB_ELEMENT records(const char* name, VALUE_KIND kind, const char* help) {
    JOB_ELEMENT e = row<VBOX_JOB>(name, kind, help);
    e.repeatable = true;
    return e;
}

template <class R>
SCHEMA_ELEMENT<R> needing(SCHEMA_ELEMENT<R> e, const char* flag_name, const char* unmet) {
    e.needs = flag_name;
    e.unmet = unmet;
    return e;
}

template <class R>
SCHEMA_ELEMENT<R> harmless(SCHEMA_ELEMENT<R> e) {
    e.unmet_is_harmless = true;
    return e;
}

std::vector<JOB_ELEMENT> make_job_elements() {
    using J = VBOX_JOB;
    using K = VALUE_KIND;
    return {
        text<J>("os_name", K::OS_TYPE, &J::os_name, "", "VirtualBox guest OS type of the VM"),
        text<J>("vm_disk_controller_type", K::TEXT, &J::vm_disk_controller_type, "ide",
                "storage controller bus of the disks"),
        text<J>("vm_disk_controller_model", K::TEXT, &J::vm_disk_controller_model, "PIIX4",
                "storage controller chipset"),
        number<J>("memory_size_mb", K::MEMORY, &J::memory_size_mb, 0, kMinMemorySizeMb,
                  kMaxMemorySizeMb, "VM memory in MB"),
        flag<J>("enable_alto_dataformat", &J::enable_alto_dataformat,
                "floppy user data as KELPA_ lines; the file output at the job's end"),
        flag<J>("enable_isocontextualization", &J::enable_isocontextualization,
                "boot from vm_isocontext.iso instead of the disk image"),
        harmless(needing(flag<J>("enable_cache_disk", &J::enable_cache_disk,
                                 "with ISO contextualisation, also attach vm_cache.vdi"),
                         "enable_isocontextualization",
                         "the cache disk is attached only with ISO contextualisation, so this "
                         "flag does nothing")),
        flag<J>("enable_network", &J::enable_network, "give the VM a connected network card"),
        flag<J>("network_bridged_mode", &J::network_bridged_mode,
                "bridged networking instead of NAT"),
        flag<J>("enable_shared_directory", &J::enable_shared_directory,
                "share the slot's folder shared with the guest"),
        flag<J>("enable_scratch_directory", &J::enable_scratch_directory,
                "share the project's scratch folder with the guest"),
        flag<J>("enable_floppyio", &J::enable_floppyio,
                "attach a floppy carrying the volunteer's user data"),
        flag<J>("enable_remotedesktop", &J::enable_remotedesktop,
                "switch on the VM's remote desktop"),
        flag<J>("enable_gbac", &J::enable_gbac, "read and kept; no effect"),
        flag<J>("enable_graphics_support", &J::enable_graphics_support,
                "write graphics_status.xml every loop pass"),
        flag<J>("enable_vm_savestate_usage", &J::enable_vm_savestate_usage,
                "on a quit, save the VM's state instead of powering it off"),
        flag<J>("disable_automatic_checkpoints", &J::disable_automatic_checkpoints,
                "take and restore no VM snapshots"),
        number<J>("job_duration", K::SECONDS, &J::job_duration, 0, 0, kNoLimit,
                  "elapsed seconds after which the job is complete; 0 = no limit"),
        needing(text<J>("fraction_done_filename", K::GUEST_FILE, &J::fraction_done_filename, "",
                        "file in shared from which the guest's progress is read"),
                kShared, "the guest has no shared folder, so no progress is ever read"),
        needing(whole<J>("pf_guest_port", K::PORT, &J::pf_guest_port, 0, kHighestPort,
                         "guest port of the web application's forward; 0 = none"),
                kNetwork, "the VM has no network, so no forward is made"),
        whole<J>("pf_host_port", K::PORT, &J::pf_host_port, 0, kHighestPort,
                 "host port of that forward; 0 = a free one"),
        needing(records("port_forward", K::FORWARD, "a further NAT port forward"), kNetwork,
                "the VM has no network, so no forward is made"),
        number<J>("minimum_checkpoint_interval", K::SECONDS, &J::minimum_checkpoint_interval,
                  kDefaultMinimumCheckpointInterval, 0, kNoLimit,
                  "lower bound of the checkpoint interval in seconds"),
        needing(texts<J>("copy_to_shared", K::SLOT_FILE, &J::copy_to_shared,
                         "file of the job's directory copied into shared at the start"),
                kShared, "the guest has no shared folder, so nothing is copied into it"),
        needing(texts<J>("trickle_trigger_file", K::GUEST_FILE, &J::trickle_trigger_files,
                         "file in shared sent to the project as a trickle-up"),
                kShared, "the guest has no shared folder, so no trickle-up is ever sent"),
        needing(records("intermediate_upload_file", K::UPLOAD_FILE,
                        "file in shared uploaded while the job runs"),
                kShared, "the guest has no shared folder, so the file is never uploaded"),
        needing(text<J>("completion_trigger_file", K::GUEST_FILE, &J::completion_trigger_file, "",
                        "file in shared by which the guest ends the job"),
                kShared,
                "the guest has no shared folder, so the job never ends by this file: it runs "
                "until its job_duration, the VM's own stop or the client's deadline"),
        needing(
            text<J>("temporary_exit_trigger_file", K::GUEST_FILE, &J::temporary_exit_trigger_file,
                    "", "file in shared by which the guest asks for a temporary exit"),
            kShared, "the guest has no shared folder, so it can never ask for a temporary exit"),
    };
}

std::vector<FORWARD_ELEMENT> make_forward_elements() {
    using F = VBOX_PORT_FORWARD;
    using K = VALUE_KIND;
    return {
        whole<F>("host_port", K::PORT, &F::host_port, 0, kHighestPort, "port on the host"),
        whole<F>("guest_port", K::PORT, &F::guest_port, 0, kHighestPort, "port in the guest"),
        flag<F>("is_remote", &F::is_remote, "listen on every host address, not only 127.0.0.1"),
        whole<F>("nports", K::COUNT, &F::nports, 0, kHighestPort + 1,
                 "number of consecutive ports; 0 = one"),
    };
}

template <class R>
std::vector<std::string> names_of(const std::vector<SCHEMA_ELEMENT<R>>& rows) {
    std::vector<std::string> names;
    for (const auto& e : rows) names.push_back(e.name);
    return names;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

const std::vector<JOB_ELEMENT>& job_elements() {
    static const std::vector<JOB_ELEMENT> rows = make_job_elements();
    return rows;
}

const std::vector<FORWARD_ELEMENT>& forward_elements() {
    static const std::vector<FORWARD_ELEMENT> rows = make_forward_elements();
    return rows;
}

const JOB_ELEMENT* find_job_element(const std::string& name) {
    for (const JOB_ELEMENT& e : job_elements()) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

const FORWARD_ELEMENT* find_forward_element(const std::string& name) {
    for (const FORWARD_ELEMENT& e : forward_elements()) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

std::vector<std::string> job_element_names() {
    return names_of(job_elements());
}

std::vector<std::string> forward_element_names() {
    return names_of(forward_elements());
}

template <class R>
bool number_in_range(const SCHEMA_ELEMENT<R>& e, double value) {
    if (!std::isfinite(value) || value < e.min) return false;
    return (e.kind == VALUE_KIND::MEMORY ? std::floor(value) : value) <= e.max;
}

template <class R>
std::string schema_type_text(const SCHEMA_ELEMENT<R>& e) {
    switch (e.kind) {
        case VALUE_KIND::FLAG:
            return "bool";
        case VALUE_KIND::MEMORY:
            return "double, MB";
        case VALUE_KIND::SECONDS:
            return "double, seconds";
        case VALUE_KIND::PORT:
        case VALUE_KIND::COUNT:
            return "int";
        case VALUE_KIND::FORWARD:
            return "list";
        default:
            return e.repeatable ? "list of string" : "string";
    }
}

template <class R>
std::string schema_default_text(const SCHEMA_ELEMENT<R>& e) {
    if (e.repeatable) return "empty";
    if (e.kind == VALUE_KIND::FLAG) return e.default_number != 0 ? "true" : "false";
    if (e.number || e.whole) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%g", e.default_number);
        return buf;
    }
    return e.default_text[0] ? "`" + std::string(e.default_text) + "`" : "empty";
}

template bool number_in_range(const JOB_ELEMENT&, double);
template bool number_in_range(const FORWARD_ELEMENT&, double);
template std::string schema_type_text(const JOB_ELEMENT&);
template std::string schema_type_text(const FORWARD_ELEMENT&);
template std::string schema_default_text(const JOB_ELEMENT&);
template std::string schema_default_text(const FORWARD_ELEMENT&);

size_t name_distance(const std::string& a_in, const std::string& b_in) {
    std::string a = lower(a_in), b = lower(b_in);
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            size_t best =
                std::min(std::min(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + cost);
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                best = std::min(best, d[i - 2][j - 2] + 1);
            }
            d[i][j] = best;
        }
    }
    return d[a.size()][b.size()];
}

std::string nearest_name(const std::vector<std::string>& names, const std::string& name) {
    size_t limit = std::max<size_t>(1, std::min<size_t>(3, name.size() / 4));
    std::string best;
    size_t best_distance = limit + 1;
    for (const std::string& candidate : names) {
        if (candidate == name) continue;
        size_t distance = name_distance(name, candidate);
        if (distance < best_distance) {
            best_distance = distance;
            best = candidate;
        }
    }
    return best;
}
