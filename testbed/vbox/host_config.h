// Host conditions and injected faults, read from <home>/standin.conf.
#ifndef TESTBED_VBOX_HOST_CONFIG_H_
#define TESTBED_VBOX_HOST_CONFIG_H_

#include <string>
#include <vector>

namespace standin {

struct FaultRule {
    std::string key;       // the directive line, identifies the rule in standin.used
    long long count = -1;  // -1: unlimited
    std::string pattern;
    std::string action;  // code, comfail, rpc, nocode, output, empty, delay, after-code
    std::string arg;
};

struct VmCondition {
    std::string pattern;  // glob on the machine name
    std::string condition;
    std::string arg;
};

struct HostConfig {
    std::string version = "7.0.14r161095";
    bool kernel_modules_missing = false;
    // How VBoxManage is reached: "oracle" (Oracle's launcher script),
    // "debian" (Debian's and Ubuntu's script) or "binary" (the program
    // itself, which prints no warning); decides the driver warning.
    std::string packaging = "oracle";
    std::string extpack = "old";  // none, old, new, vnc
    // The processor's virtualisation is off (disabled in the firmware):
    // VirtualBox reports no HW virtualization and every power-up fails.
    bool hw_virt_off = false;
    std::string guest_additions;
    std::vector<std::string> bridged = {"eth0"};
    int host_cpus = 4;
    int host_memory_mb = 8192;
    std::string hostinfo_warning;
    std::vector<FaultRule> faults;
    std::vector<VmCondition> vm_conditions;
    std::vector<std::string> problems;  // lines that could not be read

    // The conditions of a machine name, in file order.
    std::vector<VmCondition> conditions_for(const std::string& vm_name) const;
    bool has_condition(const std::string& vm_name, const std::string& cond,
                       std::string* arg = nullptr) const;
};

bool load_host_config(const std::string& path, HostConfig* cfg);

// Finds the first rule matching `command_line` that has uses left, counts the
// use in `used_path` and returns it; false when none fires.
bool take_fault(const HostConfig& cfg, const std::string& command_line,
                const std::string& used_path, FaultRule* fired);

}  // namespace standin

#endif  // TESTBED_VBOX_HOST_CONFIG_H_
