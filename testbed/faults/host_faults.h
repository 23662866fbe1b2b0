// Host faults: the slot's disk full while the checkpoint and trace files
// are written, VBoxManage missing from PATH (from the start and in the
// middle of a job), an unwritable VirtualBox home, the client vanishing and
// heartbeats stopping. Each must end in a defined way with a clear log line.
#ifndef VMPILOT_TESTBED_FAULTS_HOST_FAULTS_H
#define VMPILOT_TESTBED_FAULTS_HOST_FAULTS_H

#include <string>
#include <vector>

struct HOST_RESULT {
    std::string name;
    std::string outcome;
    std::string expected;
    std::string resumed;
    bool pass = false;
    bool skipped = false;
    std::string why;  // mismatch, or the reason for a skip
    double seconds = 0;
};

struct HOST_OPTIONS {
    std::string build_dir;
    int jobs = 4;
    bool ci = false;
    std::string only;  // run one case: path, vanish, home-file, home-ro, disk-full, client,
                       // heartbeat, disk-full-startup
};

std::vector<HOST_RESULT> run_host_faults(const HOST_OPTIONS& options);
std::string format_host_table(const std::vector<HOST_RESULT>& results);

#endif
