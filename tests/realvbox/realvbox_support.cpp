/*
 * Runs VBoxManage through the shims under one root folder, with a home and socket id per service,
 * and turns its lists and the trace file into values that tests can compare. A SERVICE reaches
 * VirtualBox through run(), and registry() and clear_registry() are built on it. hold() keeps a
 * client connected between such calls until stop() ends the client and then the service. A SLOT
 * puts the same shim, home and socket id into the environment of the programs it runs, so they and
 * the test see one registry.
 */
#include "tests/realvbox/realvbox_support.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vbox_service.h"
#include "tests/support/wait_for.h"

namespace realvbox {
namespace {

bool is_executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string root_dir() {
    // A variable that is set but empty counts as unset here and below, so the search goes on to
    // the next place.
    if (const char* dir = getenv("VMPILOT_REALVBOX_DIR")) {
        if (*dir) return dir;
    }
    if (const char* cache = getenv("XDG_CACHE_HOME")) {
        if (*cache) return std::string(cache) + "/vmpilot-realvbox";
    }
    // The set-up script's default: the cache folder of the user's home.
    std::string home;
    if (const char* env_home = getenv("HOME")) home = env_home;
    if (home.empty()) {
        if (const struct passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    return home + "/.cache/vmpilot-realvbox";
}

std::string shim_dir(ENTRY entry) {
    return root_dir() + (entry == ENTRY::DEBIAN_SCRIPT ? "/debian" : "/binary");
}

bool available(std::string& why) {
    std::string dir = root_dir();
    // READY only has to exist, while both shims must be executable; why is left untouched on
    // success.
    if (access((dir + "/READY").c_str(), F_OK) != 0 ||
        !is_executable(shim_dir(ENTRY::BINARY) + "/VBoxManage") ||
        !is_executable(shim_dir(ENTRY::DEBIAN_SCRIPT) + "/VBoxManage")) {
        why = "real VirtualBox not set up in " + dir +
              " (run testbed/realvbox/setup; VMPILOT_REALVBOX_DIR selects the place)";
        return false;
    }
    return true;
}

std::string installed_version() {
    return test_support::trim(test_support::read_file(root_dir() + "/VERSION"));
}

std::string REGISTRY::describe() const {
    std::string text;
    auto add = [&text](const char* kind, const std::vector<std::string>& items) {
        for (const std::string& item : items) text += std::string(kind) + ": " + item + "\n";
    };
    add("vm", vms);
    add("hdd", hdds);
    add("dvd", dvds);
    add("floppy", floppies);
    return text.empty() ? "(registry empty)" : text;
}

// A small state machine: a header opens a record, the fields are read only while in HEAD, and
// after "Output:" each line is kept as output until the next header. Lines before the first header
// are dropped, so records.back() is never called on an empty list.
std::vector<TRACE_RECORD> read_trace(const std::string& path) {
    // Each record: "YYYY-MM-DD HH:MM:SS (PID): ", "Command: ...",
    // "Exit Code: N", "Output:", the output, and one more line feed.
    static const std::regex header(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\): $)");
    std::vector<TRACE_RECORD> records;
    std::istringstream lines(test_support::read_file(path));
    std::string line;
    enum { NONE, HEAD, OUTPUT } where = NONE;
    while (std::getline(lines, line)) {
        // Tested first in every state, since an output has no end mark of its own; an output line
        // of exactly this form would begin a new record.
        if (std::regex_match(line, header)) {
            records.emplace_back();
            where = HEAD;
        } else if (where == HEAD && line.compare(0, 9, "Command: ") == 0) {
            records.back().command = line.substr(9);
        } else if (where == HEAD && line.compare(0, 11, "Exit Code: ") == 0) {
            records.back().result = atoi(line.c_str() + 11);
        } else if (where == HEAD && line == "Output:") {
            where = OUTPUT;
        } else if (where == OUTPUT) {
            records.back().output += line + "\n";
        }
    }
    for (TRACE_RECORD& record : records) {
        std::string& out = record.output;
        // Takes off the line feed added after the output: "a\n" is stored as "a\n\n", read as the
        // lines "a" and "", rebuilt as "a\n\n" and cut back to "a\n".
        if (out.size() >= 1 && out.back() == '\n') out.pop_back();
    }
    return records;
}

// A result of 0 is not enough to pass, because a warning in the output also counts. Expected
// pieces are matched anywhere in the command line, so a short piece can excuse more commands than
// intended, and an empty one excuses them all.
std::vector<TRACE_RECORD> refusals(const std::vector<TRACE_RECORD>& records,
                                   const std::vector<std::string>& expected) {
    static const char* const kRefusalTexts[] = {"VBoxManage: error:", "Syntax error",
                                                "Unknown option", "Warning:", "warning:"};
    std::vector<TRACE_RECORD> refused;
    for (const TRACE_RECORD& record : records) {
        bool bad = record.result != 0;
        for (const char* text : kRefusalTexts) {
            if (record.output.find(text) != std::string::npos) bad = true;
        }
        if (!bad) continue;
        bool allowed = false;
        for (const std::string& piece : expected) {
            if (record.command.find(piece) != std::string::npos) allowed = true;
        }
        if (!allowed) refused.push_back(record);
    }
    return refused;
}

std::string describe(const std::vector<TRACE_RECORD>& records) {
    std::string text;
    for (const TRACE_RECORD& record : records) {
        text += record.command + "\n  result " + std::to_string(record.result) + ": " +
                record.output.substr(0, 600) + "\n";
    }
    return text;
}

SERVICE::SERVICE(ENTRY entry, const std::string& home)
    : entry_(entry), home_(home), socket_id_(test_support::new_socket_id("vmprvb")) {}

SERVICE::~SERVICE() {
    stop();
}

// args goes to the shell as it stands, so callers quote their own paths. Input comes from
// /dev/null, so a command that asks a question gets end of file instead of waiting.
std::string SERVICE::run(const std::string& args, int* status) const {
    return test_support::shell_output("VBOX_USER_HOME='" + home_ + "' VBOX_IPC_SOCKETID='" +
                                          socket_id_ + "' '" + bin_dir() + "/VBoxManage' " + args +
                                          " </dev/null",
                                      status);
}

REGISTRY SERVICE::registry() const {
    REGISTRY registry;
    registry.vms = test_support::parse_vm_list(run("list vms"));
    registry.hdds = test_support::parse_media_list(run("list hdds"));
    registry.dvds = test_support::parse_media_list(run("list dvds"));
    registry.floppies = test_support::parse_media_list(run("list floppies"));
    return registry;
}

// A second call does nothing while a holder is recorded. Failures are reported to the test without
// ending it, and a client that started but got no answer stays recorded, so stop() still ends it.
void SERVICE::hold() {
    if (holder_ > 0) return;
    const std::string output = home_ + "/holder.txt";
    // Samples the host's load every second for as long as it runs; its
    // first sample shows that the service answers it.
    holder_ = test_support::start_vbox_service_holder(bin_dir() + "/VBoxManage", home_, socket_id_,
                                                      output);
    if (holder_ <= 0) {
        ADD_FAILURE() << "could not start the client that holds the VirtualBox service";
        return;
    }
    bool served = test_support::vbox_service_answers(output);
    if (!served) {
        ADD_FAILURE() << "the client holding the VirtualBox service got no answer in 60 s: "
                      << test_support::read_file(output);
    }
}

// VMs go first because VirtualBox refuses to close a medium that is still attached to one. Results
// are ignored: poweroff fails for a VM that is not running, and the clean-up must go on.
void SERVICE::clear_registry() const {
    for (const std::string& vm : test_support::parse_vm_list(run("list vms"))) {
        // Searches from the end because a VM's name may itself hold a brace. For "old {ab-12}",
        // open is 4 and the size 11, so 5 characters from position 5 give "ab-12".
        size_t open = vm.rfind('{');
        std::string uuid = vm.substr(open + 1, vm.size() - open - 2);
        run("controlvm " + uuid + " poweroff");
        run("unregistervm " + uuid + " --delete");
    }
    // The two arrays are paired by index: "list" takes the plural word and "closemedium" its own
    // word for the same kind.
    const char* kinds[] = {"hdds", "dvds", "floppies"};
    const char* close_kinds[] = {"disk", "dvd", "floppy"};
    for (int i = 0; i < 3; ++i) {
        std::istringstream lines(run(std::string("list ") + kinds[i]));
        std::string line;
        while (std::getline(lines, line)) {
            std::string uuid = test_support::labelled_value(line, "UUID:");
            if (!uuid.empty()) run(std::string("closemedium ") + close_kinds[i] + " " + uuid);
        }
    }
}

// Filters by the kernel's process name, so that stop() signals only VirtualBox's processes among
// those found for the socket id.
std::vector<pid_t> SERVICE::processes() const {
    std::vector<pid_t> pids;
    for (pid_t pid : test_support::socket_processes(socket_id_)) {
        std::string comm = test_support::read_file("/proc/" + std::to_string(pid) + "/comm");
        if (comm.compare(0, 4, "VBox") == 0) pids.push_back(pid);
    }
    return pids;
}

// The holding client ends first, so it is not still connected while the service shuts down.
// Resetting holder_ makes a repeated call harmless, as when the destructor follows a teardown, and
// lets hold() start a new client.
void SERVICE::stop() {
    if (holder_ > 0) {
        kill(holder_, SIGTERM);
        test_support::wait_child(holder_, 15);
        holder_ = -1;
    }
    // VBoxSVC saves its registry and ends within a second or two of SIGTERM.
    test_support::end_processes([this] { return processes(); }, 15, 5);
    test_support::remove_tree("/tmp/.vbox-" + socket_id_ + "-ipc");
}

// The base class is constructed before service_, so vbox_home() can be used in the initialiser.
// The environment is set here for programs started later.
SLOT::SLOT(ENTRY entry) : service_(std::make_shared<SERVICE>(entry, vbox_home())) {
    use_vboxmanage_dir(service_->bin_dir());
    set_env("VBOX_IPC_SOCKETID", service_->socket_id());
    service_->hold();
    std::shared_ptr<SERVICE> service = service_;
    // The callback holds its own reference to the service, not the slot's this pointer. The
    // registry is cleared before the stop because clearing runs VBoxManage against that service.
    at_teardown([service]() {
        service->clear_registry();
        service->stop();
    });
}

// Registers no teardown and starts no holder: the first slot's callback clears and stops the
// shared service for both. The home must be set here, as this slot would otherwise not use the
// other's registry.
SLOT::SLOT(SLOT& other) : service_(other.service_) {
    use_vboxmanage_dir(service_->bin_dir());
    use_vbox_home(service_->home());
    set_env("VBOX_IPC_SOCKETID", service_->socket_id());
}

// Names must match whole, and an input that is no longer in the slot is not reported.
std::vector<std::string> SLOT::leftovers(const std::vector<std::string>& inputs) const {
    std::vector<std::string> left;
    for (const std::string& name : test_support::dir_entries(dir())) {
        bool input = false;
        for (const std::string& kept : inputs) {
            if (name == kept) input = true;
        }
        if (!input) left.push_back(name);
    }
    return left;
}

}  // namespace realvbox
