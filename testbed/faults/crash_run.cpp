#include "testbed/faults/crash_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "testbed/faults/outcome.h"
#include "testbed/faults/pool.h"
#include "testbed/faults/sandbox.h"
#include "testbed/faults/scenario.h"

namespace {

const double kSlack = 1e-3;

const char* const kCrashJob =
    "<vbox_job>\n"
    "    <os_name>Linux26</os_name>\n"
    "    <memory_size_mb>64</memory_size_mb>\n"
    "    <enable_shared_directory/>\n"
    "    <enable_graphics_support/>\n"
    "    <enable_vm_savestate_usage/>\n"
    "    <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
    "    <completion_trigger_file>finished</completion_trigger_file>\n"
    "</vbox_job>\n";

// Guest work of about 60 guest seconds (longer than any kill moment), a
// third of it on the CPU so that the CPU time grows and every restart after
// a checkpoint restores the snapshot.
const char* const kCrashGuest =
    "#!vmguest\n"
    "log crash guest booting\n"
    "repeat 40\n"
    "  burn 0.5\n"
    "  sleep 1\n"
    "end\n"
    "complete shared/finished 0 1 crash job done\n";

enum class KILL_MODE {
    AT_TIME,
    DURING_CREATION,
    MID_CHECKPOINT,
    AFTER_CHECKPOINT_WRITE,
    DURING_RESTORE,    // the restart's "snapshot restorecurrent"
    DURING_SAVESTATE,  // the "controlvm savestate" of a client quit
    AFTER_COMPLETION,
    DURING_CLEANUP,  // one of the clean-up steps after the completion file
};

const char* kill_point_name(KILL_MODE m) {
    switch (m) {
        case KILL_MODE::AT_TIME:
            return "random moment";
        case KILL_MODE::DURING_CREATION:
            return "VM creation";
        case KILL_MODE::MID_CHECKPOINT:
            return "mid-checkpoint";
        case KILL_MODE::AFTER_CHECKPOINT_WRITE:
            return "after checkpoint write";
        case KILL_MODE::DURING_RESTORE:
            return "snapshot restore at restart";
        case KILL_MODE::DURING_SAVESTATE:
            return "savestate on quit";
        case KILL_MODE::AFTER_COMPLETION:
            return "after completion file";
        case KILL_MODE::DURING_CLEANUP:
            return "clean-up step after completion";
    }
    return "?";
}

// Log lines of the clean-up after the completion file, in their order; a
// clean-up kill lands right after one of them.
const char* const kCleanupSteps[] = {
    "Powering off VM.",
    "Deregistering VM.",
    "Removing network bandwidth throttle group from VM.",
    "Removing storage controller(s) from VM.",
    "Removing VM from VirtualBox.",
    "Removing virtual disk drive from VirtualBox.",
};

struct CHECKPOINT {
    bool present = false;
    bool parsed = false;
    double elapsed = 0;
    double cpu = 0;
    std::string text;
};

// Reads vbox_checkpoint.xml the way the driver must be able to: the six
// lines, both end tags, numbers that parse.
CHECKPOINT read_checkpoint(const SANDBOX& box) {
    CHECKPOINT c;
    if (!box.exists("vbox_checkpoint.xml")) return c;
    c.present = true;
    c.text = box.read("vbox_checkpoint.xml");
    c.parsed = c.text.compare(0, 17, "<vbox_checkpoint>") == 0 &&
               contains(c.text, "</elapsed_time>") && contains(c.text, "</cpu_time>") &&
               contains(c.text, "</vbox_checkpoint>");
    c.elapsed = xml_number(c.text, "elapsed_time", -1);
    c.cpu = xml_number(c.text, "cpu_time", -1);
    if (c.elapsed < 0 || c.cpu < 0) c.parsed = false;
    return c;
}

int vmpilot_pid(const CHILD& child) {
    for (const std::string& line : report_lines(read_file(child.output_path), "START")) {
        size_t pos = line.find("pid=");
        if (pos != std::string::npos) return atoi(line.c_str() + pos + 4);
    }
    return 0;
}

// Everything one job (slot) checks; a loss is charged to the trial whose
// restart showed it.
class CRASH_JOB {
  public:
    CRASH_JOB(const BUILD_PATHS& paths, unsigned int seed) : box_(paths, "crash"), rng_(seed) {}

    // creation_kill: the first kill lands while the VM is being created;
    // completion_kill: one more kill lands after the guest completed, while
    // the VM is being cleaned up.
    void run(int kills, bool creation_kill, bool completion_kill, CRASH_RESULT* out);

  private:
    // Watches one run until it should be killed (or ends by itself).
    // Returns true when the run was killed.
    // at_point: the kill landed at the mode's moment (not at the fallback
    // deadline).
    bool watch_and_kill(const CHILD& child, KILL_MODE mode, double kill_at, bool* mid_checkpoint,
                        bool* at_point);
    // A run that is killed while it saves the VM's state gets the client's
    // quit at quit_at seconds (0: no quit).
    std::vector<std::string> options(double quit_at) const;
    void sample(bool with_vms);
    void lose(const std::string& why);
    int creations() const { return count_of(box_.read("vbox_replay.txt"), "-q createvm "); }
    // A VM may be built again only while the slot has no checkpoint (the
    // earlier creation never finished); once there is one, a new VM would
    // throw away the job's snapshot.
    void check_creation(bool had_checkpoint, int creations_before);

    SANDBOX box_;
    std::mt19937 rng_;
    double floor_elapsed_ = 0;  // last checkpoint before the latest kill
    double floor_cpu_ = 0;
    bool trial_lost_ = false;
    int trial_ = 0;
    std::vector<std::string> notes_;
    std::string slot_name_;
};

std::vector<std::string> CRASH_JOB::options(double quit_at) const {
    std::vector<std::string> o = {"--timeout", "400", "--init", "checkpoint_period=2"};
    if (quit_at > 0) o.insert(o.end(), {"--at", std::to_string(quit_at) + "=quit"});
    return o;
}

void CRASH_JOB::lose(const std::string& why) {
    if (trial_lost_) return;
    trial_lost_ = true;
    box_.keep();  // the slot, its log and trace tell what happened
    notes_.push_back("trial " + std::to_string(trial_) + " (slot kept: " + box_.root() +
                     "): " + why);
}

// The times a restarted job shows must not fall below the checkpoint that
// was on disk when it was killed.
void CRASH_JOB::sample(bool with_vms) {
    CHECKPOINT c = read_checkpoint(box_);
    if (c.present && !c.parsed) lose("vbox_checkpoint.xml did not parse: " + c.text);
    if (c.parsed && (c.elapsed + kSlack < floor_elapsed_ || c.cpu + kSlack < floor_cpu_)) {
        char buf[160];
        snprintf(buf, sizeof buf, "checkpoint went back to elapsed %f cpu %f (was %f, %f)",
                 c.elapsed, c.cpu, floor_elapsed_, floor_cpu_);
        lose(buf);
    }
    std::string g = box_.read("graphics_status.xml");
    double ge = xml_number(g, "elapsed_time", -1);
    double gc = xml_number(g, "cpu_time", -1);
    if (ge >= 0 && ge + kSlack < floor_elapsed_) {
        char buf[128];
        snprintf(buf, sizeof buf, "reported elapsed time %f below checkpoint %f", ge,
                 floor_elapsed_);
        lose(buf);
    }
    if (gc >= 0 && gc + kSlack < floor_cpu_) {
        char buf[128];
        snprintf(buf, sizeof buf, "reported CPU time %f below checkpoint %f", gc, floor_cpu_);
        lose(buf);
    }
    if (with_vms && box_.registered_vms().size() > 1) lose("two VMs registered for the slot");
}

void CRASH_JOB::check_creation(bool had_checkpoint, int creations_before) {
    if (had_checkpoint && creations() > creations_before) {
        lose("a second VM was created although the slot had a checkpoint");
    }
}

bool CRASH_JOB::watch_and_kill(const CHILD& child, KILL_MODE mode, double kill_at,
                               bool* mid_checkpoint, bool* at_point) {
    double start = monotonic_now();
    size_t log_start = box_.read("stderr.txt").size();
    std::string first_checkpoint = box_.read("vbox_checkpoint.xml");
    double deadline = -1;
    std::uniform_real_distribution<double> jitter(0.0, 0.6);
    std::uniform_int_distribution<size_t> step(0, sizeof kCleanupSteps / sizeof *kCleanupSteps - 1);
    const char* cleanup_step = kCleanupSteps[step(rng_)];
    bool cleanup_slowed = false;
    for (int pass = 0;; ++pass) {
        double now = monotonic_now() - start;
        sample(pass % 50 == 0);
        std::string log = box_.read("stderr.txt");
        std::string fresh = log.size() > log_start ? log.substr(log_start) : "";
        if (contains(read_file(child.output_path), "DONE status=")) return false;
        if (deadline < 0) {
            if (mode == KILL_MODE::AT_TIME && now >= kill_at) deadline = now;
            if (mode == KILL_MODE::DURING_CREATION &&
                contains(fresh, "Setting CPU Count for VM.")) {
                deadline = now + jitter(rng_) * 2;
            }
            if (mode == KILL_MODE::MID_CHECKPOINT &&
                contains(fresh, "Creating new snapshot for VM.")) {
                deadline = now + jitter(rng_);
                *mid_checkpoint = true;
            }
            if (mode == KILL_MODE::AFTER_CHECKPOINT_WRITE &&
                box_.read("vbox_checkpoint.xml") != first_checkpoint &&
                contains(fresh, "Checkpoint completed.")) {
                deadline = now;
            }
            if (mode == KILL_MODE::DURING_RESTORE &&
                contains(fresh, "Restore from previously saved snapshot.")) {
                deadline = now + jitter(rng_) * 2;
            }
            if (mode == KILL_MODE::DURING_SAVESTATE && contains(fresh, "Stopping VM.")) {
                deadline = now + jitter(rng_) * 2;
            }
            if (mode == KILL_MODE::AFTER_COMPLETION &&
                contains(fresh, "VM Completion File Detected.")) {
                deadline = now + jitter(rng_) * 2;
            }
            if (mode == KILL_MODE::DURING_CLEANUP) {
                // Every command of the clean-up is slowed from the completion
                // on, so that the kill lands inside the chosen step.
                if (!cleanup_slowed && contains(fresh, "VM Completion File Detected.")) {
                    box_.write_faults("fault * \"*\" delay 0.5\n");
                    cleanup_slowed = true;
                }
                if (cleanup_slowed && contains(fresh, cleanup_step)) {
                    deadline = now + jitter(rng_) * 0.7;
                }
            }
            if (deadline >= 0) *at_point = true;
            bool late = mode == KILL_MODE::AFTER_COMPLETION || mode == KILL_MODE::DURING_CLEANUP;
            if (deadline < 0 && now > (late ? 150 : 60)) deadline = now;
        }
        if (deadline >= 0 && now >= deadline) break;
        sleep_for(0.02);
    }
    int pid = vmpilot_pid(child);
    if (pid > 0) kill(pid, SIGKILL);
    box_.wait(child, 20);
    // The VBoxManage command the killed run was waiting for goes on (the
    // slowed ones for up to 1.5 s). A client restarts a task seconds later
    // at the earliest, so the restart does not race that command.
    if (pid > 0) sleep_for(2.0);
    return pid > 0;
}

void CRASH_JOB::run(int kills, bool creation_kill, bool completion_kill, CRASH_RESULT* out) {
    box_.write("vbox_job.xml", kCrashJob);
    box_.write("vm_image.vdi", kCrashGuest);
    struct utimbuf epoch {};
    utime(box_.slot_path("vm_image.vdi").c_str(), &epoch);
    std::uniform_real_distribution<double> when(0.3, 40.0);
    std::uniform_int_distribution<int> pick(0, 5);
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_real_distribution<double> quit_time(10.0, 35.0);

    int total_kills = kills + (completion_kill ? 1 : 0);
    for (int k = 0; k < total_kills; ++k) {
        KILL_MODE mode = KILL_MODE::AT_TIME;
        int p = pick(rng_);
        if (p == 1) mode = KILL_MODE::MID_CHECKPOINT;
        if (p == 2) mode = KILL_MODE::AFTER_CHECKPOINT_WRITE;
        if (p == 3) mode = KILL_MODE::DURING_SAVESTATE;
        // A restart restores the snapshot only once the checkpoint holds CPU
        // time.
        if (p == 4 && read_checkpoint(box_).cpu > 0) mode = KILL_MODE::DURING_RESTORE;
        if (k == 0 && creation_kill) mode = KILL_MODE::DURING_CREATION;
        if (k == kills) {
            mode = coin(rng_) ? KILL_MODE::DURING_CLEANUP : KILL_MODE::AFTER_COMPLETION;
        }
        // A slow snapshot widens the window between the snapshot and the
        // checkpoint file, so that the kill lands inside the checkpoint; a
        // slow creation step does the same for the VM's creation.
        if (mode == KILL_MODE::MID_CHECKPOINT) {
            box_.write_faults("fault * \"snapshot * take *\" delay 1\n");
        } else if (mode == KILL_MODE::DURING_CREATION) {
            box_.write_faults("fault * \"modifyvm * --cpus *\" delay 1.5\n");
        } else if (mode == KILL_MODE::DURING_RESTORE) {
            box_.write_faults("fault * \"snapshot * restorecurrent\" delay 1.5\n");
        } else if (mode == KILL_MODE::DURING_SAVESTATE) {
            box_.write_faults("fault * \"controlvm * savestate\" delay 1.5\n");
        } else {
            box_.clear_faults();
        }
        box_.remove("kelpa_finish_called");
        box_.remove("kelpa_temporary_exit");
        bool had_checkpoint = box_.exists("vbox_checkpoint.xml");
        int creations_before = creations();
        double quit_at = mode == KILL_MODE::DURING_SAVESTATE ? quit_time(rng_) : 0;
        CHILD child = box_.start_client(options(quit_at));
        bool mid = false;
        bool at_point = false;
        bool killed = watch_and_kill(child, mode, when(rng_), &mid, &at_point);
        check_creation(had_checkpoint, creations_before);
        if (!killed || box_.exists("kelpa_finish_called")) break;  // ended by itself
        out->trials++;
        out->kills_by_point[at_point ? kill_point_name(mode)
                                     : "fallback (60 s, point not reached)"]++;
        if (mid) out->mid_checkpoint++;
        if (trial_lost_) out->losses++;
        trial_ = out->trials;
        trial_lost_ = false;
        CHECKPOINT c = read_checkpoint(box_);
        if (c.present && !c.parsed) lose("vbox_checkpoint.xml did not parse after the kill");
        if (c.parsed) {
            floor_elapsed_ = c.elapsed;
            floor_cpu_ = c.cpu;
        }
    }

    // The last run goes on to the end.
    box_.clear_faults();
    box_.remove("kelpa_temporary_exit");
    bool completed = box_.exists("kelpa_finish_called");
    if (!completed) {
        bool had_checkpoint = box_.exists("vbox_checkpoint.xml");
        int creations_before = creations();
        CHILD child = box_.start_client(options(0));
        double start = monotonic_now();
        for (int pass = 0; monotonic_now() - start < 300; ++pass) {
            sample(pass % 10 == 0);
            if (contains(read_file(child.output_path), "DONE status=")) break;
            sleep_for(0.1);
        }
        PROC_END end = box_.wait(child, 5);
        OUTCOME o = observe(box_, child, end);
        check_creation(had_checkpoint, creations_before);
        completed = o.kind == END_KIND::FINISH && o.status == 0 && o.message == "crash job done";
        if (!completed) {
            std::string hint = contains(o.log, "No bootable medium found")
                                   ? " (the VM was started without its disk)"
                                   : "";
            lose("final run did not complete the guest: " + describe(o) + hint);
        }
        for (const std::string& line : report_lines(o.report, "STATUS")) {
            double cpu = xml_number(line, "current_cpu_time", -1);
            if (cpu >= 0 && cpu + kSlack < floor_cpu_) {
                lose("final run reported CPU time " + std::to_string(cpu) + " below " +
                     std::to_string(floor_cpu_));
                break;
            }
        }
        if (!o.registered.empty()) lose("VM left registered after the finish");
    }
    if (trial_lost_) out->losses++;
    out->jobs++;
    if (completed) out->completed++;
    out->notes.insert(out->notes.end(), notes_.begin(), notes_.end());
}

}  // namespace

CRASH_RESULT run_crash(const CRASH_OPTIONS& options) {
    BUILD_PATHS paths = build_paths(options.build_dir);
    int per_job = options.kills_per_job < 1 ? 1 : options.kills_per_job;
    CRASH_RESULT total;
    std::mutex lock;
    int claimed = 0;  // trials promised to running jobs or done
    int next_job = 0;
    // A job whose guest completes before all its kills were made gives its
    // unused trials back, so that the run reaches the number asked for.
    auto worker = [&]() {
        for (;;) {
            int kills;
            int index;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (claimed >= options.trials) return;
                kills = std::min(per_job, options.trials - claimed);
                claimed += kills;
                index = next_job++;
            }
            CRASH_RESULT one;
            CRASH_JOB job(paths, options.seed * 7919u + static_cast<unsigned int>(index));
            bool completion_kill = options.completion_kills && index % 2 == 0;
            job.run(kills, index % 4 == 0, completion_kill, &one);
            std::lock_guard<std::mutex> guard(lock);
            claimed -= std::max(0, kills - one.trials);
            if (one.trials == 0) claimed = options.trials;  // no progress: stop
            total.trials += one.trials;
            total.losses += one.losses;
            total.jobs += one.jobs;
            total.completed += one.completed;
            total.mid_checkpoint += one.mid_checkpoint;
            for (const auto& point : one.kills_by_point)
                total.kills_by_point[point.first] += point.second;
            total.notes.insert(total.notes.end(), one.notes.begin(), one.notes.end());
            fprintf(stderr, "[crash] job %d: %d trials, %d lost, %s\n", index, one.trials,
                    one.losses, one.completed ? "completed" : "NOT completed");
        }
    };
    run_parallel(static_cast<size_t>(options.jobs < 1 ? 1 : options.jobs), options.jobs,
                 [&](size_t) { worker(); });
    return total;
}

std::string format_crash(const CRASH_RESULT& r) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "crash run: %d trials (%d killed mid-checkpoint) in %d slots, %d losses, %d of %d "
             "slots completed\n",
             r.trials, r.mid_checkpoint, r.jobs, r.losses, r.completed, r.jobs);
    std::string out = buf;
    for (const auto& point : r.kills_by_point) {
        out += "  kills: " + point.first + ": " + std::to_string(point.second) + "\n";
    }
    for (const std::string& n : r.notes) out += "  loss: " + n + "\n";
    return out;
}
