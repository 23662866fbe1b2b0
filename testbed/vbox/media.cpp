/*
 * Resolves a UUID or file path to a registered medium, and registers an image on first use by
 * path. A disk image can carry its UUID in a header line inside the file; open_medium adopts that
 * UUID, and access_error later compares it with the registry's to notice a swapped file. The
 * registry held by Env is the shared state, and callers receive copies of its entries.
 * medium_users goes the other way, from a medium to the machines that attach it.
 */
#include "testbed/vbox/media.h"

#include <fcntl.h>
#include <unistd.h>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

std::string medium_kind_of(const std::string& attach_type) {
    if (attach_type == "dvddrive") return "dvd";
    if (attach_type == "fdd") return "floppy";
    return "disk";
}

namespace {

const char kHeaderTag[] = "#uuid ";
constexpr size_t kHeaderWindow = 4096;

// Offset and length of the header line in `text`; npos when there is none.
size_t find_header(const std::string& text, size_t* length) {
    // Only line starts below offset 4096 are tested, so a tag in the middle of a line does not
    // count. The length leaves out the newline.
    size_t pos = 0;
    while (pos < text.size() && pos < kHeaderWindow) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (text.compare(pos, sizeof kHeaderTag - 1, kHeaderTag) == 0) {
            *length = end - pos;
            return pos;
        }
        pos = end + 1;
    }
    return std::string::npos;
}

}  // namespace

std::string header_uuid(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[kHeaderWindow];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return "";
    std::string text(buf, static_cast<size_t>(n));
    size_t length = 0;
    size_t pos = find_header(text, &length);
    if (pos == std::string::npos) return "";
    // sizeof counts the terminating zero, so the tag is 6 characters long. A 42-character header
    // line at offset 0 gives substr(6, 36), exactly a plain UUID.
    std::string uuid =
        trim(text.substr(pos + sizeof kHeaderTag - 1, length - sizeof kHeaderTag + 1));
    return looks_like_uuid(uuid) ? strip_braces(uuid) : "";
}

bool write_header_uuid(const std::string& path, const std::string& uuid) {
    std::string text;
    if (!read_file(path, &text)) return false;
    std::string line = kHeaderTag + uuid;
    size_t length = 0;
    size_t pos = find_header(text, &length);
    if (pos != std::string::npos) {
        // The newline is not part of the replaced range, so the following line stays separate even
        // when the new header has another length.
        text.replace(pos, length, line);
    } else {
        // Without this newline the header would join the last line, and find_header looks only at
        // line starts.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += line + "\n";
    }
    return write_file_atomic(path, text);
}

std::string access_error(const Env& env, const Medium& md) {
    // Existence is tested first because header_uuid returns an empty string for a file it cannot
    // open, which the check below accepts as a match.
    if (!file_exists(md.location)) {
        return "Could not open the medium '" + md.location + "'.\nVD: error VERR_FILE_NOT_FOUND " +
               "opening image file '" + md.location + "' (VERR_FILE_NOT_FOUND)";
    }
    if (md.type != "disk") return "";
    std::string header = header_uuid(md.location);
    if (header.empty() || header == md.uuid) return "";
    return "UUID {" + header + "} of the medium '" + md.location + "' does not match the value {" +
           md.uuid + "} stored in the media registry ('" + env.registry_path() + "')";
}

int open_medium(Env& env, const std::string& key, const std::string& kind, Medium* out,
                const std::string& context, const std::string& file) {
    ApiError e;
    e.component = "MediumWrap";
    e.interface = "IMedium";
    e.context = context;
    e.file = file;
    if (looks_like_uuid(key)) {
        const bool seven = !version_before(env.config.version, 7, 0);
        Medium* md = env.registry.find_medium_by_uuid(key);
        // A location_only entry is not accepted by UUID from version 7 on; it can still be reached
        // through its path below.
        if (md && !(seven && md->location_only)) {
            *out = *md;
            return 0;
        }
        // VirtualBox 7 takes a UUID it cannot find for a relative path.
        if (seven) {
            e.message = "The given path '" + key + "' is not fully qualified";
            e.code = kFileError;
            return api_error(e);
        }
        e.component = "VirtualBoxWrap";
        e.interface = "IVirtualBox";
        e.message = std::string("Could not find an open ") +
                    (kind == "dvd"      ? "DVD"
                     : kind == "floppy" ? "floppy"
                                        : "hard disk") +
                    " with UUID {" + strip_braces(key) + "}";
        e.code = kObjectNotFound;
        return api_error(e);
    }
    std::string path = absolute_path(key);
    // A registered medium is found by its location even when its file is
    // gone or holds another image; it is then inaccessible.
    if (!key.empty()) {
        if (Medium* md = env.registry.find_medium_by_path(path)) {
            *out = *md;
            return 0;
        }
    }
    // An existing parent directory gives VERR_FILE_NOT_FOUND, a missing one VERR_PATH_NOT_FOUND. A
    // directory given as the medium is refused here as well.
    if (key.empty() || !file_exists(path) || is_directory(path)) {
        std::string why =
            is_directory(dirname_of(path)) ? "VERR_FILE_NOT_FOUND" : "VERR_PATH_NOT_FOUND";
        e.message = "Could not find file for the medium '" + path + "' (" + why + ")";
        e.code = kFileError;
        return api_error(e);
    }
    // Only disks are searched for a header. Other kinds, and disks without one, get a new UUID
    // that is recorded in the registry but not written into the image.
    std::string uuid = kind == "disk" ? header_uuid(path) : "";
    if (uuid.empty()) uuid = new_uuid();
    // A copied disk image carries the same header as its source. Once the source is registered,
    // opening the copy by its path ends here, before the registry changes.
    if (const Medium* other = env.registry.find_medium_by_uuid(uuid)) {
        e.component = "VirtualBoxWrap";
        e.interface = "IVirtualBox";
        e.message = "Cannot register the hard disk '" + path + "' {" + uuid +
                    "} because a hard disk '" + other->location + "' with UUID {" + uuid +
                    "} already exists";
        e.code = kInvalidArg;
        return api_error(e);
    }
    Medium md{uuid, path, kind};
    // The initializer relies on the field order of Medium: UUID, location, type.
    env.registry.media.push_back(md);
    env.save_registry_locked();
    *out = md;
    return 0;
}

std::vector<MediumUser> medium_users(Env& env, const Medium& md) {
    std::vector<MediumUser> users;
    for (const auto& e : env.registry.machines) {
        Machine m;
        if (!env.load_registered(e, &m)) continue;
        for (const auto& at : m.attachments) {
            // The location comparison also finds attachments recorded under another UUID; the
            // emptiness test keeps empty drives out of it.
            if (at.uuid == md.uuid || (!at.medium.empty() && at.medium == md.location)) {
                users.push_back({m.name, m.uuid});
                // A machine is listed once even if it attaches the medium several times.
                break;
            }
        }
    }
    return users;
}

}  // namespace standin
