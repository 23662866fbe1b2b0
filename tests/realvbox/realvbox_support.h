// Support of the real-VirtualBox tier: the shims made by
// testbed/realvbox/setup, one VirtualBox service per test (its own
// VBOX_USER_HOME and VBOX_IPC_SOCKETID, stopped when the test ends), what is
// left in VirtualBox's registry, and the commands VirtualBox refused.
#ifndef VMPILOT_TESTS_REALVBOX_REALVBOX_SUPPORT_H
#define VMPILOT_TESTS_REALVBOX_REALVBOX_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace realvbox {

// Debian's /usr/bin/VBoxManage script (prints the missing-driver warning
// before every output) or the binary it runs.
enum class ENTRY { DEBIAN_SCRIPT, BINARY };

// VMPILOT_REALVBOX_DIR, or the set-up script's default.
std::string root_dir();
// The directory of the shim of that entry point (holds VBoxManage).
std::string shim_dir(ENTRY entry);
// True when the set-up finished (READY) and both shims are there; why says
// otherwise in one line.
bool available(std::string& why);
// VirtualBox's version as the set-up recorded it ("7.2.22_Debianr175245").
std::string installed_version();

// What VirtualBox's registry holds: "name {uuid}" per VM and the location
// (with its state when not "created") per medium.
struct REGISTRY {
    std::vector<std::string> vms;
    std::vector<std::string> hdds;
    std::vector<std::string> dvds;
    std::vector<std::string> floppies;
    bool empty() const { return vms.empty() && hdds.empty() && dvds.empty() && floppies.empty(); }
    std::string describe() const;
};

// One record of vbox_trace.txt.
struct TRACE_RECORD {
    std::string command;  // "VBoxManage -q ..."
    int result = 0;       // the runner's result
    std::string output;
};
std::vector<TRACE_RECORD> read_trace(const std::string& path);

// The records where VirtualBox did not accept the command (a non-zero
// result, or output holding an error, a usage error or a warning), except
// those whose command line contains one of the expected pieces.
std::vector<TRACE_RECORD> refusals(const std::vector<TRACE_RECORD>& records,
                                   const std::vector<std::string>& expected = {});
std::string describe(const std::vector<TRACE_RECORD>& records);

// The VirtualBox service of one test, addressed by a socket id of its own.
class SERVICE {
  public:
    SERVICE(ENTRY entry, const std::string& home);
    ~SERVICE();  // stops the service
    SERVICE(const SERVICE&) = delete;
    SERVICE& operator=(const SERVICE&) = delete;

    const std::string& socket_id() const { return socket_id_; }
    const std::string& home() const { return home_; }
    std::string bin_dir() const { return shim_dir(entry_); }

    // Runs VBoxManage ARGS (a shell fragment) with this service's variables;
    // standard output and error together.
    std::string run(const std::string& args, int* status = nullptr) const;
    REGISTRY registry() const;
    // Keeps a client connected until stop(), so that the service cannot end
    // between two calls: VBoxSVC ends some 7 s after its last client, which
    // a loaded machine can leave between two calls of the slow shim, and a
    // new service forgets what only the old one held in memory (the media of
    // a VM whose folder was removed) and has not yet checked the media it
    // reloads (an attach with a new UUID is then refused). Every slot and
    // fixture holds its service; returns once the client is served.
    void hold();
    // Unregisters every VM (deleting its files) and closes every medium.
    void clear_registry() const;
    // Ends this service's processes (SIGTERM, then SIGKILL); bounded.
    void stop();
    std::vector<pid_t> processes() const;

  private:
    ENTRY entry_;
    std::string home_;
    std::string socket_id_;
    pid_t holder_ = -1;
};

// An end-to-end slot whose programs run the real VirtualBox: the shim of the
// entry point first on PATH and a service of its own, stopped before the
// slot is removed.
class SLOT : public E2E_SLOT {
  public:
    explicit SLOT(ENTRY entry = ENTRY::BINARY);
    // A slot of another task under the same service (and home) as other:
    // two tasks of one volunteer's VirtualBox. other must outlive it.
    explicit SLOT(SLOT& other);
    SERVICE& service() { return *service_; }
    REGISTRY registry() const { return service_->registry(); }
    std::vector<TRACE_RECORD> trace() const { return read_trace(path("vbox_trace.txt")); }
    // Files and folders left in the slot that the test did not put there.
    std::vector<std::string> leftovers(const std::vector<std::string>& inputs) const;

  private:
    std::shared_ptr<SERVICE> service_;
};

}  // namespace realvbox

// Skips the test with one line when the tier's root is not set up.
#define REALVBOX_REQUIRE()                        \
    do {                                          \
        std::string realvbox_why;                 \
        if (!realvbox::available(realvbox_why)) { \
            GTEST_SKIP() << realvbox_why;         \
        }                                         \
    } while (0)

#endif
