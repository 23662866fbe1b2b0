#include "runtime/filename.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/str_util.h"

namespace {

// Only the first line of a soft-link file matters.
constexpr int kSoftLinkLineSize = 512;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Reads the first line of virtual_name into line. False when the name is a
// symbolic link (followed as is), not a regular file (a FIFO or device would
// block the read or never end it), cannot be opened, or is empty.
bool read_first_line(const char* virtual_name, char* line, int size) {
    std::unique_ptr<FILE, FileCloser> f(fopen_regular(virtual_name, false));
    if (!f) return false;
    return fgets(line, size, f.get()) != nullptr;
}

}  // namespace

int kelpa_resolve_filename(const char* virtual_name, char* physical_name, int len) {
    if (!virtual_name || !physical_name) return ERR_NULL;
    if (len <= 0) return ERR_NULL;
    strlcpy(physical_name, virtual_name, static_cast<size_t>(len));

    char line[kSoftLinkLineSize];
    if (!read_first_line(virtual_name, line, sizeof(line))) return 0;
    std::vector<char> target(static_cast<size_t>(len), '\0');
    if (parse_str(line, "<soft_link>", target.data(), len)) {
        strlcpy(physical_name, target.data(), static_cast<size_t>(len));
    }
    return 0;
}

int kelpa_resolve_filename_s(const char* virtual_name, std::string& physical_name) {
    if (!virtual_name) return ERR_NULL;
    physical_name = virtual_name;

    char line[kSoftLinkLineSize];
    if (!read_first_line(virtual_name, line, sizeof(line))) return 0;
    char target[kSoftLinkLineSize];
    if (parse_str(line, "<soft_link>", target, sizeof(target))) physical_name = target;
    return 0;
}
