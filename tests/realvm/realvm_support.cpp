/*
 * Ties a test's slot to the VirtualBox installed under the tier directory. The slot's VirtualBox
 * processes are found through its socket id, which is also exported as VBOX_IPC_SOCKETID; a second
 * slot built from a first shares that id and the VirtualBox home, and with them the service. A
 * test writes the guest's job into a disk image, lets the VM run, and reads progress back from the
 * "Guest Log: " lines. Clean-up is checked by asking VirtualBox what it still lists, by looking
 * for live processes and by scanning the slot's directory.
 */
#include "tests/realvm/realvm_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/vbox_service.h"
#include "tests/support/wait_for.h"

namespace realvm {

std::string tier_dir() {
    return VMPILOT_REALVM_DIR;
}
std::string vbox_dir() {
    return tier_dir() + "/virtualbox";
}

// Sets why only when it returns false; the reason is the text of the SKIP file, or a hint to run
// the set-up when that file gives none.
bool available(std::string& why) {
    if (access((tier_dir() + "/READY").c_str(), F_OK) == 0 &&
        access((vbox_dir() + "/VBoxManage").c_str(), X_OK) == 0 &&
        access((tier_dir() + "/guest.bin").c_str(), R_OK) == 0) {
        return true;
    }
    std::string reason = test_support::trim(test_support::read_file(tier_dir() + "/SKIP"));
    why = "real-VM tier not available: " +
          (reason.empty() ? "set-up not run (ctest -L realvm runs realvm_setup first)" : reason);
    return false;
}

// The command name in field 2 may itself hold spaces and brackets, so counting starts after the
// last ')'. With "7 (a b) S 1", field 3 is "S" and field 4 is 1. Fields must be 3 or higher; a
// text field such as the state comes back as 0, and -1 means the process or the field is not
// there.
long long proc_stat_field(pid_t pid, int field) {
    std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos) return -1;
    // Field 3 (the state) is the first after the command's closing bracket.
    std::istringstream rest(stat.substr(close + 2));
    std::string value;
    for (int f = 3; f <= field; ++f) {
        if (!(rest >> value)) return -1;
    }
    return atoll(value.c_str());
}

// Fields 14 and 15 are user and system time in clock ticks: 250 and 50 ticks at 100 a second give
// 3.0. A process that is gone gives -1, not 0.
double process_cpu_seconds(pid_t pid) {
    long long user = proc_stat_field(pid, 14);
    long long system = proc_stat_field(pid, 15);
    if (user < 0 || system < 0) return -1;
    return static_cast<double>(user + system) / sysconf(_SC_CLK_TCK);
}

std::vector<std::string> guest_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    const std::string marker = "Guest Log: ";
    while (std::getline(in, line)) {
        size_t pos = line.find(marker);
        if (pos != std::string::npos) lines.push_back(line.substr(pos + marker.size()));
    }
    return lines;
}

std::vector<int> guest_steps(const std::string& log) {
    std::vector<int> steps;
    for (const std::string& line : guest_lines(log)) {
        // The number starts after the 5 characters of "step ", so "step 12" gives 12.
        if (line.compare(0, 5, "step ") == 0) steps.push_back(atoi(line.c_str() + 5));
    }
    return steps;
}

std::vector<long> guest_burn_rounds(const std::string& log) {
    std::vector<long> rounds;
    for (const std::string& line : guest_lines(log)) {
        size_t pos = line.find(" rounds ");
        if (line.compare(0, 5, "burn ") == 0 && pos != std::string::npos) {
            // " rounds " is 8 characters long, so "burn 2 rounds 4500" gives 4500.
            rounds.push_back(atol(line.c_str() + pos + 8));
        }
    }
    return rounds;
}

// Finds text at or after from, goes back to the start of its line and reads the time there as
// seconds: "00:01:02.5" gives 62.5. Returns -1 when the text is missing or its line does not begin
// with a time.
double vbox_log_time(const std::string& vbox_log, const std::string& text, size_t from) {
    size_t pos = vbox_log.find(text, from);
    if (pos == std::string::npos) return -1;
    size_t start = vbox_log.rfind('\n', pos);
    start = start == std::string::npos ? 0 : start + 1;
    int h = 0, m = 0;
    double s = 0;
    if (sscanf(vbox_log.c_str() + start, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
    return h * 3600 + m * 60 + s;
}

SLOT::SLOT() : socket_id_(test_support::new_socket_id("vmprvm")) {
    use_vboxmanage_dir(vbox_dir());
    set_env("VBOX_IPC_SOCKETID", socket_id_);
    at_teardown([this]() {
        if (!stop_service()) ADD_FAILURE() << "VirtualBox processes survived the test";
    });
}

// Registers no teardown of its own: ending the shared processes is left to the slot that brought
// the socket id.
SLOT::SLOT(SLOT& other) : socket_id_(other.socket_id_) {
    use_vboxmanage_dir(vbox_dir());
    use_vbox_home(other.vbox_home());
    set_env("VBOX_IPC_SOCKETID", socket_id_);
}

void SLOT::hold() {
    if (holder_ > 0) return;
    const std::string output = root() + "/holder.txt";
    holder_ = test_support::start_vbox_service_holder(vbox_dir() + "/VBoxManage", vbox_home(),
                                                      socket_id_, output);
    // Must stay ahead of the teardown below: with a holder of -1, kill would signal every process
    // the user may signal.
    ASSERT_GT(holder_, 0) << "could not start the client that holds the VirtualBox service";
    pid_t holder = holder_;
    at_teardown([this, holder]() {
        kill(holder, SIGTERM);
        test_support::wait_child(holder, 15);
        if (!stop_service()) ADD_FAILURE() << "VirtualBox processes survived the test";
    });
    // Checked after the teardown is registered and without leaving the test, so a holder that got
    // no answer is still ended.
    EXPECT_TRUE(test_support::vbox_service_answers(output))
        << "the client holding the VirtualBox service got no answer in 60 s";
}

// Builds the disk as guest.bin, which fills 3584 bytes or 7 sectors of 512, followed by the job in
// the eighth sector. A job has at most 510 bytes, so zero bytes always follow it there. The
// ASSERTs leave only this function; the calling test goes on.
void SLOT::write_guest_job(const std::string& job) const {
    std::string image = test_support::read_file(tier_dir() + "/guest.bin");
    ASSERT_EQ(image.size(), 3584u) << "guest.bin of the set-up";
    ASSERT_LT(job.size(), 511u) << "the job must fit its sector";
    image += job;
    // Pads the image with zeros to 1 MiB.
    image.resize(1 << 20, '\0');
    write("vm_image.raw", image);
    int status = -1;
    std::string out = vboxmanage(
        "convertfromraw '" + path("vm_image.raw") + "' '" + path("vm_image.vdi") + "' --format VDI",
        &status);
    // Done before the status is checked, so the raw image goes away after a failed conversion too.
    unlink(path("vm_image.raw").c_str());
    ASSERT_EQ(status, 0) << out;
    // Zeroed times put the image's access and modification time at the start of the Unix epoch
    // instead of the moment of conversion.
    struct utimbuf times {};
    utime(path("vm_image.vdi").c_str(), &times);
}

std::vector<VBOX_PROCESS> SLOT::processes() const {
    std::vector<VBOX_PROCESS> found;
    for (pid_t pid : test_support::socket_processes(socket_id_)) {
        // Only VirtualBox's own programs, not the test's other children.
        char exe[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
        // The process may have ended since it was listed; it is then passed over.
        if (n <= 0) continue;
        exe[n] = '\0';
        std::string path(exe);
        // The slash in the prefix keeps out a sibling directory whose name merely starts the same.
        if (path.compare(0, vbox_dir().size() + 1, vbox_dir() + "/") != 0) continue;
        found.push_back({pid, path.substr(path.rfind('/') + 1)});
    }
    return found;
}

std::vector<pid_t> SLOT::vm_processes() const {
    std::vector<pid_t> pids;
    for (const VBOX_PROCESS& p : processes()) {
        if (p.name == "VBoxHeadless") pids.push_back(p.pid);
    }
    return pids;
}

bool SLOT::stop_service() const {
    // Hands over a function, not a list, so each call looks at the processes alive at that moment.
    return test_support::end_processes(
        [this] {
            std::vector<pid_t> pids;
            for (const VBOX_PROCESS& p : processes()) pids.push_back(p.pid);
            return pids;
        },
        10, 10);
}

std::vector<std::string> SLOT::registered_vms() const {
    std::vector<std::string> names;
    for (const std::string& entry : test_support::parse_vm_list(vboxmanage("list vms"))) {
        names.push_back(test_support::vm_list_name(entry));
    }
    return names;
}

std::vector<std::string> SLOT::known_media() const {
    std::vector<std::string> media;
    for (const char* kind : {"hdds", "dvds", "floppies"}) {
        for (const std::string& m :
             test_support::parse_media_list(vboxmanage(std::string("list ") + kind))) {
            media.push_back(m);
        }
    }
    return media;
}

// Generation 0 is the current log and 1 reads VBox.log.1. Only generation 0 falls back to the
// VBox.log in the slot itself, when the VM has no name or its log is missing or empty.
std::string SLOT::vbox_log(int generation) const {
    std::string suffix = generation == 0 ? "" : "." + std::to_string(generation);
    std::string name = vm_name();
    if (!name.empty()) {
        std::string text = test_support::read_file(path(name + "/Logs/VBox.log" + suffix));
        if (!text.empty()) return text;
    }
    return generation == 0 ? read("VBox.log") : "";
}

bool SLOT::wait_for_guest(const std::string& text, int timeout_seconds) const {
    return wait_for_log("Guest Log: " + text, timeout_seconds);
}

bool SLOT::wait_for_state(const std::string& state, int timeout_seconds) const {
    // Every showvminfo holds a shared session on the VM for a moment, and a
    // modifyvm of vmpilot's that meets one fails with a session lock: ask
    // no more often than five times a second.
    return test_support::wait_until(
        timeout_seconds, [&] { return vm_state() == state; }, 0.2);
}

void SLOT::expect_nothing_left() const {
    std::vector<std::string> vms = registered_vms();
    EXPECT_TRUE(vms.empty()) << "still registered: " << (vms.empty() ? "" : vms.front());
    std::vector<std::string> media = known_media();
    EXPECT_TRUE(media.empty()) << "still known: " << (media.empty() ? "" : media.front());
    EXPECT_TRUE(vm_processes().empty()) << "a VM process survived vmpilot";
    // Without this check, a directory that cannot be read could pass for one with nothing left in
    // it.
    ASSERT_EQ(access(dir().c_str(), R_OK | X_OK), 0) << dir();
    for (const std::string& name : test_support::dir_entries(dir())) {
        // VirtualBox's machine folders are the slot's only folders named
        // like the VM; the runtime's own files share the prefix.
        struct stat info;
        bool is_dir = stat(path(name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        EXPECT_FALSE(is_dir && name.compare(0, 6, "kelpa_") == 0)
            << "VM folder left in the slot: " << name;
    }
}

// The extra elements go after the common ones, one string holding as many as the test needs.
std::string job(const std::string& extra) {
    return "<os_name>Linux26</os_name>\n"
           "<memory_size_mb>32</memory_size_mb>\n"
           "<enable_shared_directory/>\n"
           "<completion_trigger_file>finished</completion_trigger_file>\n" +
           extra;
}

// The rename stays within the shared folder and is atomic, so a reader finds the file whole or not
// at all.
void put_guest_file(const SLOT& slot, const std::string& name, const std::string& text) {
    slot.write("shared/." + name + ".tmp", text);
    ASSERT_EQ(
        rename(slot.path("shared/." + name + ".tmp").c_str(), slot.path("shared/" + name).c_str()),
        0);
}

}  // namespace realvm
