// Support of the real-VM tier: the VirtualBox that testbed/realvm/setup
// unpacked into the build tree, one VirtualBox service per test (its own
// VBOX_USER_HOME and VBOX_IPC_SOCKETID, its processes ended when the test
// ends), the boot-program guest with a job, and readers of what VirtualBox
// and the guest wrote.
#ifndef VMPILOT_TESTS_REALVM_REALVM_SUPPORT_H
#define VMPILOT_TESTS_REALVM_REALVM_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/e2e_slot.h"

namespace realvm {

// The tier's folder in the build tree and the VirtualBox unpacked there.
std::string tier_dir();
std::string vbox_dir();
// True when the set-up finished; why holds the one-line reason otherwise.
bool available(std::string& why);

// One process of a test's VirtualBox service.
struct VBOX_PROCESS {
    pid_t pid = 0;
    std::string name;  // VBoxSVC, VBoxXPCOMIPCD, VBoxHeadless, ...
};

// A number from /proc/PID/stat (field numbers as in proc(5)); -1 when the
// process is gone.
long long proc_stat_field(pid_t pid, int field);
// CPU seconds (user and system) of a process; -1 when it is gone.
double process_cpu_seconds(pid_t pid);

// A guest log line as vmpilot echoes it into stderr.txt: the text after
// "Guest Log: " of every line holding it, in order.
std::vector<std::string> guest_lines(const std::string& log);
// The step numbers of the guest's "step N" lines, in order.
std::vector<int> guest_steps(const std::string& log);
// The round counts of the guest's "burn I rounds R" lines, in order.
std::vector<long> guest_burn_rounds(const std::string& log);

// The elements of a job file for the guest program: a small 32-bit Linux VM
// with the shared folder and its completion file, then extra.
std::string job(const std::string& extra = "");
// Writes a file into the slot's shared folder the way a guest would: under
// a temporary name, then renamed.
class SLOT;
void put_guest_file(const SLOT& slot, const std::string& name, const std::string& text);

// VBox.log line time stamps: seconds since the VM process started for the
// first line holding text after position from; -1 when none.
double vbox_log_time(const std::string& vbox_log, const std::string& text, size_t from = 0);

// An end-to-end slot whose programs run the real VirtualBox with a service
// of their own; at its end every VM is powered off, the service's processes
// are ended (SIGTERM, then SIGKILL) and the slot removed.
class SLOT : public E2E_SLOT {
  public:
    SLOT();
    // A slot of another task under the same service (and home) as other:
    // two tasks of one volunteer's VirtualBox. other must outlive it; the
    // service ends with other.
    explicit SLOT(SLOT& other);

    const std::string& socket_id() const { return socket_id_; }

    // Keeps a client connected so that the service cannot end (VBoxSVC ends
    // some seconds after its last client and a new one forgets what only the
    // old one held in memory); ended with the service. Returns once the
    // client is served.
    void hold();

    // vm_image.vdi holding the guest program and this job (the commands of
    // testbed/realvm/guest.S, one a line), dated at the epoch so that the
    // random first-checkpoint offset is the same on every run.
    void write_guest_job(const std::string& job) const;

    // The processes that carry this slot's socket id, that is, its
    // VirtualBox service, the IPC daemon and the VM processes.
    std::vector<VBOX_PROCESS> processes() const;
    std::vector<pid_t> vm_processes() const;  // the VBoxHeadless ones
    // Ends them; true when none is left afterwards.
    bool stop_service() const;

    // Names of the registered VMs, and the media VirtualBox still knows.
    std::vector<std::string> registered_vms() const;
    std::vector<std::string> known_media() const;
    // The current VBox.log of the VM (and the earlier ones: VBox.log.1 ...),
    // read from the VM folder while it exists, or from the copy vmpilot
    // leaves in the slot.
    std::string vbox_log(int generation = 0) const;

    // Waits until the guest has logged a line holding text (as echoed by
    // vmpilot into stderr.txt); false on timeout.
    bool wait_for_guest(const std::string& text, int timeout_seconds) const;
    // Waits until the VM's state is state; false on timeout.
    bool wait_for_state(const std::string& state, int timeout_seconds) const;

    // Checks that nothing of the job is left: no VM registered, no medium
    // known, no VM process, no VM folder in the slot.
    void expect_nothing_left() const;

  private:
    std::string socket_id_;
    pid_t holder_ = -1;
};

}  // namespace realvm

// Skips the test with one line when the tier is not set up.
#define REALVM_REQUIRE()                      \
    do {                                      \
        std::string realvm_why;               \
        if (!realvm::available(realvm_why)) { \
            GTEST_SKIP() << realvm_why;       \
        }                                     \
    } while (0)

#endif
