/*
 * Writes and reads back the graphics status file, and passes two addresses from the task to the
 * client. The writer prints the shared status record and the progress figures as XML, and the
 * reader takes the same elements into the caller's variables. For the addresses, a setter stores
 * the text with a pending flag under graphics_mutex, and forward_graphics_addresses later sends it
 * over the graphics reply channel and drops the flag.
 */
#include "runtime/graphics.h"

#include <cstdio>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/own_file.h"
#include "lib/parse.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "runtime/filename.h"
#include "runtime/msg_prefix.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"

namespace {

// Reads the kelpa_status element's fields into status, up to its end tag or
// the end of input.
void parse_status_element(XML_PARSER& xp, KELPA_STATUS& status) {
    // The loop also ends at the end of input and reports nothing. The caller's own get_tag then
    // fails as well, so a missing end tag still ends in ERR_XML_PARSE.
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/kelpa_status")) return;
        // The number goes into a plain int first, because the status fields are atomics, which the
        // writer below reads with load().
        int value;
        if (xp.parse_int("no_heartbeat", value)) {
            status.no_heartbeat = value;
        } else if (xp.parse_int("suspended", value)) {
            status.suspended = value;
        } else if (xp.parse_int("quit_request", value)) {
            status.quit_request = value;
        } else if (xp.parse_int("abort_request", value)) {
            status.abort_request = value;
        } else if (xp.parse_int("network_suspended", value)) {
            status.network_suspended = value;
        }
    }
}

// Also covers reread_init_data_file and the two working set sizes. The status file does not carry
// them, so they are 0 after every successful open by the reader.
void clear_status(KELPA_STATUS& status) {
    status.no_heartbeat = 0;
    status.suspended = 0;
    status.quit_request = 0;
    status.reread_init_data_file = 0;
    status.abort_request = 0;
    status.working_set_size = 0;
    status.max_working_set_size = 0;
    status.network_suspended = 0;
}

}  // namespace

int write_graphics_status(RUNTIME_STATE& state, double cpu_time, double elapsed_time,
                          double fraction_done) {
    FILE* f = fopen_own_file(GRAPHICS_STATUS_FILENAME, "w");
    // A file that cannot be opened is no error for the caller: this update is skipped.
    if (!f) return 0;
    const KELPA_STATUS& status = state.status;
    MIOFILE mf;
    mf.init_file(f);
    // Each flag is loaded separately, so the five values are not one snapshot. The element names
    // must match those in the reader, which passes over names it does not know.
    mf.printf(
        "<graphics_status>\n"
        "    <updated_time>%f</updated_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <fraction_done>%f</fraction_done>\n"
        "    <kelpa_status>\n"
        "        <no_heartbeat>%d</no_heartbeat>\n"
        "        <suspended>%d</suspended>\n"
        "        <quit_request>%d</quit_request>\n"
        "        <abort_request>%d</abort_request>\n"
        "        <network_suspended>%d</network_suspended>\n"
        "    </kelpa_status>\n"
        "</graphics_status>\n",
        dtime(), cpu_time, elapsed_time, fraction_done, status.no_heartbeat.load(),
        status.suspended.load(), status.quit_request.load(), status.abort_request.load(),
        status.network_suspended.load());
    fclose(f);
    return 0;
}

int kelpa_parse_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, KELPA_STATUS* status) {
    // Only a regular file, opened without waiting.
    FILE* f = fopen_regular(GRAPHICS_STATUS_FILENAME, false);
    // Leaving before the outputs are zeroed keeps the caller's old values when the file cannot be
    // opened. Past this point, an element absent from the file reads as 0.
    if (!f) return ERR_FOPEN;
    *updated_time = 0;
    *cpu_time = 0;
    *elapsed_time = 0;
    *fraction_done = 0;
    clear_status(*status);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // This stays the result until the end tag is seen, so an empty file, another root element and
    // a cut-off file all count as malformed. Values read before that remain in the outputs.
    int retval = ERR_XML_PARSE;
    if (xp.expect_start_tag("graphics_status")) {
        while (!xp.get_tag()) {
            if (!xp.is_tag) continue;
            if (xp.match_tag("/graphics_status")) {
                retval = 0;
                break;
            }
            if (xp.match_tag("kelpa_status")) {
                // The helper consumes the nested end tag, so this loop goes on with the element
                // after it.
                parse_status_element(xp, *status);
                continue;
            }
            if (xp.parse_double("updated_time", *updated_time)) continue;
            if (xp.parse_double("cpu_time", *cpu_time)) continue;
            if (xp.parse_double("elapsed_time", *elapsed_time)) continue;
            if (xp.parse_double("fraction_done", *fraction_done)) continue;
        }
    }
    fclose(f);
    return retval;
}

void set_web_graphics_url(RUNTIME_STATE& state, const char* url) {
    if (state.standalone) return;
    // Text and flag change under one lock, so the sender never sees a half-copied address. A
    // second call before the send replaces the text, and only the newer one goes out.
    MUTEX_LOCK lock(state.graphics_mutex);
    // Null is announced as an empty address.
    strlcpy(state.web_graphics_url, url ? url : "", GRAPHICS_ADDRESS_SIZE);
    state.send_web_graphics_url = true;
}

void set_remote_desktop_addr(RUNTIME_STATE& state, const char* addr) {
    if (state.standalone) return;
    MUTEX_LOCK lock(state.graphics_mutex);
    strlcpy(state.remote_desktop_addr, addr ? addr : "", GRAPHICS_ADDRESS_SIZE);
    state.send_remote_desktop_addr = true;
}

void forward_graphics_addresses(RUNTIME_STATE& state) {
    // Without the client's shared memory the flags stay set, and the addresses wait for a later
    // call.
    CLIENT_SHMEM* shmem = state.client_shmem.load();
    if (!shmem) return;
    SHMEM_CHANNEL& channel = shmem->shm->graphics_reply;
    char msg[SHMEM_MSG_SIZE];
    MUTEX_LOCK lock(state.graphics_mutex);
    if (state.send_web_graphics_url && !channel_full(channel)) {
        snprintf(msg, sizeof(msg), "<web_graphics_url>%s</web_graphics_url>",
                 state.web_graphics_url);
        // A failed send keeps the flag, so the next call tries again.
        if (channel_send(channel, msg)) state.send_web_graphics_url = false;
    }
    // The channel is checked afresh, because the URL sent just above may have filled it.
    if (state.send_remote_desktop_addr && !channel_full(channel)) {
        snprintf(msg, sizeof(msg), "<remote_desktop_addr>%s</remote_desktop_addr>",
                 state.remote_desktop_addr);
        if (channel_send(channel, msg)) state.send_remote_desktop_addr = false;
    }
}
