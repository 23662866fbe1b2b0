/*
 * Builds a throwaway directory with a slot and a VirtualBox home, starts the client in it and asks
 * VBoxManage what is left. start_client records each child's pid and wait drops it again, so the
 * destructor kills just the children nobody waited for. The client and the direct queries both get
 * the home through VBOX_USER_HOME, so they see the same VMs and the same fault rules.
 */
#include "testbed/faults/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Removes a directory tree; the sandbox only ever removes its own root.
void remove_tree(const std::string& dir) {
    // The length check keeps rm -rf away from a path as short as /tmp, and from the empty root_
    // that a failed mkdtemp leaves. The variable keeps the tree whatever its value, even an empty
    // one.
    if (dir.size() < 8 || getenv("VMPILOT_KEEP_FAULT_SLOTS")) return;
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", "--one-file-system", dir.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit ends the child without running the exit handlers or
        // flushing the stdio buffers it inherited.
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::vector<std::string> quoted_names(const std::string& listing) {
    std::vector<std::string> names;
    for (const std::string& line : split_lines(listing)) {
        size_t open = line.find('"');
        size_t close = line.rfind('"');
        // No quote gives npos and a single quote gives close == open; both lines are skipped. A
        // line such as "vm1" {uuid} yields vm1.
        if (open == std::string::npos || close <= open) continue;
        names.push_back(line.substr(open + 1, close - open - 1));
    }
    return names;
}

}  // namespace

BUILD_PATHS build_paths(const std::string& build_dir) {
    BUILD_PATHS p;
    p.vmpilot = build_dir + "/bin/vmpilot";
    p.client = build_dir + "/bin/kelpa_client";
    p.standin_bin = build_dir + "/testbed/vbox/bin";
    return p;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> report_lines(const std::string& report, const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& line : split_lines(report)) {
        // The blank is part of the match, so EXIT does not take a line that starts with EXITED.
        if (line.compare(0, word.size() + 1, word + " ") == 0) {
            found.push_back(line.substr(word.size() + 1));
        }
    }
    return found;
}

double xml_number(const std::string& text, const std::string& tag, double fallback) {
    std::string open = "<" + tag + ">";
    size_t pos = text.find(open);
    if (pos == std::string::npos) return fallback;
    return atof(text.c_str() + pos + open.size());
}

SANDBOX::SANDBOX(const BUILD_PATHS& paths, const std::string& name) : paths_(paths) {
    std::string tmpl = "/tmp/vmpilot_faults_" + name + "_XXXXXX";
    // mkdtemp writes the final name into its argument, hence the writable, terminated copy. If it
    // fails, root_ stays empty and ok() returns false.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return;
    root_ = buf.data();
    slot_ = root_ + "/slot";
    home_ = root_ + "/vbox_home";
    mkdir(slot_.c_str(), 0755);
    mkdir(home_.c_str(), 0755);
    path_ = paths_.standin_bin + ":/usr/local/bin:/usr/bin:/bin";
}

SANDBOX::~SANDBOX() {
    for (pid_t pid : children_) {
        // The negative pid reaches the child's whole process group, and with it the vmpilot
        // started by the client if that stayed in the group.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
    // The rules go before the VMs are powered off, since a rule that makes VBoxManage fail or hang
    // could hit these commands too.
    clear_faults();
    power_off_all();
    if (!keep_) remove_tree(root_);
}

void SANDBOX::use_slot_dir(const std::string& dir) {
    slot_ = dir;
}

bool SANDBOX::write(const std::string& rel, const std::string& text) const {
    return write_file(slot_path(rel), text);
}

std::string SANDBOX::read(const std::string& rel) const {
    return read_file(slot_path(rel));
}

bool SANDBOX::exists(const std::string& rel) const {
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat info;
    return lstat(slot_path(rel).c_str(), &info) == 0;
}

void SANDBOX::remove(const std::string& rel) const {
    unlink(slot_path(rel).c_str());
}

bool SANDBOX::write_faults(const std::string& conf) const {
    // Written to a temporary name and renamed, so that a VBoxManage started
    // meanwhile reads either the old or the new rules.
    std::string tmp = home_ + "/standin.conf.new";
    if (!write_file(tmp, conf)) return false;
    return rename(tmp.c_str(), (home_ + "/standin.conf").c_str()) == 0;
}

void SANDBOX::clear_faults() const {
    unlink((home_ + "/standin.conf").c_str());
    unlink((home_ + "/standin.used").c_str());
}

CHILD SANDBOX::start_client(const std::vector<std::string>& options) {
    CHILD child;
    child.output_path = root_ + "/client_" + std::to_string(++runs_) + ".out";
    test_support::CHILD_SPEC spec;
    spec.argv = {paths_.client, "--slot", slot_};
    spec.argv.insert(spec.argv.end(), options.begin(), options.end());
    spec.argv.push_back("--");
    spec.argv.push_back(paths_.vmpilot);
    spec.dir = root_;
    spec.env = {"PATH=" + path_, "VBOX_USER_HOME=" + home_};
    spec.output_path = child.output_path;
    pid_t pid = test_support::start_child(spec);
    if (pid > 0) children_.push_back(pid);
    child.pid = pid;
    return child;
}

PROC_END SANDBOX::wait(const CHILD& child, double timeout_seconds) {
    if (child.pid <= 0) return PROC_END();
    PROC_END end = test_support::wait_child(child.pid, timeout_seconds);
    // A pid that has been waited for must leave the list: the system may reuse the number, and the
    // destructor would then kill an unrelated process.
    for (size_t i = 0; i < children_.size(); ++i) {
        if (children_[i] == child.pid) {
            children_.erase(children_.begin() + static_cast<long>(i));
            break;
        }
    }
    return end;
}

PROC_END SANDBOX::run_client(const std::vector<std::string>& options, double timeout_seconds,
                             CHILD* child_out) {
    CHILD child = start_client(options);
    if (child_out) *child_out = child;
    return wait(child, timeout_seconds);
}

std::string SANDBOX::vboxmanage(const std::string& args) const {
    std::vector<std::string> words;
    // Splits at white space without a shell: quotes stay ordinary characters, so no single
    // argument may contain a blank.
    std::istringstream in(args);
    std::string w;
    while (in >> w) words.push_back(w);
    test_support::CHILD_SPEC spec;
    spec.argv = {paths_.standin_bin + "/VBoxManage"};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    spec.dir = root_;
    // Uses a PATH of its own instead of path_, so that queries still work after set_path has
    // changed what the client sees.
    spec.env = {"PATH=" + paths_.standin_bin + ":/usr/bin:/bin", "VBOX_USER_HOME=" + home_};
    return test_support::run_captured(spec);
}

std::vector<std::string> SANDBOX::registered_vms() const {
    return quoted_names(vboxmanage("list vms"));
}

std::vector<std::string> SANDBOX::running_vms() const {
    return quoted_names(vboxmanage("list runningvms"));
}

std::string SANDBOX::vm_state(const std::string& vm) const {
    std::string info = vboxmanage("showvminfo " + vm + " --machinereadable");
    size_t pos = info.find("VMState=\"");
    if (pos == std::string::npos) return "";
    // 9 is the length of VMState=" with its quote; the value runs up to the next quote.
    pos += 9;
    return info.substr(pos, info.find('"', pos) - pos);
}

void SANDBOX::power_off_all() const {
    if (root_.empty()) return;
    struct stat info;
    if (stat(home_.c_str(), &info) != 0) return;
    for (const std::string& vm : running_vms()) vboxmanage("controlvm " + vm + " poweroff");
}
