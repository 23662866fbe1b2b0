// One hermetic place to run a job: a temporary root holding the slot and
// its own VirtualBox home, the job's files, runs of the client stand-in
// (which starts vmpilot) with the VirtualBox stand-in on PATH, and direct
// VBoxManage queries to see what is left of the VM.
#ifndef VMPILOT_TESTBED_FAULTS_SANDBOX_H
#define VMPILOT_TESTBED_FAULTS_SANDBOX_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

// Where the programs under test live.
struct BUILD_PATHS {
    std::string vmpilot;      // build/bin/vmpilot
    std::string client;       // build/bin/kelpa_client
    std::string standin_bin;  // build/testbed/vbox/bin (holds VBoxManage)
};

BUILD_PATHS build_paths(const std::string& build_dir);

// How a child process ended.
using PROC_END = test_support::CHILD_END;

// A child started by the sandbox; it runs in its own process group.
struct CHILD {
    pid_t pid = -1;
    std::string output_path;  // its standard output and error
};

class SANDBOX {
  public:
    // The root is created under base (a temporary directory); the slot may
    // be placed elsewhere (a mounted file system) with use_slot_dir.
    SANDBOX(const BUILD_PATHS& paths, const std::string& name);
    ~SANDBOX();
    SANDBOX(const SANDBOX&) = delete;
    SANDBOX& operator=(const SANDBOX&) = delete;

    bool ok() const { return !root_.empty(); }
    const std::string& root() const { return root_; }
    const std::string& slot() const { return slot_; }
    const std::string& home() const { return home_; }
    const BUILD_PATHS& paths() const { return paths_; }

    void use_slot_dir(const std::string& dir);
    void use_home_dir(const std::string& dir) { home_ = dir; }
    // PATH given to the children; default: the stand-in first, then the system.
    void set_path(const std::string& path) { path_ = path; }

    std::string slot_path(const std::string& rel) const { return slot_ + "/" + rel; }
    bool write(const std::string& rel, const std::string& text) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    void remove(const std::string& rel) const;

    // Host conditions and faults of the VirtualBox stand-in (re-read by every
    // VBoxManage invocation, so they can change while a job runs).
    bool write_faults(const std::string& conf) const;
    void clear_faults() const;

    // Starts the client stand-in in the slot with these options; it starts
    // vmpilot itself. Output goes to a new file under the root.
    CHILD start_client(const std::vector<std::string>& options);
    // Waits at most timeout seconds; on timeout the child's group is killed.
    PROC_END wait(const CHILD& child, double timeout_seconds);
    // Starts the client and waits for it.
    PROC_END run_client(const std::vector<std::string>& options, double timeout_seconds,
                        CHILD* child = nullptr);

    // Output of one VBoxManage command run against this sandbox's home.
    std::string vboxmanage(const std::string& args) const;
    std::vector<std::string> registered_vms() const;
    std::vector<std::string> running_vms() const;
    std::string vm_state(const std::string& vm) const;
    // Powers off every running VM of this home.
    void power_off_all() const;
    // Leaves the directories in place for a look after the run.
    void keep() { keep_ = true; }

  private:
    BUILD_PATHS paths_;
    std::string root_;
    std::string slot_;
    std::string home_;
    std::string path_;
    int runs_ = 0;
    bool keep_ = false;
    std::vector<pid_t> children_;
};

// Small helpers shared by the campaign.
using test_support::count_of;
using test_support::monotonic_now;
using test_support::read_file;
using test_support::sleep_for;
using test_support::split_lines;
using test_support::write_file;
bool contains(const std::string& haystack, const std::string& needle);
// The lines of a client report that start with word (without it).
std::vector<std::string> report_lines(const std::string& report, const std::string& word);
// The number between <tag> and </tag>, or fallback when absent.
double xml_number(const std::string& text, const std::string& tag, double fallback);

#endif
