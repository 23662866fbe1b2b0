/*
 * Runs the client while something on the host is broken and judges how the run ends. Each case
 * function builds its own sandbox, prepares a full job, and hands run_case a CASE_CHECK together
 * with optional during() and repair() callbacks. run_case starts the client, lets during() act
 * while it runs, observes and verifies the end and, after a temporary exit that passed, calls
 * repair() and runs the job again to its completion. run_host_faults selects the cases by key and
 * runs them in parallel, and format_host_table turns their results into a Markdown table.
 */
#include "testbed/faults/host_faults.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "testbed/faults/outcome.h"
#include "testbed/faults/pool.h"
#include "testbed/faults/sandbox.h"
#include "testbed/faults/scenario.h"

namespace {

// A tmpfs mounted for the life of the object (root only).
class TMPFS {
  public:
    // A failed mount is kept as text instead of being thrown, so that the caller can test
    // mounted() and turn the case into a skip with the reason in it.
    TMPFS(const std::string& dir, const std::string& options, unsigned long flags) : dir_(dir) {
        if (mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = strerror(errno);
        }
    }
    // A plain umount fails while a process still uses the mount. MNT_DETACH then takes it out of
    // the directory tree at once and lets the kernel free it when the last user is gone.
    ~TMPFS() {
        if (mounted_ && umount(dir_.c_str()) != 0) umount2(dir_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory a second time.
    TMPFS(const TMPFS&) = delete;
    TMPFS& operator=(const TMPFS&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

  private:
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

// Fills the file system of dir until a write fails; returns the bytes written.
long long fill_disk(const std::string& path) {
    // O_TRUNC starts the filler afresh, and -1 tells a file that could not be opened apart from
    // one that took 0 bytes.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // The block is only read after its zero initialisation, so two cases that fill their disks at
    // the same time can share it.
    static char block[65536];
    long long total = 0;
    size_t size = sizeof block;
    while (size > 0) {
        ssize_t n = write(fd, block, size);
        if (n > 0) {
            total += n;
        } else {
            // Each failed write halves the request: 65536, 32768 and so on down to 1, then 0, so
            // the loop ends after 17 failures. A short write counts as progress and keeps the
            // size.
            size /= 2;  // fill the last pages too
        }
    }
    // The space stays taken after the close; it comes back when the caller unlinks the file.
    close(fd);
    return total;
}

// Reads the whole log again every 50 ms until the text turns up. False means that the time ran
// out, and the during() callbacks then leave out the step that depends on the text.
bool wait_for_log(const SANDBOX& box, const std::string& text, double seconds) {
    double start = monotonic_now();
    while (monotonic_now() - start < seconds) {
        if (contains(box.read("stderr.txt"), text)) return true;
        sleep_for(0.05);
    }
    return false;
}

// What a case accepts as its end. The defaults ask for a temporary exit without a reason, no VM
// left running, and a resume run that completes the job; a case sets only what differs.
struct CASE_CHECK {
    END_KIND kind = END_KIND::TEMPORARY;
    bool any_kind = false;  // FINISH or TEMPORARY
    int status = 0;
    // Needed because an empty reason is itself a demand: the exit must then carry no reason.
    bool any_reason = false;
    std::string reason;
    std::vector<std::string> log_lines;
    bool vm_may_run = false;
    // Matters only after a temporary exit, as a finished job is not run again.
    bool resume = true;
    // Other outcomes that also pass (each checked as a case of its own).
    std::vector<CASE_CHECK> or_else;
};

// Gives the text of the "expected" column, for example: temporary 'some reason'; log "some line".
// Alternatives follow after "; or else ", built by the same function.
std::string expected_text(const CASE_CHECK& c) {
    std::string text;
    if (c.any_kind) {
        text = "finish 0 or temporary";
    } else if (c.kind == END_KIND::FINISH) {
        text = "finish " + std::to_string(c.status);
    } else {
        text = "temporary";
        if (!c.any_reason) text += c.reason.empty() ? " (no reason)" : " '" + c.reason + "'";
    }
    for (const std::string& l : c.log_lines) text += "; log \"" + l + "\"";
    for (const CASE_CHECK& other : c.or_else) text += "; or else " + expected_text(other);
    return text;
}

// Tests kind, status, reason, log lines, VM and files in this order and returns the first
// mismatch; an empty string means that the outcome passes. The kind comes first because status and
// reason mean something only for their own kind of end.
std::string verify_one(const CASE_CHECK& c, const OUTCOME& o, const SANDBOX& box) {
    bool kind_ok = c.any_kind ? (o.kind == END_KIND::FINISH || o.kind == END_KIND::TEMPORARY)
                              : o.kind == c.kind;
    if (!kind_ok) return "ended as " + describe(o);
    if (o.kind == END_KIND::FINISH && !c.any_kind && o.status != c.status) {
        return "finish status " + std::to_string(o.status);
    }
    if (o.kind == END_KIND::TEMPORARY && !c.any_reason && !c.any_kind && o.reason != c.reason) {
        return "reason '" + o.reason + "'";
    }
    for (const std::string& l : c.log_lines) {
        if (!contains(o.log, l)) return "log lacks \"" + l + "\"";
    }
    if (!c.vm_may_run && !o.running.empty()) return "VM left running";
    // Nothing the driver writes may be left half-written.
    static const char* const kFiles[][2] = {{"vbox_checkpoint.xml", "vbox_checkpoint"},
                                            {"vbox_webapi.xml", "webapi"},
                                            {"vbox_remote_desktop.xml", "remote_desktop"}};
    for (const auto& file : kFiles) {
        // A file that was not written passes; only one that exists has to be whole.
        if (!box.exists(file[0])) continue;
        std::string text = box.read(file[0]);
        std::string root = file[1];
        // The text must begin with the opening tag and hold the closing tag with its newline. For
        // "webapi" the first 6 + 2 = 8 characters have to be "<webapi>". An empty file fails the
        // first test, and one cut off before its end fails the second.
        if (text.compare(0, root.size() + 2, "<" + root + ">") != 0 ||
            !contains(text, "</" + root + ">\n")) {
            return std::string(file[0]) + " malformed";
        }
    }
    return "";
}

// The first check's failure, unless one of its alternatives passes.
std::string verify(const CASE_CHECK& c, const OUTCOME& o, const SANDBOX& box) {
    // The first check's mismatch is kept unless an alternative passes in full, so a failure in the
    // table is told in terms of the main expectation.
    std::string why = verify_one(c, o, box);
    for (const CASE_CHECK& other : c.or_else) {
        if (why.empty()) break;
        if (verify_one(other, o, box).empty()) why.clear();
    }
    return why;
}

// Runs the job again with the host repaired; it must complete.
std::string resume(SANDBOX& box, std::string* why) {
    // Rules left from the first run would make the resume run fail as well, though the job itself
    // could go on.
    box.clear_faults();
    box.remove("kelpa_temporary_exit");
    CHILD child = box.start_client(resume_options());
    PROC_END end = box.wait(child, 300);
    OUTCOME o = observe(box, child, end);
    std::string text = describe(o) + ", VM " + describe_vm(o);
    // *why is written only on a mismatch, so the caller's empty string goes on meaning a pass. The
    // VM's state is part of the text but not a condition here.
    if (o.kind != END_KIND::FINISH || o.status != 0 || o.message != kCompletionMessage) {
        *why = "resume did not complete the job: " + text;
    }
    return text;
}

// Runs one client run, calling during() once the job is started, and
// checks the outcome.
HOST_RESULT run_case(SANDBOX& box, const std::string& name, const CASE_CHECK& check,
                     const std::vector<std::string>& options, const std::function<void()>& during,
                     const std::function<void()>& repair) {
    HOST_RESULT r;
    r.name = name;
    r.expected = expected_text(check);
    double start = monotonic_now();
    CHILD child = box.start_client(options);
    // Runs on this thread before the wait begins, so a callback has to come to an end by itself;
    // those that watch the log do so with a time limit.
    if (during) during();
    PROC_END end = box.wait(child, 300);
    OUTCOME o = observe(box, child, end);
    r.outcome = describe(o) + ", VM " + describe_vm(o);
    r.why = verify(check, o, box);
    const char* show = getenv("VMPILOT_FAULTS_SHOW_LOG");
    // Set to "all", the variable prints the log of passing cases too; with another value only
    // failing ones are printed.
    if (show && (!r.why.empty() || !strcmp(show, "all"))) {
        fprintf(stderr, "---- log of %s\n%s\n---- client\n%s\n", name.c_str(), o.log.c_str(),
                o.report.c_str());
    }
    // Only a run that met its check is resumed, so that r.why holds the first thing that went
    // wrong. The repair has to precede the resume run, which starts its client in the sandbox as
    // it then stands.
    if (r.why.empty() && check.resume && o.kind == END_KIND::TEMPORARY) {
        if (repair) repair();
        r.resumed = resume(box, &r.why);
    }
    r.pass = r.why.empty();
    r.seconds = monotonic_now() - start;
    return r;
}

// A skip counts as a pass, so that a machine that does not allow mounts does not fail the
// campaign. The skipped flag keeps it apart in the table and in the progress line.
HOST_RESULT skipped(const std::string& name, const std::string& why) {
    HOST_RESULT r;
    r.name = name;
    r.skipped = true;
    r.pass = true;
    r.why = why;
    return r;
}

// This message ends in the text of kPostponedLine, so a search for that shorter line finds this
// one too.
const char* const kDetectionLine =
    "Could not detect VM Hypervisor. Rescheduling execution for a later date.";
// VirtualBox's service cannot start without a writable home: the job is
// postponed, whichever of the first two queries notices it.
const char* const kPostponedLine = "Rescheduling execution for a later date.";

HOST_RESULT vboxmanage_missing(const BUILD_PATHS& paths) {
    SANDBOX box(paths, "host");
    prepare_job(box, SCENARIO::FULL_JOB);
    box.set_path("/usr/local/bin:/usr/bin:/bin");
    CASE_CHECK c;
    c.reason = "Detection of VM Hypervisor failed.";
    c.log_lines = {kDetectionLine};
    return run_case(box, "VBoxManage missing from PATH", c, resume_options(), nullptr,
                    [&]() { box.set_path(paths.standin_bin + ":/usr/bin:/bin"); });
}

HOST_RESULT vboxmanage_vanishes(const BUILD_PATHS& paths) {
    SANDBOX box(paths, "host");
    prepare_job(box, SCENARIO::FULL_JOB);
    std::string bin = box.root() + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string link = bin + "/VBoxManage";
    if (symlink((paths.standin_bin + "/VBoxManage").c_str(), link.c_str()) != 0) {
        return skipped("VBoxManage removed during the job", "cannot create a symbolic link");
    }
    box.set_path(bin + ":/usr/bin:/bin");
    CASE_CHECK c;
    c.reason = "VM job unmanageable, restarting later.";
    c.log_lines = {
        "ERROR: Vmpilot lost communication with VirtualBox, rescheduling task for a "
        "later time."};
    c.vm_may_run = true;  // nothing can stop it without VBoxManage
    // An undisturbed VM is asked for its state only every few minutes, so the
    // guest may complete before any query fails: the job then finishes with
    // the guest's status, and the clean-up says that VirtualBox could not be
    // reached (the VM stays registered, as when VirtualBox refuses the removal).
    CASE_CHECK completed;
    // Resuming does not apply to this alternative, because a finish ends the job. It still needs
    // both clean-up lines, so a finish without them fails.
    completed.kind = END_KIND::FINISH;
    completed.status = 0;
    completed.log_lines = {"Error in poweroff VM for VM: -148",
                           "VM did not power off when requested."};
    completed.vm_may_run = true;
    c.or_else.push_back(completed);
    return run_case(
        box, "VBoxManage removed during the job", c, resume_options(),
        [&]() {
            // The log line shows that the loop has begun, and one more second lets it get going.
            // If the line does not come within 60 s, the link is removed all the same.
            if (wait_for_log(box, "Preference change detected", 60)) sleep_for(1);
            unlink(link.c_str());
        },
        [&]() {
            // The resume run finds VBoxManage through this same link. A failure is only printed
            // here; it then shows up as a resume run that did not complete.
            if (symlink((paths.standin_bin + "/VBoxManage").c_str(), link.c_str()) != 0) {
                fprintf(stderr, "cannot restore %s\n", link.c_str());
            }
        });
}

// Nothing can be created below a regular file, not even by root, so this case needs no mount and
// no privileges.
HOST_RESULT home_is_file(const BUILD_PATHS& paths) {
    SANDBOX box(paths, "host");
    prepare_job(box, SCENARIO::FULL_JOB);
    std::string good_home = box.home();
    std::string file = box.root() + "/home_is_a_file";
    write_file(file, "not a directory\n");
    box.use_home_dir(file);
    CASE_CHECK c;
    // Either of two queries may be the first to fail, and each may give its own reason, so only
    // the log line they have in common is tested.
    c.any_reason = true;
    c.log_lines = {kPostponedLine};
    return run_case(box, "VirtualBox home unwritable (a file)", c, resume_options(), nullptr,
                    [&]() { box.use_home_dir(good_home); });
}

HOST_RESULT home_read_only(const BUILD_PATHS& paths) {
    const char* name = "VirtualBox home unwritable (read-only mount)";
    SANDBOX box(paths, "host");
    prepare_job(box, SCENARIO::FULL_JOB);
    std::string good_home = box.home();
    std::string ro = box.root() + "/ro_home";
    mkdir(ro.c_str(), 0755);
    // Root passes permission bits but not a read-only mount, so a chmod would not do for a case
    // that has to run as root.
    TMPFS fs(ro, "size=1m", MS_RDONLY);
    if (!fs.mounted()) return skipped(name, "cannot mount a read-only tmpfs: " + fs.error());
    box.use_home_dir(ro);
    CASE_CHECK c;
    c.any_reason = true;
    c.log_lines = {kPostponedLine};
    HOST_RESULT r =
        run_case(box, name, c, resume_options(), nullptr, [&]() { box.use_home_dir(good_home); });
    // Has to come before the return: fs is declared after box and is therefore destroyed first,
    // and the unmount should not find the home in use.
    box.power_off_all();
    return r;
}

// The slot on a small tmpfs; the log stays outside so that its lines are
// kept while the slot's disk is full.
HOST_RESULT disk_full(const BUILD_PATHS& paths, bool at_startup) {
    std::string name = at_startup ? "slot disk full during start-up"
                                  : "slot disk full while writing checkpoint and trace";
    SANDBOX box(paths, "host");
    // The mount must precede prepare_job. Mounted later, the tmpfs would hide the job's files
    // instead of holding them. The small size lets fill_disk finish quickly.
    TMPFS fs(box.slot(), "size=8m", 0);
    if (!fs.mounted()) return skipped(name, "cannot mount a tmpfs: " + fs.error());
    prepare_job(box, SCENARIO::FULL_JOB);
    std::string log = box.root() + "/stderr.txt";
    write_file(log, "");
    if (symlink(log.c_str(), box.slot_path("stderr.txt").c_str()) != 0) {
        return skipped(name, "cannot link stderr.txt out of the slot");
    }
    std::string filler = box.root() + "/slot/filler";
    CASE_CHECK c;
    // These wide settings are for the checkpoint variant, where either end is accepted as long as
    // the log names the file. The start-up variant takes them back below.
    c.any_kind = true;
    c.any_reason = true;
    std::function<void()> during;
    if (at_startup) {
        // The disk fills while the memory step waits: that step and every
        // later write of the VM's settings fail. A full disk is the host's
        // condition, so the job waits for space; finishing would delete its
        // disk and fail it for good.
        box.write_faults("fault 1 \"modifyvm * --memory *\" delay 2\n");
        c.any_kind = false;
        c.any_reason = false;
        c.reason = "Not enough free disk space in the slot, restarting later.";
        c.log_lines = {
            "ERROR: The slot's disk is full; the VM could not be set up. Rescheduling task for a "
            "later time."};
        during = [&]() {
            // The log line comes just ahead of the delayed command, so the disk is full by the
            // time the command goes on.
            if (wait_for_log(box, "Setting Memory Size for VM.", 30)) fill_disk(filler);
            // Keeps the disk full for 8 s so that the settings written after the memory step fail
            // as well. The unlink then gives the space back before run_case waits for the end,
            // which is why this case passes no repair().
            sleep_for(8);
            unlink(filler.c_str());
        };
    } else {
        // The first checkpoint has no stale snapshot to delete, so after the
        // slow snapshot list the only writes left are the driver's own: the
        // trace records and vbox_checkpoint.xml.
        box.write_faults("fault 1 \"snapshot * list\" delay 3\n");
        c.log_lines = {"vbox_checkpoint.xml"};
        during = [&]() {
            if (wait_for_log(box, "Creating new snapshot for VM.", 90)) {
                // Counted from the log line, the disk is full from about second 1 to second 6, and
                // the delay of 3 on the snapshot list ends inside that span. The driver's writes
                // after the list therefore meet a full disk.
                sleep_for(1.0);
                fill_disk(filler);
                sleep_for(5);
            }
            unlink(filler.c_str());
        };
    }
    std::vector<std::string> options = {"--timeout", "400", "--init", "checkpoint_period=2"};
    HOST_RESULT r = run_case(box, name, c, options, during, nullptr);
    // Done while the tmpfs is still mounted, since fs is destroyed before box.
    box.power_off_all();
    return r;
}

HOST_RESULT client_vanishes(const BUILD_PATHS& paths) {
    SANDBOX box(paths, "host");
    prepare_job(box, SCENARIO::FULL_JOB, 50);
    CASE_CHECK c;
    c.reason = "";
    c.log_lines = {"KELPA client no longer exists - exiting"};
    std::vector<std::string> options = resume_options();
    // These options go only to the first client. The resume run takes plain resume_options(), so
    // its client stays to the end.
    options.insert(options.end(), {"--client-pid", "proxy", "--at", "6=vanish"});
    return run_case(box, "client vanishes", c, options, nullptr, nullptr);
}

HOST_RESULT heartbeat_stops(const BUILD_PATHS& paths) {
    SANDBOX box(paths, "host");
    prepare_job(box, SCENARIO::FULL_JOB, 60);
    CASE_CHECK c;
    // The empty reason is a demand: this exit has to come without one, and the log line alone
    // explains it.
    c.reason = "";
    c.log_lines = {"No heartbeat from client for 30 sec - exiting"};
    std::vector<std::string> options = resume_options();
    options.insert(options.end(), {"--at", "4=heartbeat_stop"});
    return run_case(box, "heartbeats stop", c, options, nullptr, nullptr);
}

}  // namespace

std::vector<HOST_RESULT> run_host_faults(const HOST_OPTIONS& options) {
    BUILD_PATHS paths = build_paths(options.build_dir);
    using CASE = std::pair<const char*, std::function<HOST_RESULT()>>;
    // The keys are the values of --host-case, so a new case has to be added to the usage text as
    // well. The lambdas hold paths by reference, which is fine because run_parallel is done with
    // them before this function returns.
    std::vector<CASE> all = {
        {"path", [&]() { return vboxmanage_missing(paths); }},
        {"vanish", [&]() { return vboxmanage_vanishes(paths); }},
        {"home-file", [&]() { return home_is_file(paths); }},
        {"home-ro", [&]() { return home_read_only(paths); }},
        {"disk-full", [&]() { return disk_full(paths, false); }},
        {"client", [&]() { return client_vanishes(paths); }},
        {"heartbeat", [&]() { return heartbeat_stops(paths); }},
        {"disk-full-startup", [&]() { return disk_full(paths, true); }},
    };
    std::vector<CASE> cases;
    for (const CASE& c : all) {
        bool wanted = options.only.empty() || options.only == c.first;
        if (wanted) cases.push_back(c);
    }
    // Sized in advance, so that each worker writes only its own element and needs no lock. The
    // table keeps the order of the list, whichever case ends first.
    std::vector<HOST_RESULT> results(cases.size());
    run_parallel(cases.size(), options.jobs, [&](size_t i) {
        results[i] = cases[i].second();
        const HOST_RESULT& r = results[i];
        // Progress goes to stderr and leaves stdout to the tables.
        fprintf(stderr, "[host] %-4s %s -> %s (%.0f s)%s%s\n",
                r.skipped ? "skip"
                : r.pass  ? "ok"
                          : "FAIL",
                r.name.c_str(), r.outcome.c_str(), r.seconds, r.why.empty() ? "" : ": ",
                r.why.c_str());
    });
    return results;
}

std::string format_host_table(const std::vector<HOST_RESULT>& results) {
    std::string out =
        "| host fault | outcome | expected | resumed | pass |\n|---|---|---|---|---|\n";
    for (const HOST_RESULT& r : results) {
        // The skipped flag is tested first because a skipped case also has pass set.
        std::string verdict = r.skipped ? "skipped: " + r.why : r.pass ? "pass" : "FAIL: " + r.why;
        out += "| " + r.name + " | " + r.outcome + " | " + r.expected + " | " +
               (r.resumed.empty() ? "-" : r.resumed) + " | " + verdict + " |\n";
    }
    return out;
}
