#include "testbed/faults/scenario.h"

#include <sys/stat.h>
#include <utime.h>

const char* const kCompletionMessage = "campaign job done";

namespace {

// 32-bit guest type: the stand-in's host has no hardware acceleration
// flags, and a 64-bit type would need them.
const char* const kJob =
    "<vbox_job>\n"
    "    <os_name>Linux26</os_name>\n"
    "    <memory_size_mb>64</memory_size_mb>\n"
    "    <enable_network/>\n"
    "    <pf_guest_port>80</pf_guest_port>\n"
    "    <enable_shared_directory/>\n"
    "    <enable_floppyio/>\n"
    "    <enable_vm_savestate_usage/>\n"
    "    <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
    "    <completion_trigger_file>finished</completion_trigger_file>\n"
    "</vbox_job>\n";

// The options no other job uses: the guest boots from the contextualisation
// ISO, the cache disk is attached beside it, three forwards of the job (one
// a range of two ports, one open to remote hosts) join the web
// application's, and checkpoints take no snapshot.
const char* const kOptionsJob =
    "<vbox_job>\n"
    "    <os_name>Linux26</os_name>\n"
    "    <memory_size_mb>64</memory_size_mb>\n"
    "    <enable_network/>\n"
    "    <pf_guest_port>80</pf_guest_port>\n"
    "    <port_forward><host_port>40022</host_port><guest_port>22</guest_port>"
    "<nports>2</nports></port_forward>\n"
    "    <port_forward><host_port>48443</host_port><guest_port>8443</guest_port>"
    "<is_remote/></port_forward>\n"
    "    <enable_isocontextualization/>\n"
    "    <enable_cache_disk/>\n"
    "    <enable_remotedesktop/>\n"
    "    <enable_shared_directory/>\n"
    "    <enable_scratch_directory/>\n"
    "    <enable_floppyio/>\n"
    "    <disable_automatic_checkpoints/>\n"
    "    <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
    "    <completion_trigger_file>finished</completion_trigger_file>\n"
    "</vbox_job>\n";

// Bridged networking, and a quit that saves the VM's state without a
// snapshot: the next run starts from the saved state.
const char* const kBridgedJob =
    "<vbox_job>\n"
    "    <os_name>Linux26</os_name>\n"
    "    <memory_size_mb>64</memory_size_mb>\n"
    "    <enable_network/>\n"
    "    <network_bridged_mode/>\n"
    "    <enable_shared_directory/>\n"
    "    <enable_vm_savestate_usage/>\n"
    "    <disable_automatic_checkpoints/>\n"
    "    <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
    "    <completion_trigger_file>finished</completion_trigger_file>\n"
    "</vbox_job>\n";

const char* const kScenarioNames[] = {"full", "restart", "options", "bridged"};

std::string guest(double sleep_seconds, const std::string& extra = "") {
    return "#!vmguest\n"
           "log campaign guest booting\n"
           "burn 1\n" +
           extra + "sleep " + std::to_string(static_cast<int>(sleep_seconds)) +
           "\n"
           "log campaign guest done\n"
           "complete shared/finished 0 1 " +
           kCompletionMessage + "\n";
}

void date_at_epoch(const SANDBOX& box, const char* name) {
    struct utimbuf epoch {};
    utime(box.slot_path(name).c_str(), &epoch);
}

std::string project_dir(const SANDBOX& box) {
    return box.root() + "/project";
}

}  // namespace

const char* scenario_name(SCENARIO s) {
    return kScenarioNames[static_cast<int>(s)];
}

bool parse_scenario(const std::string& name, SCENARIO* s) {
    for (int i = 0; i < static_cast<int>(sizeof kScenarioNames / sizeof *kScenarioNames); ++i) {
        if (name == kScenarioNames[i]) {
            *s = static_cast<SCENARIO>(i);
            return true;
        }
    }
    return false;
}

bool two_runs(SCENARIO s) {
    return s == SCENARIO::RESTART || s == SCENARIO::BRIDGED;
}

void prepare_job(const SANDBOX& box, SCENARIO s, int guest_seconds) {
    if (guest_seconds <= 0) guest_seconds = s == SCENARIO::FULL_JOB ? 26 : 30;
    if (s == SCENARIO::OPTIONS) {
        box.write("vbox_job.xml", kOptionsJob);
        // The guest program is on the ISO; the cache disk holds no program.
        box.write("vm_isocontext.iso",
                  guest(guest_seconds, "write scratch/campaign.txt scratch folder reached\n"));
        box.write("vm_cache.vdi", "campaign cache disk\n");
        date_at_epoch(box, "vm_isocontext.iso");
        date_at_epoch(box, "vm_cache.vdi");
        mkdir(project_dir(box).c_str(), 0755);
        return;
    }
    box.write("vbox_job.xml", s == SCENARIO::BRIDGED ? kBridgedJob : kJob);
    box.write("vm_image.vdi", guest(guest_seconds));
    date_at_epoch(box, "vm_image.vdi");
}

std::vector<std::string> client_options(const SANDBOX& box, SCENARIO s, int run) {
    std::vector<std::string> o = {"--timeout", "400"};
    if (s == SCENARIO::OPTIONS) {
        // As the full job, plus the project directory that holds the scratch
        // folder and a download limit that the throttle group enforces.
        std::vector<std::string> more = {"--init", "checkpoint_period=2",
                                         "--init", "daily_xfer_limit_mb=100",
                                         "--init", "max_bytes_sec_down=204800",
                                         "--init", "project_dir=" + project_dir(box),
                                         "--at",   "4=suspend",
                                         "--at",   "6=resume",
                                         "--at",   "8=suspend_network",
                                         "--at",   "10=resume_network"};
        o.insert(o.end(), more.begin(), more.end());
        return o;
    }
    if (s == SCENARIO::BRIDGED) {
        o.insert(o.end(), {"--init", "checkpoint_period=3600"});
        if (run == 1) {
            o.insert(o.end(),
                     {"--at", "6=suspend_network", "--at", "8=resume_network", "--at", "16=quit"});
        }
        return o;
    }
    if (s == SCENARIO::FULL_JOB) {
        // Checkpoints every 2 s after the first at an elapsed time of about
        // 20 s; suspension and network suspension early in the run; a daily
        // transfer limit makes the loop read the traffic counters.
        std::vector<std::string> more = {
            "--init", "checkpoint_period=2", "--init", "daily_xfer_limit_mb=100",
            "--at",   "4=suspend",           "--at",   "6=resume",
            "--at",   "8=suspend_network",   "--at",   "10=resume_network"};
        o.insert(o.end(), more.begin(), more.end());
        return o;
    }
    // No regular checkpoint: the quit's snapshot is the one restored.
    o.insert(o.end(), {"--init", "checkpoint_period=3600"});
    // The quit comes after the CPU time has been read (every tenth pass).
    if (run == 1) o.insert(o.end(), {"--at", "16=quit"});
    return o;
}

std::vector<std::string> resume_options() {
    return {"--timeout", "400", "--init", "checkpoint_period=3600"};
}

std::vector<std::string> resume_options(const SANDBOX& box, SCENARIO s) {
    std::vector<std::string> o = resume_options();
    if (s == SCENARIO::OPTIONS) o.insert(o.end(), {"--init", "project_dir=" + project_dir(box)});
    return o;
}

double run_deadline(SCENARIO) {
    return 420;
}
