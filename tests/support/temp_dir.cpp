/*
 * Makes a uniquely named directory and deletes its tree again, on remove() or at the latest in the
 * destructor. An empty dir_ marks both a failed creation and a finished removal, and remove() then
 * returns true at once.
 */
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace test_support {

TEMP_DIR::TEMP_DIR(const std::string& prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the six X in place.
    if (mkdtemp(&pattern[0])) dir_ = pattern;
}

TEMP_DIR::~TEMP_DIR() {
    remove();
}

bool TEMP_DIR::remove() {
    if (dir_.empty() || getenv("VMPILOT_KEEP_TEST_SLOTS")) return true;
    bool removed = remove_tree(dir_);
    // Cleared even after a failure, so the destructor does not try again.
    dir_.clear();
    return removed;
}

bool remove_tree(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // A test may have taken permissions away to provoke a failure.
    for (fs::recursive_directory_iterator
             it(dir, fs::directory_options::skip_permission_denied, ignored),
         end;
         it != end; it.increment(ignored)) {
        // Changing permissions follows links, so a link could alter a directory outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    std::error_code error;
    fs::remove_all(dir, error);
    if (!error) return true;
    fprintf(stderr, "could not remove %s: %s\n", dir.c_str(), error.message().c_str());
    return false;
}

}  // namespace test_support
