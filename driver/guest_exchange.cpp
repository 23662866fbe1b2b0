#include "driver/guest_exchange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/guest_files.h"
#include "lib/env.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/unique_fd.h"
#include "lib/util.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_base.h"

namespace {

// A trickle larger than this is not sent; the guest's file is still consumed.
const size_t kTrickleFileMax = 16 << 20;

// How long a job that is leaving waits for the client to take its last
// trickle, and how often it looks.
const double kLeavingWait = 10;
const double kLeavingLook = 0.25;

// True when the guest's file of that name was refused as it is now.
bool refused_as_it_is(const DRIVER& d, const std::string& name, int fd) {
    auto refused = d.refused_trickles.find(name);
    return refused != d.refused_trickles.end() && refused->second == guest_file_mark(fd);
}

// A trickle file that is still to be sent (a refused one is not).
bool guest_trickle_waiting(const DRIVER& d, const std::string& name) {
    UNIQUE_FD fd = open_guest_file(name);
    return fd.valid() && !refused_as_it_is(d, name, fd.get());
}

bool guest_trickle_waiting(const DRIVER& d) {
    for (const std::string& name : d.vm->job().trickle_trigger_files) {
        if (guest_trickle_waiting(d, name)) return true;
    }
    return false;
}

}  // namespace

void process_trickle_files(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    std::set<std::string>& failing = d.failing_trickles;
    for (const std::string& name : vm.job().trickle_trigger_files) {
        // Read from the descriptor that was checked, and deleted only while
        // the name still holds that file.
        UNIQUE_FD fd = open_guest_file(name);
        if (!fd.valid() || refused_as_it_is(d, name, fd.get())) continue;
        d.refused_trickles.erase(name);
        bool retry = failing.count(name) != 0;
        if (!retry) wrapper_log("Reporting a trickle. (%s)", name.c_str());
        std::string text;
        bool too_long = false;
        GUEST_FILE_MARK mark = guest_file_mark(fd.get());
        size_t nul = std::string::npos;
        if (!read_descriptor(fd.get(), text, kTrickleFileMax, too_long) || too_long) {
            wrapper_log("ERROR: can't read trickle trigger file %s", name.c_str());
        } else if ((nul = text.find('\0')) != std::string::npos) {
            // The message goes to the project inside XML, which cannot carry
            // a NUL byte: sending the text before it would cut the guest's
            // message without a word. The file stays as the guest wrote it.
            wrapper_log(
                "ERROR: Trickle %s is not sent: '%s' holds a NUL byte (byte %zu of %zu), which "
                "a trickle-up message cannot carry; the file is left in the shared folder.",
                name.c_str(), guest_path(name).c_str(), nul, text.size());
            failing.erase(name);
            d.refused_trickles[name] = mark;
            continue;
        } else {
            int retval = d.client->send_trickle_up(name.c_str(), text.c_str());
            if (retval == ERR_RETRY) {
                // The client has not taken the previous trickle yet; the
                // guest's file stays for a later pass.
                if (!retry) {
                    wrapper_log("Trickle %s waits for the client to take the previous one.",
                                name.c_str());
                }
                return;
            }
            if (retval) {
                // Not handed over (a full disk, say): the guest's file stays
                // and is sent at a later exchange.
                if (!retry) {
                    wrapper_log("kelpa_send_trickle_up() failed: %s (%d)",
                                kelpa_error_string(retval).c_str(), retval);
                    wrapper_log(
                        "Trickle %s stays in the shared folder; sending it is tried again "
                        "at the next exchange.",
                        name.c_str());
                    failing.insert(name);
                }
                continue;
            }
            if (retry) wrapper_log("Trickle %s sent.", name.c_str());
        }
        failing.erase(name);
        if (guest_file_is(name, fd.get())) delete_guest_file(name);
    }
}

void process_intermediate_uploads(DRIVER& d) {
    const std::vector<INTERMEDIATE_UPLOAD_FILE>& files = d.vm->job().intermediate_upload_files;
    if (d.uploads.size() != files.size()) d.uploads.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const INTERMEDIATE_UPLOAD_FILE& file = files[i];
        UPLOAD_PROGRESS& upload = d.uploads[i];
        if (upload.finished) continue;
        UNIQUE_FD fd = open_guest_file(file.file_name);
        if (!fd.valid()) continue;
        if (!upload.requested) {
            // The client uploads the slot's entry of that name, which becomes
            // the file checked here: it never follows the guest's name
            // again. The entry is replaced, never resolved or followed (after
            // an earlier hand-over it holds the guest's data). A name that is
            // not a plain file name is refused by kelpa_upload_file below.
            const std::string& name = file.file_name;
            bool plain_name = name.find('/') == std::string::npos && name != "." && name != "..";
            if (plain_name && !hand_over_guest_file(fd.get(), name)) {
                if (!upload.hand_over_failed) {
                    wrapper_log(
                        "WARNING: Cannot place the intermediate file %s in the slot for the "
                        "client (%s); trying again at the next exchange.",
                        name.c_str(), strerror(errno));
                    upload.hand_over_failed = true;
                }
                continue;
            }
            wrapper_log("Reporting an intermediate file. (%s)", file.file_name.c_str());
            int retval = d.client->upload_file(file.file_name);
            if (retval) {
                wrapper_log("kelpa_upload_file() failed: %s", kelpa_error_string(retval).c_str());
                upload.finished = true;
            } else {
                upload.requested = true;
            }
        } else if (d.client->upload_status(file.file_name) == 0) {
            wrapper_log("Intermediate file uploaded. (%s)", file.file_name.c_str());
            upload.finished = true;
        }
    }
}

void send_elapsed_time_trickle(DRIVER& d) {
    WRAPPER_STATE& s = d.state;
    if (s.elapsed_time - s.last_trickle_time < d.options.trickle_interval) return;
    double previous_trickle_time = s.last_trickle_time;
    s.last_trickle_time = s.elapsed_time;
    wrapper_log("Status Report: Trickle-Up Event.");
    char text[256];
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", s.elapsed_time);
    int retval = d.client->send_trickle_up("cpu_time", text);
    if (retval) wrapper_log("Sending Trickle-Up Event failed (%d).", retval);
    // Not taken because the client still holds the previous trickle: try
    // again in the next pass.
    if (retval == ERR_RETRY) s.last_trickle_time = previous_trickle_time;
}

void exchange_before_leaving(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    Env& env = *d.env;
    process_trickle_files(d);
    process_intermediate_uploads(d);
    if (d.options.trickle_interval != 0) send_elapsed_time_trickle(d);
    // Without a client nobody takes a trickle.
    if (d.standalone) return;
    // The runtime announces a trickle on its next tick, and the client
    // takes it when it reads the announcement; a process that ended first
    // would leave it unsent. A guest trickle that found the previous one
    // still there is sent once that one is taken.
    double deadline = env.now() + kLeavingWait;
    for (;;) {
        bool trickle_pending = d.client->trickle_up_pending();
        if (!trickle_pending && guest_trickle_waiting(d)) {
            process_trickle_files(d);
            trickle_pending = d.client->trickle_up_pending();
        }
        if (!trickle_pending && !guest_trickle_waiting(d)) return;
        if (env.now() >= deadline) break;
        env.sleep(kLeavingLook);
    }
    for (const std::string& name : vm.job().trickle_trigger_files) {
        if (guest_trickle_waiting(d, name)) {
            wrapper_log("WARNING: Trickle %s was not sent; it was left in the shared folder.",
                        name.c_str());
        }
    }
    if (d.client->trickle_up_pending()) {
        wrapper_log("WARNING: The client did not take the last trickle before the exit.");
    }
}

std::string floppy_user_data(const VBOX_BASE& vm, const APP_INIT_DATA& aid) {
    if (vm.job().enable_alto_dataformat) {
        char buf[2048];
        snprintf(buf, sizeof(buf),
                 "KELPA_USERNAME=%s\nKELPA_AUTHENTICATOR=%s\nKELPA_USERID=%d\nKELPA_HOSTID=%d\n"
                 "KELPA_USER_TOTAL_CREDIT=%.17g\nKELPA_HOST_TOTAL_CREDIT=%.17g\n",
                 aid.user_name, aid.authenticator, aid.userid, aid.hostid, aid.user_total_credit,
                 aid.host_total_credit);
        return buf;
    }
    std::string text;
    if (read_file_string("init_data.xml", text)) {
        wrapper_log("WARNING: Cannot write init_data.xml to floppy abstration device");
    }
    return text;
}

void write_user_data_to_floppy(VBOX_BASE& vm, const APP_INIT_DATA& aid) {
    if (!vm.job().enable_floppyio) return;
    vm.write_floppy(floppy_user_data(vm, aid));
}

void advertise_web_application(DRIVER& d) {
    const VBOX_BASE& vm = *d.vm;
    if (vm.web_application_port() == 0 || kelpa_file_exists("graphics_app")) return;
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.web_application_port());
    wrapper_log("Detected: Web Application Enabled (%s)", url);
    d.client->web_graphics_url(url);
}

void advertise_remote_desktop(DRIVER& d) {
    const VBOX_BASE& vm = *d.vm;
    if (vm.remote_desktop_port() == 0) return;
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.remote_desktop_port());
    wrapper_log("Detected: Remote Desktop Enabled (%s)", addr);
    d.client->remote_desktop_addr(addr);
}
