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

extern char** environ;

namespace {

// Removes a directory tree; the sandbox only ever removes its own root.
void remove_tree(const std::string& dir) {
    if (dir.size() < 8 || getenv("VMPILOT_KEEP_FAULT_SLOTS")) return;
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", "--one-file-system", dir.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The environment of a child: ours, with PATH and VBOX_USER_HOME replaced.
std::vector<std::string> child_environment(const std::string& path, const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (!strncmp(*e, "PATH=", 5) || !strncmp(*e, "VBOX_USER_HOME=", 15)) continue;
        env.push_back(*e);
    }
    env.push_back("PATH=" + path);
    env.push_back("VBOX_USER_HOME=" + home);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Runs a program with output captured; everything prepared before fork so
// that the child only calls async-signal-safe functions.
std::string capture(const std::string& program, std::vector<std::string> args,
                    std::vector<std::string> env, const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    args.insert(args.begin(), program);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return out;
}

std::vector<std::string> quoted_names(const std::string& listing) {
    std::vector<std::string> names;
    for (const std::string& line : lines_of(listing)) {
        size_t open = line.find('"');
        size_t close = line.rfind('"');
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

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_for(double seconds) {
    if (seconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int count_of(const std::string& haystack, const std::string& needle) {
    if (needle.empty()) return 0;
    int n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        n++;
    }
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> report_lines(const std::string& report, const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(report)) {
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
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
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
    std::vector<std::string> args = {paths_.client, "--slot", slot_};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.push_back(paths_.vmpilot);
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> env = child_environment(path_, home_);
    std::vector<char*> envp = pointers(env);
    int out_fd = open(child.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(root_.c_str()) != 0) _exit(126);
        if (null_fd >= 0) dup2(null_fd, 0);
        if (out_fd >= 0) {
            dup2(out_fd, 1);
            dup2(out_fd, 2);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (out_fd >= 0) close(out_fd);
    if (null_fd >= 0) close(null_fd);
    if (pid > 0) {
        setpgid(pid, pid);
        children_.push_back(pid);
    }
    child.pid = pid;
    return child;
}

PROC_END SANDBOX::wait(const CHILD& child, double timeout_seconds) {
    PROC_END end;
    if (child.pid <= 0) return end;
    double deadline = monotonic_now() + timeout_seconds;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) break;
        if (done < 0 && errno != EINTR) return end;
        if (monotonic_now() > deadline) {
            end.timed_out = true;
            kill(-child.pid, SIGKILL);
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            break;
        }
        sleep_for(0.05);
    }
    for (size_t i = 0; i < children_.size(); ++i) {
        if (children_[i] == child.pid) {
            children_.erase(children_.begin() + static_cast<long>(i));
            break;
        }
    }
    if (end.timed_out) return end;
    if (WIFEXITED(status)) {
        end.exited = true;
        end.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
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
    std::istringstream in(args);
    std::string w;
    while (in >> w) words.push_back(w);
    std::vector<std::string> env = child_environment(paths_.standin_bin + ":/usr/bin:/bin", home_);
    return capture(paths_.standin_bin + "/VBoxManage", words, env, root_);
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
    pos += 9;
    return info.substr(pos, info.find('"', pos) - pos);
}

void SANDBOX::power_off_all() const {
    if (root_.empty()) return;
    struct stat info;
    if (stat(home_.c_str(), &info) != 0) return;
    for (const std::string& vm : running_vms()) vboxmanage("controlvm " + vm + " poweroff");
}
