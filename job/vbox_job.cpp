#include "job/vbox_job.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "job/job_text.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/wrapper_log.h"

namespace {

// 0 stands for a port not given (kept, as VirtualBox is then the judge).
bool is_port_or_zero(int port) {
    return port >= 0 && port <= kHighestPort;
}

// A number of seconds or megabytes: finite and not negative.
bool is_amount(double value) {
    return std::isfinite(value) && value >= 0;
}

}  // namespace

bool usable_memory_mb(double mb) {
    return std::isfinite(mb) && mb >= kMinMemorySizeMb && mb < kMaxMemorySizeMb + 1;
}

double effective_memory_mb(double job_memory_mb, double option_memory_mb) {
    if (option_memory_mb != 0 && usable_memory_mb(option_memory_mb)) return option_memory_mb;
    return job_memory_mb;
}

VBOX_PORT_FORWARD::VBOX_PORT_FORWARD() {
    clear();
}

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/port_forward")) {
            if (!host_port) {
                wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_PARSE;
            }
            return 0;
        }
        if (xp.parse_bool("is_remote", is_remote)) continue;
        if (xp.parse_int("host_port", host_port)) continue;
        if (xp.parse_int("guest_port", guest_port)) continue;
        if (xp.parse_int("nports", nports)) continue;
        wrapper_log("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}

VBOX_JOB::VBOX_JOB() {
    clear();
}

void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_alto_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_scratch_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_gbac = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    intermediate_upload_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

// A forward with nports > 0 stands for that many forwards on consecutive
// ports. Ports above 65535 do not exist, so the range stops there; this
// also keeps a huge nports from exhausting memory.
// A forward with a port outside 0..65535 would be refused by VirtualBox and
// is dropped; the count stops at kMaxPortForwards (the job check reports
// both).
void VBOX_JOB::add_port_forwards(const VBOX_PORT_FORWARD& pf) {
    if (!is_port_or_zero(pf.host_port) || !is_port_or_zero(pf.guest_port)) return;
    int room = kMaxPortForwards - static_cast<int>(port_forwards.size());
    if (room <= 0) return;
    if (pf.nports == 0) {
        port_forwards.push_back(pf);
        return;
    }
    VBOX_PORT_FORWARD next = pf;
    next.nports = 0;
    for (int i = 0; i < pf.nports; ++i) {
        if (i >= room) {
            wrapper_log("VBOX_JOB::parse(): port_forward range cut after %d of %d ports", i,
                        pf.nports);
            return;
        }
        if (i > 0 && (next.host_port >= kHighestPort || next.guest_port >= kHighestPort)) {
            wrapper_log("VBOX_JOB::parse(): port_forward range cut after %d of %d ports", i,
                        pf.nports);
            return;
        }
        if (i > 0) {
            ++next.host_port;
            ++next.guest_port;
        }
        port_forwards.push_back(next);
    }
}

bool VBOX_JOB::parse_element(XML_PARSER& xp) {
    std::string str;
    if (xp.parse_string("os_name", os_name)) return true;
    if (xp.parse_string("vm_disk_controller_type", vm_disk_controller_type)) return true;
    if (xp.parse_string("vm_disk_controller_model", vm_disk_controller_model)) return true;
    if (xp.parse_double("memory_size_mb", memory_size_mb)) return true;
    if (xp.parse_bool("enable_alto_dataformat", enable_alto_dataformat)) return true;
    if (xp.parse_bool("enable_isocontextualization", enable_isocontextualization)) return true;
    if (xp.parse_bool("enable_cache_disk", enable_cache_disk)) return true;
    if (xp.parse_bool("enable_network", enable_network)) return true;
    if (xp.parse_bool("network_bridged_mode", network_bridged_mode)) return true;
    if (xp.parse_bool("enable_shared_directory", enable_shared_directory)) return true;
    if (xp.parse_bool("enable_scratch_directory", enable_scratch_directory)) return true;
    if (xp.parse_bool("enable_floppyio", enable_floppyio)) return true;
    if (xp.parse_bool("enable_remotedesktop", enable_remotedesktop)) return true;
    if (xp.parse_bool("enable_gbac", enable_gbac)) return true;
    if (xp.parse_bool("enable_graphics_support", enable_graphics_support)) return true;
    if (xp.parse_bool("enable_vm_savestate_usage", enable_vm_savestate_usage)) return true;
    if (xp.parse_bool("disable_automatic_checkpoints", disable_automatic_checkpoints)) {
        return true;
    }
    if (xp.parse_double("job_duration", job_duration)) return true;
    if (xp.parse_string("fraction_done_filename", fraction_done_filename)) return true;
    if (xp.parse_int("pf_guest_port", pf_guest_port)) return true;
    if (xp.parse_int("pf_host_port", pf_host_port)) return true;
    if (xp.parse_double("minimum_checkpoint_interval", minimum_checkpoint_interval)) return true;
    if (xp.parse_string("copy_to_shared", str)) {
        copy_to_shared.push_back(str);
        return true;
    }
    if (xp.parse_string("trickle_trigger_file", str)) {
        trickle_trigger_files.push_back(str);
        return true;
    }
    if (xp.parse_string("intermediate_upload_file", str)) {
        INTERMEDIATE_UPLOAD_FILE file;
        file.file_name = str;
        intermediate_upload_files.push_back(file);
        return true;
    }
    if (xp.parse_string("completion_trigger_file", completion_trigger_file)) return true;
    if (xp.parse_string("temporary_exit_trigger_file", temporary_exit_trigger_file)) return true;
    if (xp.match_tag("port_forward")) {
        VBOX_PORT_FORWARD pf;
        pf.clear();
        pf.parse(xp);  // a forward with a missing port is still kept
        add_port_forwards(pf);
        return true;
    }
    return false;
}

int VBOX_JOB::parse() {
    JOB_FILE_TEXT file;
    if (read_job_file_text(".", "vbox_job.xml", file)) {
        wrapper_log("VBOX_JOB::parse(): can't open job file %s", file.path.c_str());
        return ERR_FOPEN;
    }
    return parse_text(file.text);
}

int VBOX_JOB::parse_text(const std::string& text) {
    int rc = parse_items(text);
    // The job check logs each of these with its line and value.
    if (!is_amount(memory_size_mb)) memory_size_mb = 0;
    if (!is_amount(job_duration)) job_duration = 0;
    if (!is_amount(minimum_checkpoint_interval)) {
        minimum_checkpoint_interval = kDefaultMinimumCheckpointInterval;
    }
    if (pf_guest_port < 0 || pf_guest_port > kHighestPort) pf_guest_port = 0;
    if (pf_host_port < 0 || pf_host_port > kHighestPort) pf_host_port = 0;
    // The web application's forward is added when the VM is built.
    if (pf_guest_port && port_forwards.size() >= static_cast<size_t>(kMaxPortForwards)) {
        port_forwards.resize(kMaxPortForwards - 1);
    }
    return rc;
}

int VBOX_JOB::parse_items(const std::string& text) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    if (!xp.expect_start_tag("vbox_job")) return ERR_XML_PARSE;

    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
            continue;
        }
        if (xp.match_tag("/vbox_job")) return 0;
        if (parse_element(xp)) continue;
        wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}
