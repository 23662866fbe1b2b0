// Construction of the VM model and the operations shared by every
// implementation: slot directory and floppy channel.
#include "vm/vbox_base.h"

#include <unistd.h>

#include <tuple>

#include "floppyio/floppyio.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "vm/vbox_state_watch.h"

namespace {

std::tuple<int32_t, int32_t, int32_t, int32_t> as_tuple(const VBOX_TIMESTAMP& t) {
    return std::make_tuple(t.hours, t.minutes, t.seconds, t.fraction);
}

}  // namespace

bool operator<(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    return as_tuple(a) < as_tuple(b);
}
// The other operators derive from < and ==, so the order of the fields is decided in as_tuple
// alone.
bool operator>(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    return b < a;
}
bool operator==(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    return as_tuple(a) == as_tuple(b);
}
bool operator!=(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    return !(a == b);
}

VBOX_BASE::VBOX_BASE(Env& env, const APP_INIT_DATA& aid) : runner_(env), aid_(&aid) {}

VBOX_BASE::~VBOX_BASE() = default;

VM_NAMES VBOX_BASE::names() const {
    VM_NAMES n;
    n.vm_name = vm_name_;
    n.vm_description = vm_description_;
    n.image_filename = image_filename_;
    n.floppy_image_filename = floppy_image_filename_;
    n.cache_disk_filename = cache_disk_filename_;
    n.iso_image_filename = iso_image_filename_;
    n.vm_cpu_count = vm_cpu_count_;
    n.memory_size_mb = memory_size_mb_;
    return n;
}

void VBOX_BASE::set_names(const VM_NAMES& names) {
    vm_name_ = names.vm_name;
    vm_description_ = names.vm_description;
    image_filename_ = names.image_filename;
    if (!names.floppy_image_filename.empty()) floppy_image_filename_ = names.floppy_image_filename;
    if (!names.cache_disk_filename.empty()) cache_disk_filename_ = names.cache_disk_filename;
    if (!names.iso_image_filename.empty()) iso_image_filename_ = names.iso_image_filename;
    vm_cpu_count_ = names.vm_cpu_count;
    memory_size_mb_ = names.memory_size_mb;
}

bool VBOX_BASE::has_machine_config_file() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string path = slot_dir + "/" + vm_name_ + "/" + vm_name_ + ".vbox";
    return kelpa_file_exists(path.c_str());
}

bool VBOX_BASE::get_slot_directory(std::string& dir) {
    char buffer[256];
    // getcwd fails when the path and its terminator need more than 256 bytes; dir is then empty
    // and the result false.
    if (!getcwd(buffer, sizeof(buffer))) buffer[0] = '\0';
    dir = buffer;
    return !dir.empty();
}

int VBOX_BASE::read_floppy(std::string& data) {
    if (!job().enable_floppyio || !floppy_) return 1;
    data = floppy_->receive();
    return 0;
}

int VBOX_BASE::write_floppy(const std::string& data) {
    if (!job().enable_floppyio || !floppy_) return 1;
    std::string copy = data;
    floppy_->send(copy);
    return 0;
}

// The tear-down after a failed start-up: the VM and its media are removed.
// VirtualBox has removed the machine and deleted its media when the
// commands return; what may still be going is the VM process itself, which
// holds the VM's files until it has ended. The wait ends as soon as it has,
// and after at most kCleanupWaitSeconds (the fixed wait this replaces).
void VBOX_BASE::cleanup() {
    poweroff();
    deregister_vm(true);
    const double kCleanupWaitSeconds = 5.0;
    const double kCleanupPollSeconds = 0.1;
    double deadline = env().now() + kCleanupWaitSeconds;
    // A zombie has ended (its start time reads as 0).
    while (vm_pid_ > 0 && vbox_watch::process_start_time(vm_pid_) != 0 && env().now() < deadline) {
        env().sleep(kCleanupPollSeconds);
    }
}
