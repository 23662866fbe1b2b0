/*
 * Plays one virtual machine as a process of its own: it takes over the machine's settings, logs a
 * power-up, boots a guest program from an attached medium and carries out its instructions.
 * Control goes from run through start_up and load_program to run_program, which hands instructions
 * to execute and ends in idle, where a halted guest stays up. The settings file ties the process
 * to the commands: once it names another pid, the process writes nothing more there and ends. The
 * guest's position lives in run_; it is published to the run file, made exact before a requested
 * stop, and taken over from a saved state on a restore.
 */
#include "testbed/vbox/vm_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "testbed/vbox/env.h"
#include "testbed/vbox/guest.h"
#include "testbed/vbox/guest_floppy.h"
#include "testbed/vbox/run_state.h"
#include "testbed/vbox/util.h"
#include "testbed/vbox/vm_control.h"

namespace standin {

namespace {

// The handler does no more than set this flag, since writing files or the log is not allowed in a
// signal handler; safe_point does the work later. volatile sig_atomic_t is the type a handler may
// write.
volatile sig_atomic_t g_stop_requested = 0;

// SIGUSR1 asks the VM process to stop itself at its next safe point.
void on_stop_request(int) {
    g_stop_requested = 1;
}

const double kSlice = 0.05;        // seconds between checks while waiting
const double kMaxCredit = 0.2;     // guest time credited per slice at most
const double kPublishEvery = 0.1;  // guest seconds between position updates

// Turns the marker of a failed start into the message text. Two of the texts hold a line break,
// which start_up splits into separate log lines and escapes for the ready message. An unknown
// marker ends up in the general text on the last line.
std::string marker_message(const std::string& marker) {
    if (marker == "VERR_VMX_NO_VMX") return "VT-x is not available (VERR_VMX_NO_VMX)";
    if (marker == "VERR_SVM_NO_SVM") return "AMD-V is not available (VERR_SVM_NO_SVM)";
    if (marker == "VERR_SVM_DISABLED") {
        return "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)";
    }
    if (marker == "VERR_VMX_MSR_LOCKED_OR_DISABLED" || marker == "VERR_VMX_MSR_VMXON_DISABLED" ||
        marker == "VERR_VMX_MSR_SMX_VMXON_DISABLED") {
        return "VT-x is disabled in the BIOS for all CPU modes (" + marker + ")";
    }
    if (marker == "VERR_VMX_IN_VMX_ROOT_MODE") {
        return "VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE).\n"
               "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel "
               "extension, recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)";
    }
    if (marker == "VERR_SVM_IN_USE") {
        return "AMD-V is being used by another hypervisor (VERR_SVM_IN_USE).\n"
               "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel "
               "extension, recompile your kernel and reboot (VERR_SVM_IN_USE)";
    }
    if (marker == "VERR_NO_MEMORY" || marker == "VERR_EM_NO_MEMORY") {
        return "Failed to allocate memory for the guest RAM (" + marker + ")";
    }
    if (marker == "VINF_SUCCESS") return "Failed to start the VM (Power up failed)";
    return "Failed to start the VM (" + marker + ")";
}

// m_ is a cached copy of the settings file, which commands may change at any time; update_machine
// and reload_settings refresh it. Changes to the machine must go through update_machine, or the
// next reload drops them.
class VmProcess {
  public:
    explicit VmProcess(const std::string& settings) : settings_(settings) {}
    int run();

  private:
    std::string settings_;
    Env env_;
    Machine m_;
    // Zero point of the stamps in the VM log, on the monotonic clock; run sets it before anything
    // is logged.
    double mono0_ = 0;
    // Where the outcome of the start is reported; -1 when nobody asked for it or it has been sent.
    int ready_fd_ = -1;
    GuestProgram prog_;
    // Position and NIC counters. position.partial is the time already done within the current
    // instruction, so an interrupted sleep can go on after a restore.
    RunState run_;
    double last_publish_ = 0;
    double last_reload_ = 0;

    void log(const std::string& line) {
        append_file(m_.vm_log(), elapsed_stamp(now_monotonic() - mono0_) + " " + line + "\n");
    }
    void guest_log(const std::string& text) { log("VMMDev: Guest Log: " + text); }
    void guest_error(const std::string& text) { guest_log("vmguest: error: " + text); }

    // Sends one line: R for up, F and a message for a failure, X and a number for a bare exit
    // code. Later calls do nothing, and closing the descriptor gives the reader its end of file.
    void signal_ready(const std::string& msg) {
        if (ready_fd_ < 0) return;
        std::string line = msg + "\n";
        ssize_t n = write(ready_fd_, line.data(), line.size());
        (void)n;
        close(ready_fd_);
        ready_fd_ = -1;
    }

    bool update_machine(const std::function<void(Machine&)>& change);
    int start_up();
    int fail_start(const std::string& ready_msg, int code);
    void publish(bool force);
    bool safe_point();
    void reload_settings(bool force);
    bool load_program();
    bool wait_guest(double seconds, const std::function<bool()>& until, bool busy);
    std::string resolve(const std::string& guest_path);
    std::string floppy_image() const;
    // kNext lets run_program move on by one, kJumped means that pc is already set, and kHalt stops
    // the guest while the process lives on.
    enum class Step { kNext, kJumped, kHalt, kExit };
    Step execute(const Instruction& in);
    Step execute_file_op(const Instruction& in);
    Step execute_state_op(const Instruction& in);
    void run_program();
    [[noreturn]] void idle();
    [[noreturn]] void end_process(const std::string& state, const std::string& log_state, int code);
};

// Loads the settings afresh and applies the change to them, so that what a command wrote since the
// last reload is not overwritten with the old values in m_. Returns false, with nothing changed,
// when the file does not load or names another process. The lock is held until the return.
bool VmProcess::update_machine(const std::function<void(Machine&)>& change) {
    HomeLock lock(env_.home);
    Machine cur;
    if (!load_machine(settings_, &cur) || cur.vm_pid != getpid()) return false;
    change(cur);
    save_machine(cur);
    m_ = cur;
    return true;
}

// Reads the file at most once a second unless forced; resolve and the net instruction force it
// because they depend on the folders and the cable as they are now.
void VmProcess::reload_settings(bool force) {
    double now = now_monotonic();
    if (!force && now - last_reload_ < 1.0) return;
    last_reload_ = now;
    Machine cur;
    // A machine that is gone, or that names another process, no longer has
    // this VM (its test directory was removed, say): end quietly.
    if (!load_machine(settings_, &cur)) {
        if (!file_exists(settings_)) _exit(0);
        // The file is there but did not load: carry on with the settings in hand.
        return;
    }
    if (cur.vm_pid != getpid()) _exit(0);
    // So is a machine whose VirtualBox home was removed.
    if (!file_exists(env_.registry_path())) _exit(0);
    // The start time is this process's own and is not taken from the file.
    cur.vm_started = m_.vm_started;
    m_ = cur;
}

// Unforced calls come with every slice of a wait, so they are thinned out by time; a forced one
// writes at once and restarts the interval.
void VmProcess::publish(bool force) {
    double now = now_monotonic();
    if (!force && now - last_publish_ < kPublishEvery) return;
    last_publish_ = now;
    write_run_state(m_.run_file(), run_);
}

// Between two guest steps the published position is exact: when a stop was
// asked for, publish it and stop (pause, savestate and snapshots read it).
// True when the process was stopped and has been continued.
bool VmProcess::safe_point() {
    if (!g_stop_requested) return false;
    // Cleared before the stop, so that a request arriving from here on is kept for the next safe
    // point instead of being lost.
    g_stop_requested = 0;
    // Has to come before the stop, as a stopped process cannot write any more.
    publish(true);
    raise(SIGSTOP);
    return true;
}

// Waits until `seconds` of guest time are done in the current instruction
// (run_.position.partial), or `until` holds. Guest time stands still while
// the process is stopped: a slice credits at most kMaxCredit.
bool VmProcess::wait_guest(double seconds, const std::function<bool()>& until, bool busy) {
    GuestPosition& p = run_.position;
    double last = now_monotonic();
    // Negative seconds mean no limit, and then only `until` ends the wait. partial is not reset
    // here: a sleep of 10 restored with partial 4 waits 6 more.
    while (seconds < 0 || p.partial < seconds) {
        if (until && until()) return true;
        reload_settings(false);
        // The cap is a percentage held between 1 and 100. At 50, a busy slice spins for 0.025 s of
        // CPU time and sleeps for 0.025 s.
        double cap = std::min(100, std::max(1, m_.cpu_cap)) / 100.0;
        double work = 0;
        if (busy) {
            // Work is CPU time really spent, not wall time: on a loaded
            // host a spinning process gets only a share of the CPU. The wall
            // bound keeps the checks above regular when it gets little.
            double cpu_start = thread_cpu_seconds();
            double wall_end = now_monotonic() + kMaxCredit;
            // volatile keeps the compiler from removing the spinning.
            volatile uint64_t sink = 0;
            while (thread_cpu_seconds() - cpu_start < kSlice * cap && now_monotonic() < wall_end)
                sink = sink + 1;
            // CPU time used beyond the slice's share is not credited.
            work = std::min(kSlice * cap, thread_cpu_seconds() - cpu_start);
            sleep_seconds(kSlice * (1 - cap));
        } else {
            // The last slice is shortened to end on time: a sleep of 0.12 s takes about 0.05, 0.05
            // and 0.02.
            double left = seconds < 0 ? kSlice : std::min(kSlice, seconds - p.partial);
            sleep_seconds(left);
        }
        double now = now_monotonic();
        // If the process was stopped from outside for an hour, this slice still adds 0.2 s at
        // most.
        double dt = std::min(now - last, kMaxCredit);
        last = now;
        // A burn is measured in CPU time spent, a sleep in elapsed time; guest_time counts elapsed
        // time for both.
        p.partial += busy ? work : dt;
        p.guest_time += dt;
        publish(false);
        // Restarting the clock here leaves the time spent stopped out of the next slice.
        if (safe_point()) last = now_monotonic();
    }
    // Asks once more, so that an event during the last slice still counts. Without a condition the
    // result is false.
    return until && until();
}

std::string VmProcess::resolve(const std::string& guest_path) {
    size_t slash = guest_path.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= guest_path.size()) {
        guest_error("bad path '" + guest_path + "' (expected <folder>/<file>)");
        return "";
    }
    std::string folder = guest_path.substr(0, slash), rel = guest_path.substr(slash + 1);
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string part = rel.substr(i, j - i);
        // Refuses ".." and empty parts before the last one: "shared/../x" and "shared/a//b" both
        // fail. This is a check of the text; links on the host are not looked at.
        if (part == ".." || (part.empty() && j < rel.size())) {
            guest_error("path '" + guest_path + "' leaves its shared folder");
            return "";
        }
        i = j + 1;
    }
    // Forced, so that a folder added or removed by a command just before is taken into account.
    reload_settings(true);
    for (const auto& f : m_.shared_folders) {
        if (f.name != folder) continue;
        // Applies to each caller, so even waiting for a file needs a writable folder.
        if (!f.writable) {
            guest_error("shared folder '" + folder + "' is read-only");
            return "";
        }
        if (!is_directory(f.host_path)) {
            guest_error("shared folder '" + folder + "' is not available on the host");
            return "";
        }
        std::string path = f.host_path + "/" + rel;
        // Missing subfolders are created here. If that fails, the write that follows reports it.
        make_dirs(dirname_of(path));
        return path;
    }
    guest_error("no shared folder named '" + folder + "'");
    return "";
}

std::string VmProcess::floppy_image() const {
    for (const auto& a : m_.attachments) {
        if (a.type == "fdd" && !a.medium.empty()) return a.medium;
    }
    return "";
}

// Looks for the first medium that starts with the guest magic line. The boot list decides first,
// then the order of controllers, then port and device; with disk before dvd, all disks are tried
// before a dvd. A medium without the magic line is passed over, but one whose program does not
// parse ends the search.
bool VmProcess::load_program() {
    std::vector<const Attachment*> order;
    for (const auto& c : m_.controllers) {
        std::vector<const Attachment*> on;
        for (const auto& a : m_.attachments) {
            if (a.controller == c.name && !a.medium.empty()) on.push_back(&a);
        }
        std::sort(on.begin(), on.end(), [](const Attachment* x, const Attachment* y) {
            // Port 0 device 1 comes before port 1 device 0.
            return x->port != y->port ? x->port < y->port : x->device < y->device;
        });
        order.insert(order.end(), on.begin(), on.end());
    }
    for (const std::string& dev : m_.boot) {
        std::string type = dev == "disk"     ? "hdd"
                           : dev == "dvd"    ? "dvddrive"
                           : dev == "floppy" ? "fdd"
                                             : "";
        if (type.empty()) continue;
        for (const Attachment* a : order) {
            if (a->type != type) continue;
            int64_t size = file_size(a->medium);
            std::string text;
            // Media above 8 MiB are skipped by their size, so a large disk image is not read into
            // memory.
            if (size < 0 || size > (8 << 20) || !read_file(a->medium, &text)) continue;
            size_t nl = text.find('\n');
            // Without a line break nl is npos, and the whole text is compared. trim also lets a
            // line ending in CR LF match.
            if (trim(text.substr(0, nl)) != kGuestMagic) continue;
            guest_log(std::string("BIOS: Booting from ") +
                      (type == "hdd"        ? "Hard Disk"
                       : type == "dvddrive" ? "CD-ROM"
                                            : "Floppy") +
                      "...");
            std::string error;
            if (!parse_guest_program(text, &prog_, &error)) {
                guest_error(a->medium + ": " + error);
                return false;
            }
            return true;
        }
    }
    guest_log("FATAL: No bootable medium found! System halted.");
    return false;
}

// Logs the final state, records it and clears the pid, and then removes the run file, so while
// this process owns the machine the settings give it up before the published position disappears.
// _exit leaves without running destructors.
void VmProcess::end_process(const std::string& state, const std::string& log_state, int code) {
    log("Console: Machine state changed to '" + log_state + "'");
    update_machine([&](Machine& m) {
        m.set_state(state);
        m.vm_pid = 0;
        m.vm_pid_start = 0;
    });
    unlink(m_.run_file().c_str());
    _exit(code);
}

// A halted guest is still a running VM: stop requests are answered and the settings followed. The
// loop ends when reload_settings finds the machine gone or taken over, or when a signal kills the
// process.
void VmProcess::idle() {
    publish(true);
    while (true) {
        sleep_seconds(kSlice);
        safe_point();
        reload_settings(false);
    }
}

// A failed write is logged as a guest error and the program goes on; nothing in here halts the
// guest.
VmProcess::Step VmProcess::execute_file_op(const Instruction& in) {
    const std::string& op = in.op;
    std::string path = resolve(in.words[0]);
    if (path.empty()) return Step::kNext;
    bool ok = true;
    if (op == "write" || op == "trickle") {
        ok = write_file_atomic(path, in.text + "\n");
    } else if (op == "append") {
        ok = append_file(path, in.text + "\n");
    } else if (op == "progress") {
        double v = 0;
        const std::string& w = in.words[1];
        parse_double(w[0] == '+' ? w.substr(1) : w, &v);
        // A leading '+' adds to the current value: at 10, "+5" gives 15 and "5" gives 5. The value
        // is part of the position, and the file gets it with six decimals, as 15.000000.
        run_.position.progress = w[0] == '+' ? run_.position.progress + v : v;
        char buf[64];
        snprintf(buf, sizeof buf, "%.6f\n", run_.position.progress);
        ok = write_file_atomic(path, buf);
    } else if (op == "upload") {
        long long n = 0;
        parse_int(in.words[1], &n);
        std::string data(static_cast<size_t>(n), 'u');
        ok = write_file_atomic(path, data);
    } else if (op == "complete" || op == "tempexit") {
        // Two words on a line each, then the text on its own line if there is one.
        std::string body = in.words[1] + "\n" + in.words[2] + "\n";
        if (!in.text.empty()) body += in.text + "\n";
        ok = write_file_atomic(path, body);
    } else if (op == "link") {
        // A guest may plant a symbolic link in its shared folder; its target
        // is text the host resolves, so it can lead anywhere on the host.
        std::string tmp = path + ".tmp" + std::to_string(getpid());
        // symlink fails on an existing name, so a left-over temporary link has to go first.
        // Renaming it over `path` then replaces an existing file in one step.
        unlink(tmp.c_str());
        ok = symlink(in.words[1].c_str(), tmp.c_str()) == 0 &&
             rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok) unlink(tmp.c_str());
    }
    if (!ok) guest_error(op + ": cannot write '" + in.words[0] + "'");
    return Step::kNext;
}

// oom only logs and lets the guest go on; a crash that is not "aborted" leaves the process up with
// a stopped guest; the others end the process inside end_process, which does not return.
VmProcess::Step VmProcess::execute_state_op(const Instruction& in) {
    const std::string& op = in.op;
    if (op == "oom") {
        log("VMMDev: Guest Log: Out of memory: Killed process 1234 (job) total-vm:4194304kB");
        guest_log("EXIT_OUT_OF_MEMORY");
        return Step::kNext;
    }
    if (op == "hostoom") {
        log("PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY");
        log("VMSetError: Failed to allocate memory for the guest (VERR_NO_MEMORY)");
        log("VERR_EM_NO_MEMORY: Unable to allocate and lock memory. The virtual machine will "
            "be paused. Please close applications to free up memory or close the VM.");
        end_process("aborted", "Aborted", 1);
    }
    if (op == "crash" && in.words[0] == "aborted") {
        log("ERROR [COM]: aRC=E_UNEXPECTED (0x8000ffff) aIID={...} aComponent={ConsoleWrap}");
        end_process("aborted", "Aborted", 134);
    }
    if (op == "crash") {
        // VirtualBox names the console state of a guru meditation 'Stuck'.
        log("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
        log("Console: Machine state changed to 'Stuck'");
        log("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        log("!!");
        log("!!         VCPU0: Guru Meditation -2701 (VERR_TRPM_PANIC)");
        log("!!");
        log("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        // The pid stays recorded, so the process still owns the machine and idle keeps it alive in
        // this state.
        update_machine([](Machine& m) { m.set_state("gurumeditation"); });
        return Step::kHalt;
    }
    // poweroff from inside the guest
    guest_log("ACPI: Power off");
    log("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    // poweroff is what remains after the cases above. The closing statistics belong between
    // POWERING_OFF and OFF in the log.
    env_.vm_log_closing_statistics(m_);
    log("Changing the VM state from 'POWERING_OFF' to 'OFF'");
    log("Console: Machine state changed to 'Stopping'");
    log("Changing the VM state from 'OFF' to 'DESTROYING'");
    log("Changing the VM state from 'DESTROYING' to 'TERMINATED'");
    end_process("poweroff", "PoweredOff", 0);
}

// Carries out one instruction. Failing operations are logged and the guest moves on. Jumps set pc
// here and return kJumped, so that run_program does not advance it again.
VmProcess::Step VmProcess::execute(const Instruction& in) {
    const std::string& op = in.op;
    GuestPosition& p = run_.position;
    double secs = 0;
    if (op == "sleep" || op == "burn") {
        parse_double(in.words[0], &secs);
        wait_guest(secs, nullptr, op == "burn");
    } else if (op == "log") {
        guest_log(in.text);
    } else if (op == "vmlog") {
        log(in.text);
    } else if (op == "write" || op == "append" || op == "progress" || op == "trickle" ||
               op == "upload" || op == "complete" || op == "tempexit" || op == "link") {
        return execute_file_op(in);
    } else if (op == "floppy-read") {
        std::string path = resolve(in.words[0]), image = floppy_image(), text;
        // The optional second word is the longest wait in seconds. Without it secs is 0, and
        // wait_guest skips its loop and just asks its condition.
        if (in.words.size() == 2) parse_double(in.words[1], &secs);
        if (path.empty()) return Step::kNext;
        if (image.empty()) {
            guest_error("floppy-read: no floppy disk attached");
            return Step::kNext;
        }
        FloppyRead r = FloppyRead::kNothing;
        // The lambda leaves its result in r and text for use after the wait; a read error ends the
        // wait just as a text does.
        wait_guest(
            secs, [&] { return (r = floppy_take_host_text(image, &text)) != FloppyRead::kNothing; },
            false);
        if (r == FloppyRead::kNothing) r = floppy_take_host_text(image, &text);
        if (r == FloppyRead::kText) {
            if (!write_file_atomic(path, text)) guest_error("floppy-read: cannot write file");
        } else {
            guest_log(r == FloppyRead::kError ? "vmguest: floppy-read: cannot read the floppy"
                                              : "vmguest: floppy-read: no data from the host");
        }
    } else if (op == "floppy-write") {
        std::string image = floppy_image();
        if (image.empty() || !floppy_put_guest_text(image, in.text)) {
            guest_error("floppy-write: no usable floppy disk");
        }
    } else if (op == "wait") {
        std::string path = resolve(in.words[0]);
        if (path.empty()) return Step::kNext;
        // Without a second word the wait has no limit. Running out of time is no error: the guest
        // continues either way.
        secs = -1;
        if (in.words.size() == 2) parse_double(in.words[1], &secs);
        wait_guest(
            secs, [&] { return file_exists(path); }, false);
    } else if (op == "net") {
        reload_settings(true);
        // Traffic counts only with a connected cable and an attached adapter; otherwise the
        // instruction does nothing.
        if (m_.cable1 && m_.nic1 != "none" && m_.nic1 != "null") {
            long long tx = 0, rx = 0;
            parse_int(in.words[0], &tx);
            parse_int(in.words[1], &rx);
            run_.tx_bytes += static_cast<double>(tx);
            run_.rx_bytes += static_cast<double>(rx);
        }
    } else if (op == "oom" || op == "hostoom" || op == "crash" || op == "poweroff") {
        return execute_state_op(in);
    } else if (op == "repeat") {
        long long n = 0;
        parse_int(in.words[0], &n);
        if (n == 0) {
            // in.match is the index of the matching end, so zero passes jump just behind it and
            // leave the loop stack alone.
            p.pc = in.match + 1;
            return Step::kJumped;
        }
        // The innermost loop is at the back, holding the passes left, the current one included.
        p.loops.push_back(n);
    } else if (op == "end") {
        // With repeat 3 the count goes 3, 2, 1, 0: two jumps back and three passes. The jump goes
        // to the instruction after the repeat, since running the repeat again would push a second
        // count.
        if (!p.loops.empty() && --p.loops.back() > 0) {
            p.pc = in.match + 1;
            return Step::kJumped;
        }
        if (!p.loops.empty()) p.loops.pop_back();
    } else if (op == "halt") {
        return Step::kHalt;
    }
    return Step::kNext;
}

void VmProcess::run_program() {
    GuestPosition& p = run_.position;
    while (!p.halted && p.pc < prog_.code.size()) {
        // Nothing is half done here, so a stop at this point publishes a position that a restore
        // can start from.
        safe_point();
        Step s = execute(prog_.code[p.pc]);
        if (s == Step::kHalt) break;
        if (s == Step::kNext) p.pc++;
        // Reset after the instruction and not before it, because the first one after a restore
        // continues with the partial time that was saved.
        p.partial = 0;
        publish(true);
    }
    // Running past the last instruction halts as well. The flag is part of the position, so a
    // restored guest that had halted does not run again.
    p.halted = true;
    idle();
}

// Puts the machine back to saved if it still has a state file, or else to poweroff. The settings
// are written before the report goes out, so whoever reads it finds them settled.
int VmProcess::fail_start(const std::string& ready_msg, int code) {
    update_machine([](Machine& m) {
        m.set_state(m.state_file.empty() ? "poweroff" : "saved");
        m.vm_pid = 0;
        m.vm_pid_start = 0;
    });
    signal_ready(ready_msg);
    return code;
}

// Returns -1 when the guest may run, or else the exit code of the process. Configured conditions
// can make the start log extra lines, fail, exit or hang.
int VmProcess::start_up() {
    std::vector<VmCondition> conds = env_.config.conditions_for(m_.name);
    // The first condition of that name wins; without a match *arg keeps its value.
    auto cond = [&](const std::string& c, std::string* arg) {
        for (const auto& x : conds) {
            if (x.condition == c) {
                *arg = x.arg;
                return true;
            }
        }
        return false;
    };
    std::string arg;
    // These only write to logs, and come first so that their lines appear even when the start
    // fails below.
    for (const auto& x : conds) {
        if (x.condition == "log-line") log(x.arg);
        if (x.condition == "startup-log") {
            append_file(m_.log_folder() + "/VBoxStartup.log", x.arg + "\n");
        }
        if (x.condition == "svc-log") env_.service_log(x.arg);
    }
    bool start_fails = cond("start-fail", &arg);
    // The processor's virtualisation switched off in the firmware: the
    // power-up fails as on an AMD host whose SVM is disabled.
    if (!start_fails && env_.config.hw_virt_off) {
        start_fails = true;
        arg = "VERR_SVM_DISABLED";
    }
    if (start_fails) {
        std::string msg = marker_message(arg);
        // Gives each line of the message its own log entry, as a log entry is one line.
        for (size_t i = 0; i <= msg.size();) {
            size_t nl = msg.find('\n', i);
            if (nl == std::string::npos) nl = msg.size();
            log("VMSetError: " + msg.substr(i, nl - i));
            i = nl + 1;
        }
        log(arg == "VINF_SUCCESS"
                ? "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"
                : "Power up failed (vrc=" + arg + ", rc=NS_ERROR_FAILURE (0X80004005))");
        log(m_.state == "restoring" ? "Console: Machine state changed to 'Saved'"
                                    : "Console: Machine state changed to 'PoweredOff'");
        std::string escaped;
        // The report is a single line, so a line break in the message is sent as a backslash and
        // an n.
        for (char c : msg) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        return fail_start("F" + escaped, 1);
    }
    if (cond("start-exit", &arg)) {
        // An argument that is not a number leaves the exit code at 1.
        long long n = 1;
        parse_int(arg, &n);
        return fail_start("X" + std::to_string(n), static_cast<int>(n));
    }
    if (cond("stuck", &arg)) {
        std::string stuck_state = arg.empty() ? "starting" : arg;
        log("Console: Machine state changed to '" + console_state_name(stuck_state) + "'");
        update_machine([&](Machine& m) { m.set_state(stuck_state); });
        // Reports success although the machine stays in the stuck state; no guest program is
        // loaded, and idle does not return.
        signal_ready("R");
        idle();
    }
    if (m_.state == "restoring") {
        RunState saved;
        // Read before the update below deletes the file. On failure the file stays registered, so
        // fail_start returns the machine to saved.
        if (!read_run_state(m_.state_file, &saved)) {
            log("SSM: Failed to open the saved state file '" + m_.state_file + "'");
            return fail_start("FFailed to load the saved state file '" + m_.state_file +
                                  "' (VERR_SSM_INTEGRITY_MAGIC)",
                              1);
        }
        // Only the position is taken over; the byte counters start again from zero.
        run_.position = saved.position;
        sleep_seconds(0.05);
    }
    // Noted now, because the update replaces m_ and its state becomes "running".
    bool restoring = m_.state == "restoring";
    bool ok = update_machine([](Machine& m) {
        // Once the guest runs on, the saved state is used up. The file is deleted while its name
        // is still known, and the name is cleared in the same update.
        if (!m.state_file.empty()) unlink(m.state_file.c_str());
        m.state_file.clear();
        m.set_state("running");
    });
    if (!ok) return 1;
    // VirtualBox 7.0's account of a power-up, fresh or from a saved state.
    log(restoring ? "Console: Machine state changed to 'Restoring'"
                  : "Console: Machine state changed to 'Starting'");
    log("Changing the VM state from 'CREATING' to 'CREATED'");
    if (restoring) {
        log("Changing the VM state from 'CREATED' to 'LOADING'");
        log("Changing the VM state from 'LOADING' to 'SUSPENDED'");
        log("Changing the VM state from 'SUSPENDED' to 'RESUMING'");
        log("Changing the VM state from 'RESUMING' to 'RUNNING'");
    } else {
        log("Changing the VM state from 'CREATED' to 'POWERING_ON'");
        log("Changing the VM state from 'POWERING_ON' to 'RUNNING'");
    }
    log("Console: Machine state changed to 'Running'");
    // Published before the report, so a command that follows a successful start finds a position.
    publish(true);
    signal_ready("R");
    return -1;
}

int VmProcess::run() {
    mono0_ = now_monotonic();
    // F_GETFD fails on a closed descriptor, so a process started without the ready channel runs
    // without reporting.
    if (fcntl(kReadyFd, F_GETFD) >= 0) ready_fd_ = kReadyFd;
    // Whatever ran VBoxManage may have blocked or ignored signals; the VM
    // process starts clean, as one started by the service would.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGCHLD}) {
        signal(sig, SIG_DFL);
    }
    // With SIGPIPE ignored, reporting to a reader that has gone makes write fail instead of
    // killing the process. Ignoring SIGHUP lets the VM outlive the terminal it was started from.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_stop_request;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Comes after the loop above, which resets SIGUSR1 too. Until this line a stop request would
    // end the process, that being the signal's default action.
    sigaction(SIGUSR1, &sa, nullptr);
    if (!env_.open()) return 1;
    {
        // The lock covers taking over the machine and its log; the block ends before start_up,
        // which locks again through update_machine.
        HomeLock lock(env_.home);
        // Whoever starts this process must have recorded its pid in the settings by now, or it
        // leaves at once.
        if (!load_machine(settings_, &m_) || m_.vm_pid != getpid()) return 1;
        make_dirs(m_.log_folder());
        std::string base = m_.vm_log();
        // Goes from the oldest to the newest: .2 becomes .3, .1 becomes .2, and then the last log
        // becomes .1. The other way round, one log would overwrite the next. A missing file just
        // makes its rename fail.
        for (int i = 2; i >= 1; i--) {
            rename((base + "." + std::to_string(i)).c_str(),
                   (base + "." + std::to_string(i + 1)).c_str());
        }
        rename(base.c_str(), (base + ".1").c_str());
        unlink((m_.log_folder() + "/VBoxStartup.log").c_str());
        m_.vm_started = now_wall();
        bool with_pid = !env_.config.has_condition(m_.name, "no-pid");
        // Creates the new log with its header; log() appends to it from here on.
        write_file_atomic(base,
                          vm_log_header(env_.config.version, m_.vm_started, getpid(), with_pid));
        save_machine(m_);
    }
    int rc = start_up();
    if (rc >= 0) return rc;
    if (load_program()) run_program();
    // Reached only when nothing could be booted, since run_program does not return. The VM then
    // stays up with a halted guest.
    run_.position.halted = true;
    idle();
}

}  // namespace

// The stamps are fixed values from 0 to 33 microseconds. wall_start appears in the "Log opened"
// line, which ties the relative stamps of the log to real time.
std::string vm_log_header(const std::string& version, double wall_start, int pid, bool with_pid) {
    struct utsname u;
    std::string release = uname(&u) == 0 ? u.release : "unknown";
    std::string h;
    h += elapsed_stamp(0.000000) + " VirtualBox VM " + display_version(version) +
         " linux.amd64 (Jan 15 2024 14:26:51) release log\n";
    h += elapsed_stamp(0.000015) + " Log opened " + iso_time(wall_start) + "\n";
    h += elapsed_stamp(0.000016) + " Build Type: release\n";
    h += elapsed_stamp(0.000020) + " OS Product: Linux\n";
    h += elapsed_stamp(0.000021) + " OS Release: " + release + "\n";
    h += elapsed_stamp(0.000030) + " Host RAM: 8192MB (8.0GB) total, 4096MB (4.0GB) available\n";
    h += elapsed_stamp(0.000031) + " Executable: /usr/lib/virtualbox/VBoxHeadless\n";
    // The test fixture finds the pid by the text "Process ID: "; without this line its vm_pid
    // returns 0.
    if (with_pid) h += elapsed_stamp(0.000032) + " Process ID: " + std::to_string(pid) + "\n";
    h += elapsed_stamp(0.000033) + " Package type: LINUX_64BITS_GENERIC\n";
    return h;
}

// Returns only when the machine did not come up; a VM that is up ends through _exit or a signal.
int vm_process_main(const std::string& settings_file) {
    VmProcess vm(settings_file);
    return vm.run();
}

}  // namespace standin
