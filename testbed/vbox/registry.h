// <home>/VirtualBox.xml: registered machines and the media registry.
#ifndef TESTBED_VBOX_REGISTRY_H_
#define TESTBED_VBOX_REGISTRY_H_

#include <string>
#include <vector>

namespace standin {

struct MachineEntry {
    std::string uuid;
    std::string settings_file;
};

struct Medium {
    std::string uuid;
    std::string location;  // absolute path
    std::string type;      // disk, dvd, floppy
    // VirtualBox 7 finds a disk that an attach gave a new UUID
    // (storageattach --setuuid) by its location only.
    bool location_only = false;
};

struct Registry {
    std::vector<MachineEntry> machines;
    std::vector<Medium> media;
    double service_started = 0;  // time base of VBoxSVC.log

    Medium* find_medium_by_path(const std::string& abs_path);
    Medium* find_medium_by_uuid(const std::string& uuid);
    void remove_medium(const std::string& uuid);
    void remove_machine(const std::string& uuid);
};

bool load_registry(const std::string& path, Registry* r);  // missing file: empty
bool save_registry(const std::string& path, const Registry& r);

}  // namespace standin

#endif  // TESTBED_VBOX_REGISTRY_H_
