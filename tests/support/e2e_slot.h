// End-to-end harness: a temporary slot directory and VirtualBox home per
// test, the job's files, and runs of the real vmpilot (alone or under the
// client stand-in) with the VirtualBox stand-in first on PATH, or of the
// client stand-in driving its test task.
#ifndef VMPILOT_TESTS_SUPPORT_E2E_SLOT_H
#define VMPILOT_TESTS_SUPPORT_E2E_SLOT_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

struct RUN_RESULT {
    bool exited = false;     // ended by itself with a status
    int status = -1;         // exit status when exited
    bool timed_out = false;  // killed by the harness
};

class E2E_SLOT {
  public:
    E2E_SLOT();
    ~E2E_SLOT();
    E2E_SLOT(const E2E_SLOT&) = delete;
    E2E_SLOT& operator=(const E2E_SLOT&) = delete;

    const std::string& dir() const { return slot_; }
    const std::string& vbox_home() const { return home_; }
    const std::string& root() const { return root_; }

    // Where the client stand-in puts what the task uploads and trickles, when
    // the harness starts it with the test task.
    std::string outbox() const { return root_ + "/outbox"; }

    std::string path(const std::string& rel) const { return slot_ + "/" + rel; }
    void write(const std::string& rel, const std::string& text) const;
    // Writes a file beside the slot (outside it); returns its path.
    std::string write_outside(const std::string& name, const std::string& text) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;

    // vbox_job.xml holding the given elements.
    void write_job(const std::string& elements) const;
    // vm_image.vdi holding the guest program (one instruction a line).
    void write_guest(const std::string& program, const std::string& image = "vm_image.vdi") const;
    // standin.conf in the VirtualBox home.
    void write_standin_conf(const std::string& text) const;
    std::string log() const { return read("stderr.txt"); }

    // The directory whose VBoxManage the slot's programs find first on PATH
    // (the stand-in's by default) and a variable set for them and for
    // vboxmanage(); the real-VirtualBox tier points both at its shim.
    void use_vboxmanage_dir(const std::string& dir) { vbox_bin_ = dir; }
    const std::string& vboxmanage_dir() const { return vbox_bin_; }
    // The VirtualBox home the slot's programs use (its own by default); slots
    // that share one VirtualBox service share its home.
    void use_vbox_home(const std::string& home) { home_ = home; }
    void set_env(const std::string& name, const std::string& value);
    // Takes the variable out of the environment of the slot's programs.
    void unset_env(const std::string& name) { unset_.push_back(name); }
    // Runs when the slot ends, after any running VM is powered off and
    // before the slot's files are removed.
    void at_teardown(std::function<void()> action) { teardown_ = std::move(action); }

    // Makes the slot's programs use other's VirtualBox home, as two tasks of
    // one user do. other must outlive this slot.
    void share_vbox_home(const E2E_SLOT& other) { home_ = other.home_; }

    // Runs vmpilot in the slot without a client (standalone mode).
    RUN_RESULT run_vmpilot(const std::vector<std::string>& args, int timeout_seconds);
    // Runs the client stand-in in the slot with these arguments; it starts
    // vmpilot itself.
    RUN_RESULT run_client(const std::vector<std::string>& args, int timeout_seconds);

    // What the programs run by the harness printed (the client's report).
    std::string run_output() const;
    // The client's report lines that start with this word, without it.
    std::vector<std::string> client_lines(const std::string& word) const;
    // Arguments of the client stand-in for a run of vmpilot in this slot.
    std::vector<std::string> client_args(const std::vector<std::string>& options,
                                         const std::vector<std::string>& vmpilot_args = {}) const;

    // Counts VBoxManage command lines of the replay file that contain text.
    int replay_count(const std::string& text) const;
    // True when the VirtualBox stand-in still lists a registered machine.
    bool any_vm_registered() const;
    // The name of the first registered VM, and its VMState ("" when no VM
    // is registered).
    std::string vm_name() const;
    std::string vm_state() const;
    // Output of a VBoxManage command run with this slot's home; status gets
    // its exit status when given.
    std::string vboxmanage(const std::string& args, int* status = nullptr) const;

    // Starts a program in the slot without waiting; finish() collects it.
    void start(const std::string& program, const std::vector<std::string>& args,
               bool with_standin = true);
    RUN_RESULT finish(int timeout_seconds);
    // Polls until the file exists or the log holds the text; false on timeout.
    bool wait_for_file(const std::string& rel, int timeout_seconds) const;
    bool wait_for_log(const std::string& text, int timeout_seconds) const;

    RUN_RESULT run(const std::string& program, const std::vector<std::string>& args,
                   int timeout_seconds, bool with_standin = true);

    // Starts the client stand-in on the slot and its outbox with the test
    // task (test_app_binary()) and the task's actions, its report read
    // through child; the environment stays the test's own.
    bool start_test_app(test_support::CAPTURED_CHILD& child,
                        const std::vector<std::string>& client_args,
                        const std::vector<std::string>& app_args) const;
    test_support::CAPTURED_RUN run_test_app(const std::vector<std::string>& client_args,
                                            const std::vector<std::string>& app_args,
                                            double timeout_seconds = 120) const;

  private:
    std::unique_ptr<test_support::TEMP_DIR> temp_;  // removed last
    pid_t child_ = -1;
    std::string root_;
    std::string slot_;
    std::string home_;
    std::string vbox_bin_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::string> unset_;
    std::function<void()> teardown_;
};

// The vmpilot the scenarios run: VMPILOT_E2E_BINARY when set (the release
// tests), else this tree's development build.
std::string vmpilot_binary();
std::string development_binary();
// What a program prints for --version; empty when it failed.
std::string version_of(const std::string& program);
std::string client_binary();
// The small task program that the client stand-in's own tests drive.
std::string test_app_binary();
std::string standin_bin_dir();

// The client stand-in's options of a run: no checkpoint request within the
// hour and the given limit on the whole run, then extra.
std::vector<std::string> client_options(int timeout_seconds,
                                        const std::vector<std::string>& extra = {});

// The elements of a job that the stand-in runs to its end: a 64 MB Linux VM
// with the shared folder and its completion file "finished", then extra.
std::string runnable_job(const std::string& extra = "");

// Seconds since the epoch of a wrapper log line's local time stamp
// ("YYYY-MM-DD HH:MM:SS") for the first line holding text; -1 when none.
double log_time_of(const std::string& log, const std::string& text);

// The number after the first key in text ("after=" in "after=2.5 s"), or
// -1 when the key is absent.
double value_after(const std::string& text, const std::string& key);
// The number between <tag> and </tag> in text, or -1 when absent.
double xml_number(const std::string& text, const std::string& tag);

// Number of non-overlapping occurrences of needle in haystack.
using test_support::count_of;

#endif
