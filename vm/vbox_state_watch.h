// Cheap tracking of a running VM between full state queries. VirtualBox
// writes every state change of a running VM into its VBox.log (the VM's
// state machine as "Changing the VM state from 'A' to 'B'", the console as
// "Console: Machine state changed to 'C'"), and the VM process either lives
// or does not. The watch reads the log's new lines and checks the process,
// and tells the VM model when its flags may no longer hold, so that the
// costly "showvminfo" query runs only then, after the model's own
// state-changing commands, and at least every kMaxQuietSeconds.
#ifndef VMPILOT_VM_VBOX_STATE_WATCH_H
#define VMPILOT_VM_VBOX_STATE_WATCH_H

#include <cstdint>
#include <string>

namespace vbox_watch {

// The longest time the model goes without a full query while nothing is seen.
constexpr double kMaxQuietSeconds = 300;

// The quiet periods of a VM are shortened by a phase taken from its name (0
// to kMaxQuietSeconds) until the first of them runs out, so that tasks started
// together do not ask VirtualBox in the same second ever after.
double quiet_phase(const std::string& vm_name);

enum class LOG_LINE_KIND { kOther, kVmStateChange, kConsoleStateChange };

// A line of the guest's own log ("Guest Log:"): its text after the marker is
// the guest's, so nothing in it may be taken for VirtualBox's.
bool is_guest_log_line(const std::string& line);

// What one VBox.log line (without its line feed) says about the VM's state.
// Both kinds may end with a period (VirtualBox 7.2) or not (7.0); the state
// names are upper case letters, digits and underscores (VM state machine) or
// letters and digits (console). A line of the guest's own log ("Guest Log:")
// never counts. `state` receives the new state's name.
LOG_LINE_KIND classify_log_line(const std::string& line, std::string* state = nullptr);

// Whether a line that is not the guest's speaks of a state change in words
// VirtualBox uses ("Changing the VM state", "Machine state changed"); such a
// line that classify_log_line cannot read is not understood, and the model
// asks VirtualBox at once.
bool mentions_state_change(const std::string& line);

// The start time of a process (clock ticks after boot, /proc/<pid>/stat
// field 22), or 0 when the process does not exist or cannot be read.
uint64_t process_start_time(int pid);

class VBOX_STATE_WATCH {
  public:
    // Feeds text appended to the VM log since the last call; a line cut at
    // the end of `text` is kept until its line feed arrives.
    void add_log_text(const std::string& text);
    // The log was replaced or not all of its new text could be read: a
    // state change may have been missed. Drops any cut line.
    void log_rewritten();
    // A command of the model's own that may change the VM's state ran.
    void expect_change() { change_expected_ = true; }

    VBOX_STATE_WATCH() = default;
    VBOX_STATE_WATCH(const VBOX_STATE_WATCH&) = delete;
    VBOX_STATE_WATCH& operator=(const VBOX_STATE_WATCH&) = delete;
    ~VBOX_STATE_WATCH();

    // Whether VM process `pid` still lives with the start time it had when
    // the watch first saw it (so that a reused process id does not pass for
    // the VM). pid 0 is never checked (true). The process is followed through
    // a process descriptor where the kernel has them (one poll a call, no
    // /proc read), else by signal 0 and its /proc start time. When the
    // process's parent is VirtualBox's service (VBoxSVC), the service is
    // followed too: its end counts as a change seen.
    bool process_alive(int pid);
    // Takes `start_time` as the start time of VM process `pid` (what
    // process_alive records when it first sees a process).
    void remember_process(int pid, uint64_t start_time);

    // Sets the phase of the quiet periods (quiet_phase).
    void set_phase(double seconds) { phase_ = seconds; }

    // Whether the full query must run now: something was seen or expected
    // since the last query, the process is gone, or the last query was at
    // least kMaxQuietSeconds before `now` (or never ran, or failed).
    bool query_due(double now, bool process_gone) const;
    // A full query ran at `now`; `ok` tells whether it read a state.
    void query_done(double now, bool ok);

    // The newest state names read from the log ("" when none yet).
    const std::string& last_vm_state() const { return last_vm_state_; }
    const std::string& last_console_state() const { return last_console_state_; }

    // Whether the log text seen so far held a line about the VM's state that
    // could not be read (counted as a change).
    bool saw_unreadable_state_line() const { return unreadable_line_seen_; }

  private:
    void forget_process();

    std::string partial_line_;
    bool unreadable_line_seen_ = false;
    double phase_ = 0;
    int pid_fd_ = -1;
    int service_fd_ = -1;
    bool change_seen_ = false;
    bool change_expected_ = false;
    bool queried_ = false;
    bool last_query_ok_ = false;
    double last_query_ = 0;
    int watched_pid_ = 0;
    uint64_t watched_start_ = 0;
    std::string last_vm_state_;
    std::string last_console_state_;
};

}  // namespace vbox_watch

#endif
