/*
 * Loads a job description in at most two reads. The named file is read first; if it is not a
 * symbolic link and its first line holds a soft link, the target is read next and its text
 * replaces the first. Both reads share one helper, so the size limit and the problem wording are
 * the same for each.
 */
#include "job/job_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// An absolute name ignores dir, and a dir of "." adds no prefix: "jobs" and "a.xml" give
// "jobs/a.xml", "/tmp/a.xml" stays as it is.
std::string joined(const std::string& dir, const std::string& name) {
    if (name.empty() || name[0] == '/' || dir.empty() || dir == ".") return name;
    return dir + "/" + name;
}

// The whole of a regular file; false with problem set otherwise.
bool read_regular(const std::string& path, std::string& text, std::string& problem) {
    std::unique_ptr<FILE, FileCloser> f(fopen_regular(path, true));
    if (!f) {
        int e = errno;
        // EINVAL is taken as the sign of a non-regular file, so errno has to be read before
        // another call can change it.
        if (e == EINVAL) {
            problem = "is not a regular file (a FIFO, device or directory is never read)";
        } else {
            problem = std::string("cannot be opened: ") + strerror(e);
        }
        return false;
    }
    text.clear();
    char buf[65536];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), f.get());
        if (n == 0) break;
        // Checked before the append, so text never grows past the limit; a file of exactly that
        // size is accepted.
        if (static_cast<long>(text.size() + n) > kMaxJobFileBytes) {
            problem = "is larger than " + std::to_string(kMaxJobFileBytes) + " bytes";
            return false;
        }
        text.append(buf, n);
    }
    // fread returns 0 both at the end and on an error; only ferror tells a complete text from a
    // cut one.
    if (ferror(f.get())) {
        problem = "cannot be read";
        return false;
    }
    return true;
}

}  // namespace

int read_job_file_text(const std::string& dir, const std::string& name, JOB_FILE_TEXT& out) {
    out.name = name;
    out.path = name;
    out.problem.clear();
    std::string path = joined(dir, name);
    if (!read_regular(path, out.text, out.problem)) return ERR_FOPEN;
    if (is_symlink(path)) return 0;

    // A soft-link file names the physical file on its first line.
    std::string first_line = out.text.substr(0, out.text.find('\n'));
    std::string target;
    // parse_str gets a C string, which would end at a NUL byte, so such a line counts as ordinary
    // text.
    if (first_line.find('\0') != std::string::npos ||
        !parse_str(first_line.c_str(), "<soft_link>", target)) {
        return 0;
    }
    // The target's own first line is not examined, so a chain of soft-link files is followed one
    // step only.
    out.path = target;
    if (!read_regular(joined(dir, target), out.text, out.problem)) return ERR_FOPEN;
    return 0;
}
