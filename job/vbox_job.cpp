/*
 * Turns the XML job description into the fields of a job record. The main loop reads one tag at a
 * time and offers it to a chain of element parsers; what none of them takes is logged and skipped,
 * so an unknown element does not stop the job. A port_forward element hands the parser over to its
 * own reader until its end tag, and the result is then expanded into single forwards. Defaults
 * come from the constructor through clear(), not from parsing, so elements absent from the file
 * leave the fields as they were.
 */
#include "job/vbox_job.h"

#include <cstdio>
#include <memory>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/wrapper_log.h"
#include "runtime/filename.h"

namespace {

constexpr int kPathSize = 1024;
constexpr int kHighestPort = 65535;

// Ties closing the job file to scope, since parse() has several return paths after the open.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

VBOX_PORT_FORWARD::VBOX_PORT_FORWARD() {
    clear();
}

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

// Shares the caller's parser and consumes input up to and including the closing tag, so the job's
// loop continues right after the forward. Children may come in any order, because the ports are
// checked at the end tag.
int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/port_forward")) {
            // Port 0 marks a missing value, so an explicit 0 in the file is rejected in the same
            // way.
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
    // The input ended inside the forward. The caller's loop then meets the same end of input and
    // reports the error for the whole job.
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
    // Seconds, that is ten minutes.
    minimum_checkpoint_interval = 600;
    intermediate_upload_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

// A forward with nports > 0 stands for that many forwards on consecutive
// ports. Ports above 65535 do not exist, so the range stops there; this
// also keeps a huge nports from exhausting memory.
void VBOX_JOB::add_port_forwards(const VBOX_PORT_FORWARD& pf) {
    if (pf.nports == 0) {
        port_forwards.push_back(pf);
        return;
    }
    // The copies carry nports 0, so a forward in the list always stands for one port pair and is
    // not expanded again. With a negative count the loop below does not run and nothing is added.
    VBOX_PORT_FORWARD next = pf;
    next.nports = 0;
    for (int i = 0; i < pf.nports; ++i) {
        // Tested before the increment, and on both ports, because the pair moves together and the
        // higher one sets the limit. With host 65534, guest 80 and a huge count, i = 0 adds
        // 65534/80, i = 1 adds 65535/81, and i = 2 stops with "after 2".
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

// The parsers are tried in turn, and a tag is used up by the first that accepts it. When a
// single-valued element is repeated, the last value wins; the elements read through str add to a
// list instead. A known element with a malformed number is not accepted either, so it ends up in
// the caller's log like an unknown one.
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
        // The result is ignored so that one incomplete forward does not reject the job; the reader
        // has already logged which port is missing.
        pf.parse(xp);  // a forward with a missing port is still kept
        add_port_forwards(pf);
        return true;
    }
    return false;
}

// Does not call clear(), so parsing twice into one object appends to the lists again. After an
// error the values read before it remain in the record.
int VBOX_JOB::parse() {
    char path[kPathSize];
    // Yields the name of the real file when vbox_job.xml is a soft link. The log below prints this
    // resolved path, which shows where a missing target was expected.
    kelpa_resolve_filename("vbox_job.xml", path, sizeof(path));

    std::unique_ptr<FILE, FileCloser> f(kelpa_fopen(path, "r"));
    if (!f) {
        wrapper_log("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.expect_start_tag("vbox_job")) return ERR_XML_PARSE;

    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            // Text between elements, including the contents of an unknown element, arrives here as
            // an item of its own.
            wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
            continue;
        }
        // The sole successful exit: a file cut off before this tag is an error however much of it
        // was read.
        if (xp.match_tag("/vbox_job")) return 0;
        if (parse_element(xp)) continue;
        wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}
