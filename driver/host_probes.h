// The host check's probes, each adding its findings to the report: the
// host's own (VBoxManage on PATH, the kernel driver, hardware
// virtualisation, VirtualBox's home, free disk space) and VirtualBox's
// answers to queries (version, service, extension pack, leftovers). The
// order they run in and what each hands the next is driver/host_check.cpp's.
#ifndef VMPILOT_DRIVER_HOST_PROBES_H
#define VMPILOT_DRIVER_HOST_PROBES_H

#include <string>

#include "driver/host_check.h"
#include "driver/host_report.h"
#include "vm/vbox_runner.h"

namespace host_probe {

// Text helpers shared by the probes.
bool contains(const std::string& text, const char* needle);
bool starts_with(const std::string& text, const char* prefix);
std::string quote(const std::string& text);
// The first non-empty line, cut at 200 bytes.
std::string first_line(const std::string& text);
std::string base_name(const std::string& path);
std::string dir_name(const std::string& path);
// The value of a "Label: value" line, or empty.
std::string label_value(const std::string& output, const char* label);

// The host's own.

// VBoxManage is on PATH (path_list, null when PATH is not set).
bool check_vboxmanage(HOST_REPORT& report, const char* path_list);
// The driver from VBoxManage's warnings, the device and the module list;
// true when it is loaded.
bool check_kernel_driver(HOST_REPORT& report, const HOST_FILES& files,
                         const std::string& version_output);
void check_home(HOST_REPORT& report, const HOME_INPUTS& home);
// The processor's flags, the slot's last VM log and VirtualBox's own view
// (hostinfo, believed only with the driver loaded).
void check_hardware_virtualization(HOST_REPORT& report, const HOST_FILES& files,
                                   const std::string& working_dir, const std::string& hostinfo,
                                   bool driver_loaded);
void check_disk_space(HOST_REPORT& report, const std::string& working_dir);

// VirtualBox's answers, every one a query through the runner: one attempt
// each under the query deadline, traced nowhere, its failure reported here
// and not in a log.
class VBOX_PROBES {
  public:
    VBOX_PROBES(Env& env, HOST_REPORT& report) : runner_(env), report_(report) {}

    // False when VBoxManage did not answer; output is what it printed.
    bool check_version(std::string& output);
    void check_service();
    void check_extpack();
    void check_leftovers();

    // What "list hostinfo" printed (check_service).
    const std::string& hostinfo() const { return hostinfo_; }

  private:
    struct ANSWER {
        int result = 0;
        VBM_ATTEMPT attempt;
        std::string output;
    };
    ANSWER query(const std::string& arguments);
    static bool succeeded(const ANSWER& a);
    static std::string why_failed(const ANSWER& a);
    int leftover_vms(const std::string& list);
    int leftover_media(const std::string& list, const char* kind);

    VBOX_RUNNER runner_;
    HOST_REPORT& report_;
    bool service_answers_ = false;
    std::string hostinfo_;
};

}  // namespace host_probe

#endif
