// What the real-VirtualBox tiers share: a client that holds a test's
// VirtualBox service for the length of a test, the service's processes and
// their end, and readers of VBoxManage's lists.
#ifndef VMPILOT_TESTS_SUPPORT_VBOX_SERVICE_H
#define VMPILOT_TESTS_SUPPORT_VBOX_SERVICE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {

// A socket id (VBOX_IPC_SOCKETID) that no other service of this machine
// uses: the prefix, our process id and a counter.
std::string new_socket_id(const std::string& prefix);

// Starts `vboxmanage` sampling the host's load every second against the
// service of `home` and `socket_id`, its output in output_path. The process
// id, or <= 0 when it could not start.
pid_t start_vbox_service_holder(const std::string& vboxmanage, const std::string& home,
                                const std::string& socket_id, const std::string& output_path);

// True once the holder's first sample (in output_path) shows that the
// service answers; false after 60 s without one.
bool vbox_service_answers(const std::string& output_path);

// The running processes other than ours whose environment holds
// VBOX_IPC_SOCKETID=socket_id: the service's, its IPC daemon's, its VMs'
// (and anything else started with that variable).
std::vector<pid_t> socket_processes(const std::string& socket_id);

// Ends the processes that list() names: SIGTERM, and after term_seconds
// SIGKILL (with a line on stderr) for those still there. True when none is
// left kill_seconds later.
bool end_processes(const std::function<std::vector<pid_t>()>& list, double term_seconds,
                   double kill_seconds);

// Readers of `list vms` ("name {uuid}" a VM) and `list hdds|dvds|floppies`
// (the location a medium, with its state when that is not "created").
std::vector<std::string> parse_vm_list(const std::string& output);
std::vector<std::string> parse_media_list(const std::string& output);
// The VM's name in a `list vms` entry.
std::string vm_list_name(const std::string& entry);
// The text after label, trimmed, when line starts with label; else "".
std::string labelled_value(const std::string& line, const std::string& label);

}  // namespace test_support

#endif
