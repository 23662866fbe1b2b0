#include "testbed/faults/scenario.h"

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

std::string guest(double sleep_seconds) {
    return "#!vmguest\n"
           "log campaign guest booting\n"
           "burn 1\n"
           "sleep " +
           std::to_string(static_cast<int>(sleep_seconds)) +
           "\n"
           "log campaign guest done\n"
           "complete shared/finished 0 1 " +
           kCompletionMessage + "\n";
}

}  // namespace

const char* scenario_name(SCENARIO s) {
    return s == SCENARIO::FULL_JOB ? "full" : "restart";
}

void prepare_job(const SANDBOX& box, SCENARIO s, int guest_seconds) {
    box.write("vbox_job.xml", kJob);
    if (guest_seconds <= 0) guest_seconds = s == SCENARIO::FULL_JOB ? 26 : 30;
    box.write("vm_image.vdi", guest(guest_seconds));
    struct utimbuf epoch {};
    utime(box.slot_path("vm_image.vdi").c_str(), &epoch);
}

std::vector<std::string> client_options(SCENARIO s, int run) {
    std::vector<std::string> o = {"--timeout", "400"};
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

double run_deadline(SCENARIO) {
    return 420;
}
