/*
 * Applies one configured fault to a command in two steps. fire_fault picks the rule and carries
 * out the actions that merely accompany a command, a delay or a lingering helper. fault_exit then
 * prints the output and gives the exit status for actions that replace it. The fired rule passes
 * between them in the FaultRule that the caller supplies.
 */
#include "testbed/vbox/faults.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

bool fire_fault(Env& env, const std::string& line, const std::vector<std::string>&,
                FaultRule* fired) {
    // Without rules the home lock is not taken, and `fired` stays as the caller left it.
    if (env.config.faults.empty()) return false;
    bool hit;
    {
        // The scope ends before the sleep below, so a delayed command does not keep others waiting
        // for the lock.
        HomeLock lock(env.home);
        hit = take_fault(env.config, line, env.used_path(), fired);
    }
    if (hit) env.service_log("standin: fault '" + fired->key + "' fired for '" + line + "'");
    if (hit && fired->action == "delay") {
        double s = 0;
        if (parse_double(fired->arg, &s)) sleep_seconds(s);
    }
    if (hit && fired->action == "linger") {
        // A helper that inherited the output streams and lives on after the
        // command (as a service process started by a command can); it stays
        // in the command's process group.
        double s = 60;
        // An empty argument keeps the 60 seconds.
        if (!fired->arg.empty()) parse_double(fired->arg, &s);
        // The parent goes on without waiting. The child holds the output streams open, so a reader
        // waiting for end of file waits up to `s` seconds longer than the command runs.
        if (fork() == 0) {
            sleep_seconds(s);
            // Unlike exit, _exit does not flush the stdio buffers copied by fork, which could
            // print the parent's pending output twice.
            _exit(0);
        }
    }
    return hit;
}

static std::string target_of(const std::vector<std::string>& args) {
    return args.size() >= 2 ? args[1] : "<unknown>";
}

int print_fault_code(const FaultRule& f, const std::vector<std::string>& args) {
    std::vector<std::string> w = split_words(f.arg);
    // The first word is read as hexadecimal, with or without 0x, and the rest is the message:
    // "0x80070005 Access denied" gives code 0x80070005 and "Access denied".
    uint32_t code = w.empty() ? kFail : static_cast<uint32_t>(strtoul(w[0].c_str(), nullptr, 16));
    std::string message;
    size_t sp = f.arg.find(' ');
    if (sp != std::string::npos) message = trim(f.arg.substr(sp + 1));
    // The special texts apply only when the rule brings no message of its own; with one, the code
    // takes the general form at the end.
    if (code == kServerExecFailure && message.empty()) {
        error_lines(
            "Failed to create the VirtualBox object!\n"
            "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended "
            "info not available)\n"
            "Most likely, the VirtualBox COM server is not running or failed to start.");
        return 1;
    }
    ApiError e;
    e.code = code;
    if (code == kInvalidObjectState && message.empty()) {
        e.message = "The machine '" + target_of(args) +
                    "' is already locked for a session (or being unlocked)";
        e.context = "LockMachine(a->session, LockType_Write)";
        e.file = "VBoxManageModifyVM.cpp";
        return api_error(e);
    }
    if (code == kRpcUnavailable && message.empty()) message = "The RPC server is unavailable.";
    e.message = message.empty() ? "The operation failed" : message;
    e.context = args.empty() ? "" : args[0] + "(...)";
    return api_error(e);
}

int fault_exit(const FaultRule& f, const std::vector<std::string>& args) {
    if (f.action == "code") return print_fault_code(f, args);
    if (f.action == "comfail") {
        // The copy carries a bare code, since an added message would bypass the server failure
        // block.
        FaultRule c = f;
        c.arg = "0x80080005";
        return print_fault_code(c, args);
    }
    if (f.action == "rpc") {
        ApiError e;
        e.message = "The RPC server is unavailable.";
        e.code = kRpcUnavailable;
        e.component = "SessionMachine";
        e.callee = false;
        return api_error(e);
    }
    if (f.action == "nocode") return plain_error(f.arg);
    if (f.action == "hang") {
        // Killed by the caller, or never ends.
        for (;;) sleep_seconds(3600);
    }
    if (f.action == "endless") {
        std::string line = unescape_text(f.arg.empty() ? "name=\"endless\"" : f.arg);
        // This also ensures that the line has at least one byte, without which the loop filling
        // the block would never end.
        if (line.empty() || line.back() != '\n') line += '\n';
        std::string block;
        while (block.size() < 65536) block += line;
        // Until the reader goes away.
        for (;;) {
            ssize_t n = write(STDOUT_FILENO, block.data(), block.size());
            // An interrupted write is repeated. A closed pipe ends the loop through this error
            // only if SIGPIPE is ignored; by default the signal ends the process first.
            if (n < 0 && errno != EINTR) return 1;
        }
    }
    if (f.action == "output") {
        out(f.arg.empty() || f.arg.back() == '\n' ? f.arg : f.arg + "\n");
        return 0;
    }
    // Actions not matched above also end here, including "delay" and "linger", so a caller must
    // not pass those if the command should still run.
    return 1;  // "empty": no output at all
}

}  // namespace standin
