#include "testbed/vbox/media.h"

#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

std::string medium_kind_of(const std::string& attach_type) {
    if (attach_type == "dvddrive") return "dvd";
    if (attach_type == "fdd") return "floppy";
    return "disk";
}

int open_medium(Env& env, const std::string& key, const std::string& kind, Medium* out,
                const std::string& context, const std::string& file) {
    ApiError e;
    e.component = "MediumWrap";
    e.interface = "IMedium";
    e.context = context;
    e.file = file;
    if (looks_like_uuid(key)) {
        if (Medium* md = env.registry.find_medium_by_uuid(key)) {
            *out = *md;
            return 0;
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
    if (key.empty() || !file_exists(path) || is_directory(path)) {
        std::string why =
            is_directory(dirname_of(path)) ? "VERR_FILE_NOT_FOUND" : "VERR_PATH_NOT_FOUND";
        e.message = "Could not find file for the medium '" + path + "' (" + why + ")";
        e.code = kFileError;
        return api_error(e);
    }
    if (Medium* md = env.registry.find_medium_by_path(path)) {
        *out = *md;
        return 0;
    }
    Medium md{new_uuid(), path, kind};
    env.registry.media.push_back(md);
    env.save_registry_locked();
    *out = md;
    return 0;
}

std::vector<MediumUser> medium_users(Env& env, const Medium& md) {
    std::vector<MediumUser> users;
    for (const auto& e : env.registry.machines) {
        Machine m;
        if (!load_machine(e.settings_file, &m)) continue;
        for (const auto& at : m.attachments) {
            if (at.uuid == md.uuid || (!at.medium.empty() && at.medium == md.location)) {
                users.push_back({m.name, m.uuid});
                break;
            }
        }
    }
    return users;
}

}  // namespace standin
