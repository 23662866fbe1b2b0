#include "tests/support/vbox_service.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/wait_for.h"

namespace test_support {

std::string new_socket_id(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(getpid()) + "x" + std::to_string(++counter);
}

pid_t start_vbox_service_holder(const std::string& vboxmanage, const std::string& home,
                                const std::string& socket_id, const std::string& output_path) {
    CHILD_SPEC spec;
    spec.argv = {vboxmanage,  "metrics", "collect", "--period",     "1",
                 "--samples", "1",       "host",    "CPU/Load/User"};
    spec.env = {"VBOX_USER_HOME=" + home, "VBOX_IPC_SOCKETID=" + socket_id};
    spec.output_path = output_path;
    return start_child(spec);
}

bool vbox_service_answers(const std::string& output_path) {
    return wait_until(
        60, [&] { return read_file(output_path).find("CPU/Load/User") != std::string::npos; });
}

std::vector<pid_t> socket_processes(const std::string& socket_id) {
    std::vector<pid_t> pids;
    const std::string marker = "VBOX_IPC_SOCKETID=" + socket_id;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (struct dirent* entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0 || pid == getpid() || !process_running(pid)) continue;
        // Each variable ends with a zero byte; whole entries only.
        std::istringstream vars(read_file(std::string("/proc/") + entry->d_name + "/environ"));
        std::string var;
        bool ours = false;
        while (!ours && std::getline(vars, var, '\0')) ours = var == marker;
        if (ours) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

bool end_processes(const std::function<std::vector<pid_t>()>& list, double term_seconds,
                   double kill_seconds) {
    for (pid_t pid : list()) kill(pid, SIGTERM);
    wait_until(term_seconds, [&] { return list().empty(); });
    for (pid_t pid : list()) {
        fprintf(stderr, "VirtualBox process %d did not end on SIGTERM; killing it\n",
                static_cast<int>(pid));
        kill(pid, SIGKILL);
    }
    wait_until(kill_seconds, [&] { return list().empty(); });
    return list().empty();
}

std::vector<std::string> parse_vm_list(const std::string& output) {
    std::vector<std::string> vms;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t open = line.find('"');
        size_t brace = line.rfind('{');
        if (open != 0 || brace == std::string::npos) continue;
        vms.push_back(trim(line));
    }
    return vms;
}

std::string vm_list_name(const std::string& entry) {
    size_t close = entry.rfind("\" {");
    return close == std::string::npos || close == 0 ? "" : entry.substr(1, close - 1);
}

std::string labelled_value(const std::string& line, const std::string& label) {
    if (line.compare(0, label.size(), label) != 0) return "";
    return trim(line.substr(label.size()));
}

std::vector<std::string> parse_media_list(const std::string& output) {
    std::vector<std::string> media;
    std::istringstream lines(output);
    std::string line, state, location;
    auto flush = [&]() {
        if (!location.empty()) {
            media.push_back(state.empty() || state == "created" ? location
                                                                : location + " (" + state + ")");
        }
        state.clear();
        location.clear();
    };
    while (std::getline(lines, line)) {
        if (line.compare(0, 5, "UUID:") == 0) flush();
        std::string value = labelled_value(line, "State:");
        if (!value.empty()) state = value;
        value = labelled_value(line, "Location:");
        if (!value.empty()) location = value;
    }
    flush();
    return media;
}

}  // namespace test_support
