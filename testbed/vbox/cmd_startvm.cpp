// startvm <vm> [--type headless|gui|sdl|separate]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"
#include "testbed/vbox/vm_process.h"

namespace standin {

namespace {

// Starts a VM as a detached background process and waits for it to say how the start went.
// cmd_startvm marks the machine as starting under the home lock, while spawn_vm_process forks
// twice and exec_vm_process runs this same binary again in VM mode. The two sides talk over a pipe
// that carries lines: first "P" and the pid, then a single start-up report. The lock is dropped
// before the wait for that report, and taken again only to reset the machine if the process ended
// or hung without a usable one.
const char kFile[] = "VBoxManageMisc.cpp";

// The grandchild of a double fork: own session, no inherited descriptors but
// the report pipe on kReadyFd, so that whoever ran VBoxManage through a pipe
// sees end of file when VBoxManage exits.
[[noreturn]] void exec_vm_process(int report_fd, const std::string& settings) {
    // The pid is sent before execv, which keeps it unchanged. The caller needs it because fork
    // told it only the pid of the short-lived middle process.
    char line[32];
    int n = snprintf(line, sizeof line, "P%d\n", static_cast<int>(getpid()));
    if (write(report_fd, line, static_cast<size_t>(n)) != n) _exit(127);
    // When the pipe already sits on kReadyFd it must be left alone: dup2 would do nothing and the
    // close would then shut the only copy. The move also has to precede the loop below, which
    // closes every number above kReadyFd up to 1023.
    if (report_fd != kReadyFd) {
        dup2(report_fd, kReadyFd);
        close(report_fd);
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 2 && null_fd != kReadyFd) close(null_fd);
    }
    for (int fd = kReadyFd + 1; fd < 1024; fd++) close(fd);
    const char* argv[] = {"VBoxManage", "--standin-vm", settings.c_str(), nullptr};
    // Running /proc/self/exe starts the same program without relying on PATH or the working
    // directory. execv returns only on failure, and _exit then ends the process without flushing
    // stdio buffers copied from the parent.
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    _exit(127);
}

// Starts the VM process; returns its pid (0 on failure) and the read end of
// the report pipe.
pid_t spawn_vm_process(const std::string& settings, int* read_fd) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    // Empties the stdio buffers before the fork, so that the children do not inherit pending
    // output that could be written twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    if (child == 0) {
        close(fds[0]);
        // The new session cuts the VM process off from the caller's terminal. The middle process
        // then exits at once, so the grandchild is adopted by the system and VBoxManage never has
        // to reap it.
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) exec_vm_process(fds[1], settings);
        _exit(grandchild < 0 ? 1 : 0);
    }
    // The parent's copy of the write end has to go, or the read below would never see end of file
    // when the VM process dies early.
    close(fds[1]);
    int status = 0;
    // Reaps the middle process. Its status need not be looked at: if the second fork failed, no
    // writer is left, the read gets end of file and the check on buf returns 0.
    waitpid(child, &status, 0);
    *read_fd = fds[0];
    // The first report is the VM process's own pid.
    std::string buf;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') buf += c;
    // A valid line has the letter and at least one more character: "P4711" yields 4711, a bare "P"
    // or an empty line counts as failure.
    if (buf.size() < 2 || buf[0] != 'P') {
        close(fds[0]);
        return 0;
    }
    return static_cast<pid_t>(atoi(buf.c_str() + 1));
}

// Reads the VM process's start-up report: "R", "F<message>" or "X<code>";
// empty when the process ended without one or the wait timed out.
std::string read_report(int fd, double timeout) {
    std::string buf;
    // One deadline covers the whole line, not each byte, so a process that sends slowly cannot
    // stretch the wait. The monotonic clock keeps it independent of changes to the system time.
    double deadline = now_monotonic() + timeout;
    while (true) {
        double left = deadline - now_monotonic();
        if (left <= 0) return "";
        struct pollfd p = {fd, POLLIN, 0};
        // The added millisecond rounds up: with 0.0004 s left the cast gives 0, and poll would
        // return at once instead of waiting out the rest.
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return "";
        char c;
        ssize_t n = read(fd, &c, 1);
        // End of file after some bytes still returns them, so a report without its final newline
        // is not lost. A timeout, by contrast, drops a partial line.
        if (n <= 0) return buf.empty() ? "" : buf;
        if (c == '\n') return buf;
        buf += c;
    }
}

// A report ends at its first newline, so a message of several lines arrives with each break
// written as a backslash and an n. This turns the pair back into a newline; a backslash before
// another character, or at the end, is kept.
std::string unescape_newlines(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            o += '\n';
            i++;
        } else {
            o += s[i];
        }
    }
    return o;
}

}  // namespace

int cmd_startvm(Env& env, const Args& a) {
    std::string key, type = "gui";
    // The first argument without a leading dash is the VM; a second one falls through to the
    // syntax error.
    for (size_t i = 0; i < a.size();) {
        std::string v;
        if (option_value(a, &i, "--type", &v))
            type = v;
        else if (option_value(a, &i, "--putenv", &v) || option_value(a, &i, "-E", &v))
            continue;
        else if (key.empty() && !starts_with(a[i], "-"))
            key = a[i++];
        else
            return syntax_error("startvm", "Invalid parameter '" + a[i] + "'");
    }
    if (key.empty()) return syntax_error("startvm", "VM name or UUID required");
    if (type != "headless" && type != "gui" && type != "sdl" && type != "separate") {
        return syntax_error("startvm", "Invalid session type '" + type + "'");
    }
    Machine m;
    int report_fd = -1;
    pid_t pid = 0;
    {
        // Held from the lookup until the new state and pid are saved, so two starts of the same VM
        // cannot both pass the session check. The block ends before the wait, which can last two
        // minutes, so other commands are not held up.
        HomeLock lock(env.home);
        env.load_registry_locked();
        if (env.find_machine(key, &m, "FindMachine(Bstr(VMName).raw(), machine.asOutParam())",
                             kFile)) {
            return 1;
        }
        if (is_session_state(m.state)) {
            ApiError e;
            e.message = "The machine '" + m.name +
                        "' is already locked by a session (or being locked or unlocked)";
            e.code = kInvalidObjectState;
            e.context =
                "LaunchVMProcess(a->session, sessionType.raw(), "
                "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())";
            return api_error(e);
        }
        out("Waiting for VM \"" + key + "\" to power on...\n");
        if (env.config.kernel_modules_missing) {
            // The VM process cannot open the driver and ends at once, before
            // it writes any log; the machine stays as it was.
            ApiError e;
            e.message = "The virtual machine '" + m.name +
                        "' has terminated unexpectedly during startup with exit code 1 (0x1)";
            e.callee = false;
            return api_error(e);
        }
        pid = spawn_vm_process(m.settings_file, &report_fd);
        if (pid == 0) {
            ApiError e;
            e.message = "Failed to launch the VM process (VERR_PROCESS_NOT_FOUND)";
            e.code = kFail;
            e.callee = false;
            return api_error(e);
        }
        // Both the state and the pid go to disk before the lock is released. The start ticks are
        // stored with the pid because the system reuses pids, and the pair tells a later process
        // with the same number apart.
        m.set_state(m.state == "saved" ? "restoring" : "starting");
        m.vm_pid = pid;
        m.vm_pid_start = process_start_ticks(pid);
        if (save_settings(m)) {
            // Without a saved record no other command could find this process, so it is killed
            // rather than left running unseen.
            kill(pid, SIGKILL);
            close(report_fd);
            return 1;
        }
    }
    std::string report = read_report(report_fd, 120.0);
    close(report_fd);
    if (report == "R") {
        out("VM \"" + key + "\" has been successfully started.\n");
        return 0;
    }
    ApiError e;
    e.callee = false;
    // Here the VM process itself gave the reason, so its text is shown as it is and the clean-up
    // below is skipped.
    if (!report.empty() && report[0] == 'F') {
        e.message = unescape_newlines(report.substr(1));
        e.component = "ConsoleWrap";
        e.interface = "IConsole";
        return api_error(e);
    }
    // The VM process ended (or hung) before it reported.
    int code = report.size() > 1 && report[0] == 'X' ? atoi(report.c_str() + 1) : 1;
    {
        HomeLock lock(env.home);
        // The settings are read again because the lock was free during the wait and the copy in m
        // may be out of date. The pid comparison keeps this from resetting a machine that has
        // since been stopped or started by another command.
        Machine cur;
        if (load_machine(m.settings_file, &cur) && cur.vm_pid == pid) {
            // A state file that is still there means the restore did not use it up, so the machine
            // goes back to "saved" and can be started from it again.
            cur.set_state(cur.state_file.empty() ? "poweroff" : "saved");
            cur.vm_pid = 0;
            cur.vm_pid_start = 0;
            save_machine(cur);
        }
    }
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
    e.message = "The virtual machine '" + m.name +
                "' has terminated unexpectedly during startup with exit code " +
                std::to_string(code) + " (" + hex + "). More details may be available in '" +
                m.log_folder() + "/VBoxHardening.log'";
    return api_error(e);
}

}  // namespace standin
