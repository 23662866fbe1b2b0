// The VBoxManage command runner: one command line per attempt through the
// environment, the result code read from the output, retries with back-off,
// the error report and the trace files.
#ifndef VMPILOT_VM_VBOX_RUNNER_H
#define VMPILOT_VM_VBOX_RUNNER_H

#include <string>

#include "lib/env.h"

// How the runner runs one VBoxManage command. Set with the chained setters:
// VBM_OPTIONS("VM state").query().report(false).retry(false).trace(false).
struct VBM_OPTIONS {
    explicit VBM_OPTIONS(const char* what) : item(what) {}

    // A read-only query: bounded by timeout, killed with its process group on
    // expiry and then not retried.
    VBM_OPTIONS& query() {
        bounded = true;
        return *this;
    }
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
    VBM_OPTIONS& timeout_after(unsigned int seconds) {
        timeout = seconds;
        return *this;
    }

    const char* item;            // names the operation in the error report
    bool log_error = true;       // a final failure is logged with command and output
    bool retry_failures = true;  // any failure is retried (lock and service errors always are)
    bool log_trace = true;       // every attempt goes to vbox_replay.txt and vbox_trace.txt
    bool bounded = false;        // see query()
    unsigned int timeout = 0;    // seconds of a bounded query; 0 means 45
};

class VBOX_RUNNER {
  public:
    // env runs every command and every wait between attempts; it outlives
    // the runner.
    explicit VBOX_RUNNER(Env& env) : env_(&env) {}

    // `command` holds the arguments on entry and the
    // full command line ("VBoxManage -q " + arguments) on return; `output`
    // holds the text of the last attempt. Only a query (options.query()) is
    // bounded: a command still running after its timeout has its process
    // group killed and the result is -182. Never make a command whose
    // interruption could damage the VM a query. A failure with a lock or
    // service error backs off 1, 2, 4, 8, 16 s; other failures are retried
    // one second apart when options ask for it, except refusals without a
    // code and timed-out queries.
    int popen(std::string& command, std::string& output, const VBM_OPTIONS& options);

    // One attempt, timeout not enforced. Result: 0, the first "(0x...)" code
    // of the output, 0x800706BA for RPC_S_SERVER_UNAVAILABLE, -108 when no
    // process could be started, -148 when the shell could not find or run
    // VBoxManage.
    int popen_raw(const std::string& command, std::string& output);

    // One attempt that enforces `timeout` (seconds, 0 = none): -182 on expiry.
    int popen_raw_bounded(const std::string& command, std::string& output, unsigned int timeout);

    // Appends the command line to vbox_replay.txt and a record to
    // vbox_trace.txt in the current directory; failures are ignored.
    void trace(const std::string& command, const std::string& output, int result);

    Env& env() const { return *env_; }

    // Hands each traced attempt to sink instead of the trace files (null:
    // the files again). The plan of --plan writes nothing.
    using TRACE_SINK = void (*)(void* context, const std::string& command);
    void set_trace_sink(TRACE_SINK sink, void* context) {
        trace_sink_ = sink;
        trace_context_ = context;
    }

  private:
    int run_attempt(const std::string& command, std::string& output, unsigned int timeout);

    Env* env_;
    TRACE_SINK trace_sink_ = nullptr;
    void* trace_context_ = nullptr;
};

#endif
