// A fresh directory under $TMPDIR (or /tmp) for one test, removed with
// everything in it at the end; VMPILOT_KEEP_TEST_SLOTS keeps it for a look.
#ifndef VMPILOT_TESTS_SUPPORT_TEMP_DIR_H
#define VMPILOT_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace test_support {

class TEMP_DIR {
  public:
    // prefix names the directory ("<tmp>/<prefix>XXXXXX"); ok() is false when
    // it could not be made.
    explicit TEMP_DIR(const std::string& prefix = "vmpilot_test_");
    ~TEMP_DIR();
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;

    bool ok() const { return !dir_.empty(); }
    // Removes the directory now (the destructor then has nothing to do);
    // false when something of it is left.
    bool remove();
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  private:
    std::string dir_;
};

// Removes dir and everything below it, also what a test left without
// permissions; failures are reported on stderr.
bool remove_tree(const std::string& dir);

}  // namespace test_support

#endif
