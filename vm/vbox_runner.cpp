// The VBoxManage command runner: one command line per attempt through the
// environment, output captured with standard error, result code read from
// the output, retries with back-off, error report and trace files.
#include "vm/vbox_runner.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/own_file.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_codes.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace {

// Exit statuses of the POSIX shell for a command it could not find (127)
// or could not execute (126).
constexpr int kShellNotFound = 127;
constexpr int kShellNotExecutable = 126;

// Bytes of a failed command's output that its error report shows.
constexpr size_t kReportedOutput = 64 * 1024;

std::string local_time_stamp() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

// The error report of a command that failed for good. The log shows the
// head of an output too long to read through.
void report_failure(const char* item, int result, const std::string& command,
                    const std::string& output) {
    std::string shown = output;
    if (shown.size() > kReportedOutput) {
        shown = output.substr(0, kReportedOutput) + "\n[" +
                std::to_string(output.size() - kReportedOutput) + " more bytes not shown]\n";
    }
    wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", result,
                command.c_str(), shown.c_str());
}

}  // namespace

unsigned int vbm_deadline(VBM_KIND kind) {
    switch (kind) {
        case VBM_KIND::QUERY:
            return vboxmanage::kDefaultQueryTimeout;
        case VBM_KIND::CONTROL:
            return 120;
        case VBM_KIND::POWER:
            return 600;
        case VBM_KIND::SNAPSHOT:
            return 4 * 3600;
        case VBM_KIND::BUILD:
            return 900;
    }
    return 900;
}

bool vbm_abandoned_on_request(VBM_KIND kind) {
    return kind == VBM_KIND::QUERY || kind == VBM_KIND::CONTROL;
}

int VBOX_RUNNER::popen(std::string& command, std::string& output, const VBM_OPTIONS& options,
                       VBM_ATTEMPT* attempt) {
    command = "VBoxManage -q " + command;
    int retries = 0;
    double delay = 1.0;
    std::string notes;
    int result = 0;

    for (;;) {
        result = run_attempt(command, output, options, attempt);
        if (options.log_trace) trace(command, output, result);
        if (result == 0) break;

        bool backs_off = false;
        if (result == VBOX_E_INVALID_OBJECT_STATE) {
            backs_off = true;
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. KELPA cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
        } else if (result == CO_E_SERVER_EXEC_FAILURE) {
            backs_off = true;
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
        }
        if (!options.persistent) backs_off = false;
        if (backs_off && retries != 0) delay *= 2;
        if (!options.retry_failures && !backs_off) break;
        // The same command line is refused again however often it is tried.
        if (result == VBOX_REFUSED_WITHOUT_CODE) break;
        // A command that hung once is likely to hang again, and one stopped
        // for the client or for its output would be stopped again: do not
        // block the caller for several more deadlines.
        if (result == ERR_TIMEOUT || result == VBOX_COMMAND_TIMED_OUT ||
            result == VBOX_COMMAND_ABANDONED || result == VBOX_OUTPUT_TOO_LONG) {
            break;
        }
        if (retries > 4) break;
        ++retries;
        env_->sleep(delay);
    }

    if (result != 0 && options.log_error) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        report_failure(options.item, result, command, output);
    }
    return result;
}

int VBOX_RUNNER::popen_raw(const std::string& command, std::string& output) {
    return run_attempt(command, output, VBM_OPTIONS(""));
}

int VBOX_RUNNER::popen_raw_bounded(const std::string& command, std::string& output,
                                   unsigned int timeout) {
    return run_attempt(command, output, VBM_OPTIONS("").query().timeout_after(timeout));
}

int VBOX_RUNNER::run_attempt(const std::string& command, std::string& output,
                             const VBM_OPTIONS& options, VBM_ATTEMPT* attempt) {
    RUN_LIMITS limits;
    limits.timeout = options.timeout != 0 ? options.timeout : vbm_deadline(options.kind);
    limits.max_output = kMaxVboxOutput;
    if (interruption_check_ && vbm_abandoned_on_request(options.kind)) {
        limits.interrupted = interruption_check_;
    }
    COMMAND_RESULT run = env_->run(command, limits);
    output = std::move(run.output);
    if (attempt) {
        attempt->started = run.started;
        attempt->error = run.error;
        attempt->timed_out = run.timed_out;
        attempt->output_cut = run.output_cut;
        attempt->exit_status = run.exit_status;
    }
    if (!run.started) {
        if (options.persistent) wrapper_log("vbm_popen popen failed! (%d).", run.error);
        return ERR_FOPEN;
    }
    if (run.timed_out) {
        if (options.kind == VBM_KIND::QUERY) return ERR_TIMEOUT;
        if (!options.persistent) return VBOX_COMMAND_TIMED_OUT;
        wrapper_log("ERROR: VBoxManage did not end within %u seconds and was stopped: %s",
                    static_cast<unsigned>(limits.timeout), command.c_str());
        return VBOX_COMMAND_TIMED_OUT;
    }
    if (run.interrupted) {
        wrapper_log("NOTE: VBoxManage stopped for the client's request: %s", command.c_str());
        return VBOX_COMMAND_ABANDONED;
    }
    if (run.output_cut) {
        if (!options.persistent) return VBOX_OUTPUT_TOO_LONG;
        wrapper_log(
            "ERROR: VBoxManage printed more than %zu bytes and was stopped; its output is cut "
            "there: %s",
            kMaxVboxOutput, command.c_str());
        return VBOX_OUTPUT_TOO_LONG;
    }

    int result = vboxmanage::result_code_of(output);
    // Without VBoxManage the shell reports a missing command and prints no
    // result code; that is a failure, not a silent success.
    if (result == 0 &&
        (run.exit_status == kShellNotFound || run.exit_status == kShellNotExecutable)) {
        result = ERR_EXEC;
    }
    // VirtualBox refuses some commands without a code (an unknown option, a
    // missing controller, an unknown OS type), and a VBoxManage that ends
    // abnormally may print nothing; going on would build a VM that lacks what
    // the refused command was to add, or count a snapshot never taken.
    if (result == 0 && run.exit_status != 0 && vboxmanage::reports_refusal(output)) {
        result = VBOX_REFUSED_WITHOUT_CODE;
    }
    return result;
}

void VBOX_RUNNER::trace(const std::string& command, const std::string& output, int result) {
    if (trace_sink_) {
        trace_sink_(trace_context_, command);
        return;
    }
    if (FILE* replay = fopen_own_file("vbox_replay.txt", "a")) {
        fprintf(replay, "%s\n", command.c_str());
        fclose(replay);
    }
    if (FILE* trace = fopen_own_file("vbox_trace.txt", "a")) {
        fprintf(trace, "%s (%d): ", local_time_stamp().c_str(), static_cast<int>(getpid()));
        fprintf(trace, "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.c_str(), result,
                output.c_str());
        fclose(trace);
    }
}
