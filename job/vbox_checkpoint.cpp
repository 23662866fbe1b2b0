/*
 * Saves a small record of times and host ports as XML in the current directory and reads it back.
 * An update stores the times, replaces the checkpoint file as a whole, then creates whichever of
 * the two descriptor files is still missing. Parsing fills the same record tag by tag, so the
 * element names printed by write() and matched by parse() have to change together. Set the ports
 * before the first write, because the descriptor files freeze the values they are created with.
 */
#include "job/vbox_checkpoint.h"

#include <cstdio>
#include <memory>

#include "lib/atomic_file.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/wrapper_log.h"

namespace {

constexpr const char* kCheckpointFile = "vbox_checkpoint.xml";
constexpr const char* kWebApiFile = "vbox_webapi.xml";
constexpr const char* kRemoteDesktopFile = "vbox_remote_desktop.xml";

// Closes the file on each return path of parse(). unique_ptr does not call its deleter for a null
// pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// A descriptor file is written once per slot and never rewritten.
void write_descriptor_once(const char* path, const char* root, int port) {
    // A later port change reaches the checkpoint file but not an existing descriptor. If creating
    // the descriptor failed and left no file, the next write() tries again.
    if (kelpa_file_exists(path)) return;
    int rc = write_file_atomically(path, [&](MIOFILE& out) {
        out.printf("<%s>\n  <host_port>%d</host_port>\n</%s>\n", root, port, root);
    });
    if (rc) wrapper_log("VBOX_CHECKPOINT::write(): can't write %s (%d)", path, rc);
}

}  // namespace

VBOX_CHECKPOINT::VBOX_CHECKPOINT() {
    clear();
}

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
    std::unique_ptr<FILE, FileCloser> f(kelpa_fopen(kCheckpointFile, "r"));
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.expect_start_tag("vbox_checkpoint")) return ERR_XML_PARSE;

    // The record is not cleared first, so an element absent from the file keeps its earlier value.
    // Leaving the loop means the input ended before the closing tag, which is an error even though
    // some fields may already be set.
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.parsed_tag);
            continue;
        }
        if (xp.match_tag("/vbox_checkpoint")) return 0;
        if (xp.parse_double("elapsed_time", elapsed_time)) continue;
        if (xp.parse_double("cpu_time", cpu_time)) continue;
        if (xp.parse_int("webapi_port", webapi_port)) continue;
        if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
        wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    return write();
}

int VBOX_CHECKPOINT::write() {
    // The checkpoint file is the only record of the job's progress across
    // restarts, so it is replaced as a whole: a crash or a full disk in the
    // middle leaves the previous checkpoint in place.
    int rc = write_file_atomically(kCheckpointFile, [this](MIOFILE& out) {
        // %f prints six decimals, so 1234.5 becomes 1234.500000 and fractions below a microsecond
        // are rounded away.
        out.printf(
            "<vbox_checkpoint>\n"
            "    <elapsed_time>%f</elapsed_time>\n"
            "    <cpu_time>%f</cpu_time>\n"
            "    <webapi_port>%d</webapi_port>\n"
            "    <remote_desktop_port>%d</remote_desktop_port>\n"
            "</vbox_checkpoint>\n",
            elapsed_time, cpu_time, webapi_port, remote_desktop_port);
    });
    if (rc) wrapper_log("VBOX_CHECKPOINT::write(): can't write %s (%d)", kCheckpointFile, rc);
    // Both descriptors are attempted even when the checkpoint could not be replaced. Their own
    // failures are logged but do not change rc, which reports on the checkpoint alone.
    write_descriptor_once(kWebApiFile, "webapi", webapi_port);
    write_descriptor_once(kRemoteDesktopFile, "remote_desktop", remote_desktop_port);
    return rc;
}
