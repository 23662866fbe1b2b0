/*
 * Stops, continues and kills a machine's VM process by signals, and supplies the state, names and
 * messages that go with it. The signalling functions first compare pid and start time through
 * same_process, so a reused pid is not signalled.
 */
#include "testbed/vbox/vm_control.h"

#include <signal.h>

#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

// The scheduling state letter of /proc/<pid>/stat ('T' when stopped).
static char process_state(pid_t pid) {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return 0;
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : 0;
}

bool freeze_vm(const Machine& m) {
    if (!same_process(m.vm_pid, m.vm_pid_start)) return false;
    char st = process_state(m.vm_pid);
    if (st == 'T' || st == 't') return true;
    // Ask for a stop between two guest steps, so that the position it
    // publishes is exact; a process that does not answer is stopped anyway.
    if (kill(m.vm_pid, SIGUSR1) != 0) return false;
    double deadline = now_monotonic() + 2.0;
    while (now_monotonic() < deadline) {
        st = process_state(m.vm_pid);
        if (st == 'T' || st == 't') return true;
        // A state of 0 means that the stat file could not be read, as when the process has ended.
        if (st == 0 || st == 'Z') return false;
        sleep_seconds(0.001);
    }
    // Reached after 2 seconds without a stop; SIGSTOP can't be caught or ignored.
    return kill(m.vm_pid, SIGSTOP) == 0;
}

bool thaw_vm(const Machine& m) {
    return same_process(m.vm_pid, m.vm_pid_start) && kill(m.vm_pid, SIGCONT) == 0;
}

void kill_vm(const Machine& m) {
    if (!same_process(m.vm_pid, m.vm_pid_start)) return;
    kill(m.vm_pid, SIGKILL);
    double deadline = now_monotonic() + 5.0;
    while (process_alive(m.vm_pid) && now_monotonic() < deadline) sleep_seconds(0.002);
}

RunState current_run_state(const Machine& m) {
    RunState r;
    // On failure r keeps its defaults, with both byte counters at 0.
    read_run_state(m.run_file(), &r);
    return r;
}

std::string console_state_name(const std::string& s) {
    // Capitalising the first letter turns "saved" into "Saved", but can't produce these three
    // names.
    if (s == "poweroff") return "PoweredOff";
    if (s == "gurumeditation") return "GuruMeditation";
    if (s == "livesnapshotting") return "LiveSnapshotting";
    if (s.empty()) return s;
    std::string o = s;
    o[0] = static_cast<char>(toupper(static_cast<unsigned char>(o[0])));
    return o;
}

int not_running(const Machine& m) {
    return plain_error("Machine '" + m.name + "' is not currently running.");
}

std::string new_state_file(const Machine& m) {
    std::string t = iso_time(now_wall());
    for (char& c : t) {
        // Turns a time such as 10:00:33.575000000Z into 10-00-33-575000000Z, leaving the dot of
        // ".sav" as the only one in the file name.
        if (c == ':' || c == '.') c = '-';
    }
    return m.snapshot_folder() + "/" + t + ".sav";
}

}  // namespace standin
