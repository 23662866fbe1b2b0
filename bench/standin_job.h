// A temporary slot whose VirtualBox is the stand-in, with a VM of the model
// started in it: what the benchmarks that drive a supervised job share.
#ifndef VMPILOT_BENCH_STANDIN_JOB_H
#define VMPILOT_BENCH_STANDIN_JOB_H

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "driver/driver.h"
#include "driver/vm_names.h"
#include "tests/support/vm_startup.h"
#include "vm/vbox_base.h"

namespace bench {

inline double own_cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// The slot and its VirtualBox home under a temporary root, removed at the
// end unless VMPILOT_KEEP_BENCH_SLOT is set. The VM must be cleaned up
// before, so an owner declares this member before its VM.
class STANDIN_SLOT {
  public:
    STANDIN_SLOT() = default;
    STANDIN_SLOT(const STANDIN_SLOT&) = delete;
    STANDIN_SLOT& operator=(const STANDIN_SLOT&) = delete;
    ~STANDIN_SLOT() {
        if (root_.empty() || getenv("VMPILOT_KEEP_BENCH_SLOT")) return;
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cleanup failed\n");
    }

    // Makes the slot, puts the stand-in first on PATH, enters the slot with
    // standard error appended to its stderr.txt, and writes an idling job.
    bool prepare() {
        char tmpl[] = "/tmp/vmpilot_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        root_ = tmpl;
        slot_ = root_ + "/slot";
        std::string home = root_ + "/vbox_home";
        mkdir(slot_.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        std::string path = std::string(VMPILOT_BINARY_DIR) +
                           "/testbed/vbox/bin:" + (getenv("PATH") ? getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        if (chdir(slot_.c_str()) != 0) return false;
        if (!freopen("stderr.txt", "a", stderr)) return false;

        write_file("vbox_job.xml",
                   "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
                   "<enable_shared_directory/>\n<completion_trigger_file>finished"
                   "</completion_trigger_file>\n</vbox_job>\n");
        write_file("vm_image.vdi", "#!vmguest\nhalt\n");
        mkdir("shared", 0755);
        return true;
    }

    const std::string& slot() const { return slot_; }

  private:
    std::string root_, slot_;
};

// Builds and starts the driver's VM as start-up would and waits up to a
// minute for it to come online. Returns nullptr when it is online, else why
// not.
inline const char* start_vm(DRIVER& d) {
    VBOX_BASE& vm = *d.vm;
    if (vm.initialize()) return "initialize failed";
    VBOX_JOB job;
    if (job.parse()) return "vbox_job.xml not read";
    vm.set_job(job);
    configure_vm_names_and_files(vm, d.aid, d.options, true);
    if (test_support::run_vm_steps(vm, *d.env, false))
        return "the VM did not start; see the slot's stderr.txt";
    for (int i = 0; i < 60 && !vm.is_online(); i++) {
        vm.poll(false);
        if (!vm.is_online()) sleep(1);
    }
    return vm.is_online() ? nullptr : "the stand-in VM did not come up";
}

}  // namespace bench

#endif
