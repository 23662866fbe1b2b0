// The VirtualBox home of one invocation: its lock, configuration, registry,
// machine lookup and service log.
#ifndef TESTBED_VBOX_ENV_H_
#define TESTBED_VBOX_ENV_H_

#include <string>

#include "testbed/vbox/host_config.h"
#include "testbed/vbox/machine.h"
#include "testbed/vbox/registry.h"

namespace standin {

std::string find_home();  // $VBOX_USER_HOME, else $HOME/.VirtualBox
std::string default_machine_folder(const std::string& home);  // <home>/VirtualBox VMs

// Exclusive lock on the home's state, held from construction to destruction.
class HomeLock {
  public:
    explicit HomeLock(const std::string& home);
    ~HomeLock();
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct Env {
    std::string home;
    HostConfig config;
    Registry registry;

    std::string registry_path() const { return home + "/VirtualBox.xml"; }
    std::string config_path() const { return home + "/standin.conf"; }
    std::string used_path() const { return home + "/standin.used"; }
    std::string service_log_path() const { return home + "/VBoxSVC.log"; }

    bool open();  // creates the home, reads the configuration
    bool load_registry_locked();
    bool save_registry_locked();

    // Looks a machine up by name or UUID among the registered ones; on failure
    // prints VirtualBox's lookup error with `context` and `file` and returns 1.
    int find_machine(const std::string& key, Machine* m, const std::string& context,
                     const std::string& file);
    bool find_machine_quiet(const std::string& key, Machine* m);
    // A registered machine's settings. VirtualBox keeps a machine's settings
    // in memory while its service lives: a settings file that is gone (its
    // folder deleted behind VirtualBox's back) is answered from the copy
    // taken when the file was last read here. An unreadable or broken file
    // makes the machine inaccessible.
    bool load_registered(const MachineEntry& entry, Machine* m);
    std::string memory_path(const std::string& uuid) const {
        return home + "/standin-memory/" + uuid + ".vbox";
    }

    // A machine whose VM process vanished without recording an end is aborted.
    void refresh(Machine* m);

    void service_log(const std::string& line);
    void vm_log(const Machine& m, const std::string& line);  // time from the VM start
    // The statistics VirtualBox writes when a VM process ends (about 20 KB
    // here; 50 KB and more with VirtualBox 7.0), after the guest's last lines.
    void vm_log_closing_statistics(const Machine& m);
};

}  // namespace standin

#endif  // TESTBED_VBOX_ENV_H_
