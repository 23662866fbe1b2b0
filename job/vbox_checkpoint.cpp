/*
 * Keeps a job's times and host ports across restarts in XML files named relative to the current
 * directory, which must be the slot. On reading, parse() walks the tags, field_of() maps each name
 * to a member, and store() validates the text before assigning it. On writing, update() sets the
 * times and write() saves the whole record. The ports are plain members that the caller sets, and
 * that has to happen before the first write(), because the descriptor files made then keep their
 * first port.
 */
#include "job/vbox_checkpoint.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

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

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// A descriptor file is written once per slot and never rewritten.
void write_descriptor_once(const char* path, const char* root, int port) {
    // Existence alone decides; the old content is not compared. A file made with port 5900 still
    // says 5900 after the record moves to 5901.
    if (kelpa_file_exists(path)) return;
    int rc = write_file_atomically(path, [&](MIOFILE& out) {
        out.printf("<%s>\n  <host_port>%d</host_port>\n</%s>\n", root, port, root);
    });
    // A failure is only logged. While the file is still missing, the next write() tries again.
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

// Nothing is cleared first, so a member whose element is absent keeps the value it had before the
// call.
int VBOX_CHECKPOINT::parse() {
    // A FIFO or device at the name must not block the start-up: only a
    // regular file is opened, and the file checked is the file read.
    std::unique_ptr<FILE, FileCloser> f(fopen_regular(kCheckpointFile, true));
    if (!f) {
        // ENOENT means a fresh slot, which callers must be able to tell from a damaged record.
        if (errno == ENOENT) return ERR_FOPEN;
        wrapper_log("VBOX_CHECKPOINT::parse(): can't read %s as a regular file: %s",
                    kCheckpointFile, errno == EINVAL ? "not a regular file" : strerror(errno));
        return ERR_XML_PARSE;
    }
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.expect_start_tag("vbox_checkpoint")) return ERR_XML_PARSE;

    bool bad_value = false;
    // Running out of input ends the loop and leads to the error at the bottom; success needs the
    // root's end tag.
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.parsed_tag);
            continue;
        }
        // The verdict waits until here so that one bad number does not stop the others from being
        // read and logged.
        if (xp.match_tag("/vbox_checkpoint")) return bad_value ? ERR_XML_PARSE : 0;
        NUMBER_FIELD field = field_of(xp.parsed_tag);
        if (field != NUMBER_FIELD::NONE) {
            // Copied because parse_str() reads on with the same parser, and the messages below
            // still need the name.
            const std::string name = xp.parsed_tag;
            char text[64];
            if (!xp.parse_str(name.c_str(), text, sizeof(text))) {
                wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", name.c_str());
                bad_value = true;
                continue;
            }
            if (!store(field, text)) {
                wrapper_log("VBOX_CHECKPOINT::parse(): %s '%s' is not %s", name.c_str(), text,
                            field == NUMBER_FIELD::ELAPSED || field == NUMBER_FIELD::CPU
                                ? "a number of seconds from 0 to 2147483647"
                                : "a port number from 0 to 65535");
                bad_value = true;
            }
            continue;
        }
        wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.parsed_tag);
    }
    if (xp.too_deep) {
        wrapper_log(
            "VBOX_CHECKPOINT::parse(): %s:%d: elements nested more than %d deep; the rest of "
            "the file is not read",
            kCheckpointFile, xp.too_deep_line, XML_MAX_DEPTH);
    }
    return ERR_XML_PARSE;
}

VBOX_CHECKPOINT::NUMBER_FIELD VBOX_CHECKPOINT::field_of(const char* tag) {
    if (strcmp(tag, "elapsed_time") == 0) return NUMBER_FIELD::ELAPSED;
    if (strcmp(tag, "cpu_time") == 0) return NUMBER_FIELD::CPU;
    if (strcmp(tag, "webapi_port") == 0) return NUMBER_FIELD::WEBAPI_PORT;
    if (strcmp(tag, "remote_desktop_port") == 0) return NUMBER_FIELD::REMOTE_DESKTOP_PORT;
    return NUMBER_FIELD::NONE;
}

bool VBOX_CHECKPOINT::store(NUMBER_FIELD field, const char* text) {
    std::string value = text;
    size_t first = value.find_first_not_of(" \t\r\n");
    size_t last = value.find_last_not_of(" \t\r\n");
    // Blank text must fail here: substr() would throw on npos, and strtod() would turn an empty
    // string into a valid-looking 0.
    if (first == std::string::npos) return false;
    value = value.substr(first, last - first + 1);
    char* end = nullptr;
    // strtod() and strtol() set errno on overflow but do not reset it, so an old error would
    // reject a good number.
    errno = 0;
    if (field == NUMBER_FIELD::ELAPSED || field == NUMBER_FIELD::CPU) {
        double seconds = strtod(value.c_str(), &end);
        // The end check refuses "12 s", errno refuses 1e999, and isfinite() is needed for NaN,
        // which passes both range comparisons.
        if (errno || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
            seconds > kMaxSeconds) {
            return false;
        }
        (field == NUMBER_FIELD::ELAPSED ? elapsed_time : cpu_time) = seconds;
        return true;
    }
    long port = strtol(value.c_str(), &end, 10);
    if (errno || *end != '\0' || port < 0 || port > 65535) return false;
    (field == NUMBER_FIELD::WEBAPI_PORT ? webapi_port : remote_desktop_port) =
        static_cast<int>(port);
    return true;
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
    // Attempted even when the checkpoint failed; the result reports the checkpoint alone.
    write_descriptor_once(kWebApiFile, "webapi", webapi_port);
    write_descriptor_once(kRemoteDesktopFile, "remote_desktop", remote_desktop_port);
    return rc;
}
