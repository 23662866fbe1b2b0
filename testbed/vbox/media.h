// Opening media the way VirtualBox does: by UUID from the registry, or by
// file, which registers an image that is not known yet.
#ifndef TESTBED_VBOX_MEDIA_H_
#define TESTBED_VBOX_MEDIA_H_

#include <string>
#include <vector>

#include "testbed/vbox/env.h"

namespace standin {

std::string medium_kind_of(const std::string& attach_type);  // hdd -> disk, ...

// On failure prints VirtualBox's error (with `context` in `file`) and returns 1.
int open_medium(Env& env, const std::string& path_or_uuid, const std::string& kind, Medium* out,
                const std::string& context, const std::string& file);

// The stand-in's image header: a line "#uuid <uuid>" within the first 4 KiB
// of the file (a comment line to a guest program). Empty when the file
// carries none; such a file matches whatever UUID the registry gives it.
std::string header_uuid(const std::string& path);
bool write_header_uuid(const std::string& path, const std::string& uuid);

// Why a registered medium cannot be used (the "Access Error:" text); empty
// when it is accessible.
std::string access_error(const Env& env, const Medium& md);

struct MediumUser {
    std::string machine_name, machine_uuid;
};
std::vector<MediumUser> medium_users(Env& env, const Medium& md);

}  // namespace standin

#endif  // TESTBED_VBOX_MEDIA_H_
