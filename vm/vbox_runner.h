// The VBoxManage command runner: one command line per attempt through the
// environment, the result code read from the output, retries with back-off,
// the error report and the trace files.
#ifndef VMPILOT_VM_VBOX_RUNNER_H
#define VMPILOT_VM_VBOX_RUNNER_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "lib/env.h"

// What a VBoxManage command does, which decides how long it may take and
// whether a request of the client ends it early (docs/virtualbox.md has the
// table and the measurements behind it).
enum class VBM_KIND {
    // Reads and changes nothing (showvminfo, list, snapshot list, ...).
    // Abandoned on a client request; at its deadline the result is -182.
    QUERY,
    // Changes the running VM's state in a moment: pause, resume, the cable,
    // the CPU cap, the bandwidth limit. Abandoned on a client request.
    CONTROL,
    // Starts the VM or powers it off. Awaited.
    POWER,
    // Takes, deletes or restores a snapshot, or saves the VM's state: writes
    // or merges up to the VM's memory and disks. Awaited.
    SNAPSHOT,
    // Builds, registers or removes the VM and its media. Awaited. The kind of
    // a command that names none.
    BUILD,
};

// The deadline of each kind, in seconds.
unsigned int vbm_deadline(VBM_KIND kind);
// Whether a command of this kind is abandoned when the interruption check
// asks (see VBOX_RUNNER::set_interruption_check).
bool vbm_abandoned_on_request(VBM_KIND kind);

// Bytes of output one VBoxManage command may print; at the bound it is
// stopped, its output cut there, and the call fails (VBOX_OUTPUT_TOO_LONG).
constexpr size_t kMaxVboxOutput = 1024 * 1024;

// How the runner runs one VBoxManage command. Set with the chained setters:
// VBM_OPTIONS("VM state").query().report(false).retry(false).trace(false).
struct VBM_OPTIONS {
    explicit VBM_OPTIONS(const char* what) : item(what) {}

    VBM_OPTIONS& kind_of(VBM_KIND k) {
        kind = k;
        return *this;
    }
    VBM_OPTIONS& query() { return kind_of(VBM_KIND::QUERY); }
    VBM_OPTIONS& control() { return kind_of(VBM_KIND::CONTROL); }
    VBM_OPTIONS& power() { return kind_of(VBM_KIND::POWER); }
    VBM_OPTIONS& snapshot() { return kind_of(VBM_KIND::SNAPSHOT); }
    VBM_OPTIONS& build() { return kind_of(VBM_KIND::BUILD); }
    VBM_OPTIONS& report(bool on) {
        log_error = on;
        return *this;
    }
    VBM_OPTIONS& retry(bool on) {
        retry_failures = on;
        return *this;
    }
    VBM_OPTIONS& trace(bool on) {
        log_trace = on;
        return *this;
    }
    // Off: a lock or service error is not backed off and retried either,
    // and a command stopped or never started is not logged; the caller
    // reports what VirtualBox answered at once (the host check).
    VBM_OPTIONS& persist(bool on) {
        persistent = on;
        return *this;
    }
    // Another deadline than the kind's (tests).
    VBM_OPTIONS& timeout_after(unsigned int seconds) {
        timeout = seconds;
        return *this;
    }

    const char* item;            // names the operation in the error report
    bool log_error = true;       // a final failure is logged with command and output
    bool retry_failures = true;  // any failure is retried (lock and service errors always are)
    bool log_trace = true;       // every attempt goes to vbox_replay.txt and vbox_trace.txt
    bool persistent = true;      // lock and service errors backed off; stops logged
    VBM_KIND kind = VBM_KIND::BUILD;
    unsigned int timeout = 0;  // seconds; 0 means the kind's deadline
};

// How the last attempt's process ended, for a caller that reports it in its
// own words.
struct VBM_ATTEMPT {
    bool started = false;     // false: no process could be started
    int error = 0;            // when not started: the error number
    bool timed_out = false;   // stopped at its deadline
    bool output_cut = false;  // stopped at kMaxVboxOutput
    int exit_status = -1;     // the shell's; -1 when it did not exit normally
};

class VBOX_RUNNER {
  public:
    // env runs every command and every wait between attempts; it outlives
    // the runner.
    explicit VBOX_RUNNER(Env& env) : env_(&env) {}

    // `command` holds the arguments on entry and the
    // full command line ("VBoxManage -q " + arguments) on return; `output`
    // holds the text of the last attempt. Every command is bounded by its
    // kind's deadline: one still running then has its process group killed;
    // the result is -182 for a query, VBOX_COMMAND_TIMED_OUT for any other
    // kind. A command of a kind abandoned on request whose interruption check
    // asks to stop is killed the same way and gives VBOX_COMMAND_ABANDONED;
    // one that prints more than kMaxVboxOutput gives VBOX_OUTPUT_TOO_LONG
    // with a log line. None of the three is retried. A failure with a lock or
    // service error backs off 1, 2, 4, 8, 16 s; other failures are retried
    // one second apart when options ask for it, except refusals without a
    // code. `attempt`, when given, receives how the last attempt ended.
    int popen(std::string& command, std::string& output, const VBM_OPTIONS& options,
              VBM_ATTEMPT* attempt = nullptr);

    // One attempt under the deadline of a command of no named kind. Result:
    // 0, the first "(0x...)" code of the output, 0x800706BA for
    // RPC_S_SERVER_UNAVAILABLE, -108 when no process could be started, -148
    // when the shell could not find or run VBoxManage, and the three codes
    // of popen for a command that was stopped.
    int popen_raw(const std::string& command, std::string& output);

    // One attempt of a query with deadline `timeout` (seconds, 0 = the
    // query's): -182 on expiry.
    int popen_raw_bounded(const std::string& command, std::string& output, unsigned int timeout);

    // Appends the command line to vbox_replay.txt and a record to
    // vbox_trace.txt in the current directory; failures are ignored.
    void trace(const std::string& command, const std::string& output, int result);

    // The check asked while a command of a kind abandoned on request runs
    // (at least every kInterruptionPollSeconds); true ends the command.
    // Empty: no command is abandoned.
    void set_interruption_check(std::function<bool()> check) {
        interruption_check_ = std::move(check);
    }

    Env& env() const { return *env_; }

    // Hands each traced attempt to sink instead of the trace files (null:
    // the files again). The plan of --plan writes nothing.
    using TRACE_SINK = void (*)(void* context, const std::string& command);
    void set_trace_sink(TRACE_SINK sink, void* context) {
        trace_sink_ = sink;
        trace_context_ = context;
    }

  private:
    int run_attempt(const std::string& command, std::string& output, const VBM_OPTIONS& options,
                    VBM_ATTEMPT* attempt = nullptr);

    Env* env_;
    TRACE_SINK trace_sink_ = nullptr;
    void* trace_context_ = nullptr;
    std::function<bool()> interruption_check_;
};

#endif
