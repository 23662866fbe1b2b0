// controlvm <vm> pause | resume | savestate | poweroff | acpipowerbutton
//                | cpuexecutioncap N | setlinkstate1 on|off
// debugvm <vm> statistics [--pattern P] [--reset] [--descriptions]
#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"
#include "testbed/vbox/vm_control.h"

namespace standin {

namespace {

// Source name attached to the errors raised by controlvm. debugvm passes a different one.
const char kFile[] = "VBoxManageControlVM.cpp";

// The result is the position in kOrder, so the order of the entries matters: "running" gives 6 and
// "paused" 7. Inserting an entry in the middle would shift each number after it. Unknown names
// share 0 with the empty string.
int state_number(const std::string& s) {
    static const char* kOrder[] = {"",
                                   "poweroff",
                                   "saved",
                                   "teleported",
                                   "aborted",
                                   "aborted-saved",
                                   "running",
                                   "paused",
                                   "gurumeditation",
                                   "teleporting",
                                   "livesnapshotting",
                                   "starting",
                                   "stopping",
                                   "saving",
                                   "restoring"};
    for (int i = 0; i < static_cast<int>(sizeof kOrder / sizeof kOrder[0]); i++) {
        if (s == kOrder[i]) return i;
    }
    return 0;
}

// Wraps the fields common to failures of the console object, so that callers supply only the
// message, code and context.
int console_error(const std::string& message, uint32_t code, const std::string& context) {
    ApiError e;
    e.message = message;
    e.code = code;
    e.component = "ConsoleWrap";
    e.interface = "IConsole";
    e.context = context;
    e.file = kFile;
    return api_error(e);
}

// VBox.log lines of VirtualBox 7.0's state machine (no final period).
void log_changes(Env& env, const Machine& m, std::initializer_list<const char*> steps) {
    // Each step is paired with the one before it, so the first only sets the starting point: three
    // names give two log lines, and a single name gives none.
    const char* from = nullptr;
    for (const char* to : steps) {
        if (from) {
            env.vm_log(m, std::string("Changing the VM state from '") + from + "' to '" + to + "'");
        }
        from = to;
    }
}

void log_console(Env& env, const Machine& m, const std::string& state) {
    env.vm_log(m, "Console: Machine state changed to '" + state + "'");
}

// Changes m in memory only. cmd_controlvm writes it to disk afterwards.
int do_pause(Env& env, Machine& m) {
    // Tested before the general check, since a paused machine is also "not running" and would
    // otherwise get the less specific message.
    if (m.state == "paused") return console_error("Already paused", kInvalidVmState, "Pause()");
    if (m.state != "running") {
        return console_error("Cannot pause the machine as it is not running (machine state: " +
                                 console_state_name(m.state) + ")",
                             kInvalidVmState, "Pause()");
    }
    freeze_vm(m);
    log_changes(env, m, {"RUNNING", "SUSPENDING", "SUSPENDED"});
    log_console(env, m, "Paused");
    m.set_state("paused");
    return 0;
}

// Mirror of do_pause: only "paused" is accepted, so resuming a running machine is an error and not
// a no-op.
int do_resume(Env& env, Machine& m) {
    if (m.state != "paused") {
        return console_error("Cannot resume the machine as it is not paused (machine state: " +
                                 console_state_name(m.state) + ")",
                             kInvalidVmState, "Resume()");
    }
    thaw_vm(m);
    log_changes(env, m, {"SUSPENDED", "RESUMING", "RUNNING"});
    log_console(env, m, "Running");
    m.set_state("running");
    return 0;
}

// Stops the process where it is, records the position and ends it.
int do_savestate(Env& env, Machine& m) {
    // Other session states are refused with both number and name, for example "Machine in invalid
    // state 8 -- gurumeditation."
    if (m.state != "running" && m.state != "paused") {
        return plain_error("Machine in invalid state " + std::to_string(state_number(m.state)) +
                           " -- " + m.state + ".");
    }
    // Freezing comes first so that the position read below does not move on between the reading
    // and the end of the process.
    freeze_vm(m);
    // A machine that was already paused had these transitions logged by do_pause, so logging them
    // again would duplicate them.
    if (m.state == "running") {
        log_changes(env, m, {"RUNNING", "SUSPENDING", "SUSPENDED"});
        log_console(env, m, "Paused");
    }
    // The run state has to be read before kill_vm, while the process still exists.
    RunState r = current_run_state(m);
    kill_vm(m);
    make_dirs(m.snapshot_folder());
    std::string file = new_state_file(m);
    // By now the process is gone, so a failed write cannot return to running or paused. The
    // machine becomes "aborted", and cmd_controlvm still saves that state although an error is
    // returned.
    if (!write_run_state(file, r)) {
        m.set_state("aborted");
        m.vm_pid = 0;
        err("0%...\n");
        return console_error(
            "Failed to save the machine state to '" + file + "' (VERR_WRITE_ERROR)", kFileError,
            "SaveState(progress.asOutParam())");
    }
    unlink(m.run_file().c_str());
    log_console(env, m, "Saving");
    // Each log_changes call starts with the state in which the previous one ended, which keeps the
    // chain unbroken from SUSPENDED to TERMINATED around the lines logged in between. Keep those
    // ends matched when changing a list.
    log_changes(env, m, {"SUSPENDED", "SAVING"});
    env.vm_log(m, "SSM: Successfully saved the VM state to '<remote-machine>'");
    log_changes(env, m, {"SAVING", "SUSPENDED", "POWERING_OFF"});
    env.vm_log_closing_statistics(m);
    log_changes(env, m, {"POWERING_OFF", "OFF", "DESTROYING", "TERMINATED"});
    log_console(env, m, "Saved");
    // The path is recorded only after the write succeeded, so a "saved" machine points to a file
    // that was written.
    m.state_file = file;
    m.set_state("saved");
    m.vm_pid = 0;
    m.vm_pid_start = 0;
    progress_done();
    return 0;
}

// Unlike the other actions this one checks no state itself and relies on cmd_controlvm having
// rejected machines without a session.
int do_poweroff(Env& env, Machine& m) {
    kill_vm(m);
    unlink(m.run_file().c_str());
    log_console(env, m, "Stopping");
    // These three tests need the old state, so set_state must stay below them. A session state
    // other than these gets no opening transition, only the common tail.
    if (m.state == "running") log_changes(env, m, {"RUNNING", "POWERING_OFF"});
    if (m.state == "paused") log_changes(env, m, {"SUSPENDED", "POWERING_OFF"});
    if (m.state == "gurumeditation") log_changes(env, m, {"GURU_MEDITATION", "POWERING_OFF"});
    env.vm_log_closing_statistics(m);
    log_changes(env, m, {"POWERING_OFF", "OFF", "DESTROYING", "TERMINATED"});
    log_console(env, m, "PoweredOff");
    m.set_state("poweroff");
    m.vm_pid = 0;
    m.vm_pid_start = 0;
    progress_done();
    return 0;
}

}  // namespace

// Arguments are a[0] for the machine, a[1] for the action and a[2] for a value. All syntax checks
// run before the lock is taken, so a mistyped command neither waits for other processes nor
// touches the registry.
int cmd_controlvm(Env& env, const Args& a) {
    if (a.size() < 2) return syntax_error("controlvm", "Not enough parameters");
    const std::string& action = a[1];
    static const char* kKnown[] = {"pause",           "resume",          "savestate",    "poweroff",
                                   "acpipowerbutton", "cpuexecutioncap", "setlinkstate1"};
    bool known = false;
    for (const char* k : kKnown) known = known || action == k;
    if (!known) return syntax_error("controlvm", "Invalid parameter '" + action + "'");
    // Two of the actions take exactly one value and the rest take none, hence the two exact size
    // checks that follow.
    bool needs_value = action == "cpuexecutioncap" || action == "setlinkstate1";
    if (needs_value && a.size() != 3)
        return syntax_error("controlvm", "Incorrect number of parameters");
    if (!needs_value && a.size() != 2) return syntax_error("controlvm", "Too many parameters");
    long long cap = 0;
    bool link = false;
    // Only the number format is checked here. The range is checked after the machine is found,
    // because it is reported as an API error and not as a syntax error.
    if (action == "cpuexecutioncap" && !parse_int(a[2], &cap)) {
        return syntax_error("controlvm", "Invalid CPU execution cap '" + a[2] + "'");
    }
    if (action == "setlinkstate1" && !on_off(a[2], &link)) {
        return syntax_error("controlvm", "Invalid link state '" + a[2] + "'");
    }

    // The lock object lives until the function returns, so loading, changing and saving the
    // machine happen under one hold.
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    if (env.find_machine(a[0], &m, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                         kFile)) {
        return 1;
    }
    if (!is_session_state(m.state)) return not_running(m);
    int rc = 0;
    if (action == "pause") {
        rc = do_pause(env, m);
    } else if (action == "resume") {
        rc = do_resume(env, m);
    } else if (action == "savestate") {
        rc = do_savestate(env, m);
    } else if (action == "poweroff" || action == "acpipowerbutton") {
        rc = do_poweroff(env, m);
    } else if (action == "cpuexecutioncap") {
        // Accepts 1 and 100 themselves; 0 and 101 are refused. This return skips save_settings, as
        // nothing has changed.
        if (cap < 1 || cap > 100) {
            ApiError e;
            e.message = "Invalid CPU execution cap value: " + a[2] + " (must be in range [1, 100])";
            e.code = kInvalidArg;
            e.context = "COMSETTER(CPUExecutionCap)(n)";
            e.file = kFile;
            return api_error(e);
        }
        m.cpu_cap = static_cast<int>(cap);
    } else {
        // VirtualBox 7.0 logs nothing here while no guest driver runs the NIC.
        m.cable1 = link;
    }
    // Runs even when rc is non-zero, because a failed savestate leaves an "aborted" state that
    // must reach the disk. If saving fails too, the result is 1; otherwise the action's own code
    // is kept.
    if (save_settings(m)) return 1;
    return rc;
}

namespace {

// Gives the device name used in statistics paths. An unlisted type, even an empty one, is treated
// as E1k.
std::string nic_device(const std::string& nic_type) {
    if (nic_type == "Am79C970A" || nic_type == "Am79C973" || nic_type == "Am79C960") return "PCNet";
    if (nic_type == "virtio") return "VNet";
    return "E1k";
}

// The pattern is a list of shell wildcards separated by "|", and one match is enough. An empty
// pattern lets every counter through.
bool pattern_matches(const std::string& pattern, const std::string& name) {
    if (pattern.empty()) return true;
    size_t i = 0;
    // For "a*|b" the first pass tests "a*" with bar at 2, the second starts at 3 and tests "b" up
    // to the end at 4, and i becomes 5, which ends the loop.
    while (i <= pattern.size()) {
        size_t bar = pattern.find('|', i);
        if (bar == std::string::npos) bar = pattern.size();
        if (fnmatch(pattern.substr(i, bar - i).c_str(), name.c_str(), 0) == 0) return true;
        i = bar + 1;
    }
    return false;
}

}  // namespace

// Prints traffic counters as XML, measured from the last reset. As in cmd_controlvm, arguments are
// parsed before the lock is taken.
int cmd_debugvm(Env& env, const Args& a) {
    if (a.size() < 2) return syntax_error("debugvm", "Not enough parameters");
    if (a[1] != "statistics") return syntax_error("debugvm", "Invalid sub-command '" + a[1] + "'");
    std::string pattern;
    bool reset = false, descriptions = false;
    // The loop header does not advance i: each branch does, option_value by one or two. A new
    // branch must do the same or the loop will not end.
    for (size_t i = 2; i < a.size();) {
        std::string v;
        if (option_value(a, &i, "--pattern", &v))
            pattern = v;
        else if (a[i] == "--reset")
            reset = true, i++;
        else if (a[i] == "--descriptions")
            descriptions = true, i++;
        else
            return syntax_error("debugvm", "Invalid parameter '" + a[i] + "'");
    }
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    if (env.find_machine(a[0], &m, "FindMachine(Bstr(a->argv[0]).raw(), ptrMachine.asOutParam())",
                         "VBoxManageDebugVM.cpp")) {
        return 1;
    }
    if (!is_session_state(m.state)) return not_running(m);
    RunState r = current_run_state(m);
    // A reset leaves the run state alone and stores the present totals as a baseline in the
    // machine settings, so it holds for later invocations. It prints nothing, and --pattern and
    // --descriptions have no effect with it.
    if (reset) {
        m.stat_base_tx = r.tx_bytes;
        m.stat_base_rx = r.rx_bytes;
        if (save_settings(m)) return 1;
        return 0;
    }
    // With a total of 5000 and a baseline of 2000 this gives 3000. A total below the baseline
    // gives 0 and not a negative count.
    double tx = std::max(0.0, r.tx_bytes - m.stat_base_tx);
    double rx = std::max(0.0, r.rx_bytes - m.stat_base_rx);
    struct Counter {
        std::string name, desc;
        double value;
    };
    std::vector<Counter> counters;
    // Without a network card the list stays empty and the output is a bare Statistics element.
    // With one, each total appears twice, under the device path and under the public path.
    if (m.nic1 != "none") {
        std::string dev = "/Devices/" + nic_device(m.nic_type1) + "0/";
        counters.push_back({dev + "ReceiveBytes", "Amount of data received", rx});
        counters.push_back({dev + "TransmitBytes", "Amount of data transmitted", tx});
        counters.push_back(
            {"/Public/NetAdapter/0/BytesReceived", "How many bytes were received.", rx});
        counters.push_back(
            {"/Public/NetAdapter/0/BytesTransmitted", "How many bytes were sent.", tx});
    }
    std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const auto& c : counters) {
        // The filter sees the full path, for example "/Devices/E1k00/ReceiveBytes"-style names
        // built from device and instance, so a pattern without a leading wildcard must begin with
        // the slash.
        if (!pattern_matches(pattern, c.name)) continue;
        char buf[64];
        // Formats the double as whole bytes, without a fraction or an exponent for large totals.
        snprintf(buf, sizeof buf, "%.0f", c.value);
        o += "<Counter c=\"" + std::string(buf) + "\" unit=\"bytes\" name=\"" + c.name + "\"" +
             (descriptions ? " desc=\"" + c.desc + "\"" : std::string()) + "/>\n";
    }
    o += "</Statistics>\n";
    out(o);
    return 0;
}

}  // namespace standin
