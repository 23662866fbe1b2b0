/*
 * Runs programs in a temporary directory tree and gives tests ways to inspect what they left
 * behind. The constructor makes the tree, the write calls fill it, and start() forks a program
 * there whose pid is held in child_ until finish() reaps or kills it. Output of started programs
 * gathers in run.out under the root, while the other checks read files in the slot or ask
 * VBoxManage. The destructor undoes this in order: child, running machines, teardown action,
 * files.
 */
#include "tests/e2e_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

void remove_tree(const std::string& dir) {
    // Setting this variable, to any value, leaves the tree on disk for inspection.
    if (dir.empty() || getenv("VMPILOT_KEEP_TEST_SLOTS")) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

double now_seconds() {
    struct timespec ts;
    // The monotonic clock keeps deadlines right when the wall clock is changed during a test.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

std::string vmpilot_binary() {
    return std::string(VMPILOT_BINARY_DIR) + "/bin/vmpilot";
}
std::string client_binary() {
    return std::string(VMPILOT_BINARY_DIR) + "/bin/kelpa_client";
}
std::string standin_bin_dir() {
    return std::string(VMPILOT_BINARY_DIR) + "/testbed/vbox/bin";
}

double log_time_of(const std::string& log, const std::string& text) {
    size_t pos = log.find(text);
    if (pos == std::string::npos) return -1;
    // Backs up from the match to the start of its line, where the time stamp stands; with no
    // earlier newline the line starts at 0.
    size_t start = log.rfind('\n', pos);
    start = start == std::string::npos ? 0 : start + 1;
    struct tm tm {};
    if (!strptime(log.c_str() + start, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
    // A negative value lets mktime() work out whether daylight saving applied, since the stamp
    // does not say.
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm));
}

double xml_number(const std::string& text, const std::string& tag) {
    std::string open = "<" + tag + ">";
    size_t pos = text.find(open);
    if (pos == std::string::npos) return -1;
    // atof() stops at the closing tag, so "<n>42.5</n>" gives 42.5; content that is not a number
    // gives 0, not -1.
    return atof(text.c_str() + pos + open.size());
}

int count_of(const std::string& haystack, const std::string& needle) {
    // An empty needle matches everywhere without moving pos forward, so the loop below would never
    // end.
    if (needle.empty()) return 0;
    int n = 0;
    // Resuming after the whole match keeps occurrences apart: "aa" in "aaaa" counts 2, not 3.
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        n++;
    }
    return n;
}

E2E_SLOT::E2E_SLOT() {
    // Must be a writable array, because mkdtemp() replaces the X characters in place with the name
    // it created.
    char tmpl[] = "/tmp/vmpilot_e2e_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        abort();
    }
    root_ = tmpl;
    slot_ = root_ + "/slot";
    home_ = root_ + "/vbox_home";
    vbox_bin_ = standin_bin_dir();
    mkdir(slot_.c_str(), 0755);
    mkdir(home_.c_str(), 0755);
}

E2E_SLOT::~E2E_SLOT() {
    // A child nobody collected gets no grace time: unless it has already ended, its process group
    // is killed.
    if (child_ > 0) finish(0);
    // Power off whatever the run may have left running, then remove it all.
    std::string out = vboxmanage("list runningvms");
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Takes the name between the first two quotes: for "vm1" at the start of a line, open is
        // 0, close is 4 and substr(1, 3) gives vm1. With no quote, open + 1 wraps to 0 and the
        // check below skips the line.
        size_t open = line.find('"');
        size_t close = line.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) continue;
        vboxmanage("controlvm \"" + line.substr(open + 1, close - open - 1) + "\" poweroff");
    }
    if (teardown_) teardown_();
    remove_tree(root_);
}

void E2E_SLOT::set_env(const std::string& name, const std::string& value) {
    for (auto& entry : env_) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    env_.emplace_back(name, value);
}

void E2E_SLOT::write(const std::string& rel, const std::string& text) const {
    std::ofstream out(path(rel), std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file reads as an empty string, so callers can poll a log before it exists; use
// exists() to tell the two apart.
std::string E2E_SLOT::read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool E2E_SLOT::exists(const std::string& rel) const {
    struct stat info;
    // lstat() does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path(rel).c_str(), &info) == 0;
}

void E2E_SLOT::write_job(const std::string& elements) const {
    write("vbox_job.xml", "<vbox_job>\n" + elements + "\n</vbox_job>\n");
}

void E2E_SLOT::write_guest(const std::string& program, const std::string& image) const {
    write(image, "#!vmguest\n" + program + "\n");
}

void E2E_SLOT::write_standin_conf(const std::string& text) const {
    std::ofstream out(home_ + "/standin.conf", std::ios::trunc);
    out << text;
}

RUN_RESULT E2E_SLOT::run_vmpilot(const std::vector<std::string>& args, int timeout_seconds) {
    return run(vmpilot_binary(), args, timeout_seconds);
}

RUN_RESULT E2E_SLOT::run_client(const std::vector<std::string>& args, int timeout_seconds) {
    return run(client_binary(), args, timeout_seconds);
}

RUN_RESULT E2E_SLOT::run(const std::string& program, const std::vector<std::string>& args,
                         int timeout_seconds, bool with_standin) {
    start(program, args, with_standin);
    return finish(timeout_seconds);
}

void E2E_SLOT::start(const std::string& program, const std::vector<std::string>& args,
                     bool with_standin) {
    pid_t pid = fork();
    // child_ stays negative when fork fails, and finish() then returns a default result with
    // neither exited nor timed_out set.
    if (pid < 0) return;
    if (pid == 0) {
        if (chdir(slot_.c_str()) != 0) _exit(126);
        // The child leads its own process group, so that finish() can kill its descendants along
        // with it.
        setpgid(0, 0);
        if (with_standin) {
            std::string path = vbox_bin_ + ":" + (getenv("PATH") ? getenv("PATH") : "");
            setenv("PATH", path.c_str(), 1);
        } else {
            setenv("PATH", "/usr/bin:/bin", 1);
        }
        setenv("VBOX_USER_HOME", home_.c_str(), 1);
        // Applied after PATH and VBOX_USER_HOME, so a set_env() entry with either name overrides
        // the value set above.
        for (const auto& entry : env_) setenv(entry.first.c_str(), entry.second.c_str(), 1);
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            close(null_fd);
        }
        std::string out_path = root_ + "/run.out";
        // Appending keeps the output of earlier runs in the same slot, so run_output() and
        // client_lines() cover all runs so far.
        int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out_fd >= 0) {
            dup2(out_fd, 1);
            dup2(out_fd, 2);
            close(out_fd);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv() fails; finish() then reports exit status 127, or 126 when the
        // chdir above failed.
        _exit(127);
    }
    child_ = pid;
}

RUN_RESULT E2E_SLOT::finish(int timeout_seconds) {
    RUN_RESULT result;
    if (child_ < 0) return result;
    pid_t pid = child_;
    // Cleared before waiting, so a second finish() or the destructor does not wait for or signal a
    // pid that was already reaped.
    child_ = -1;
    double deadline = now_seconds() + timeout_seconds;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (now_seconds() > deadline) {
            result.timed_out = true;
            // The negative pid signals the whole group. The second kill reaches the child itself
            // in case it has not yet called setpgid(), and the blocking waitpid() then reaps it.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return result;
        }
        usleep(50 * 1000);
    }
    // A child ended by a signal before the deadline leaves exited and timed_out both false and
    // status at -1.
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    }
    return result;
}

bool E2E_SLOT::wait_for_file(const std::string& rel, int timeout_seconds) const {
    double deadline = now_seconds() + timeout_seconds;
    while (now_seconds() < deadline) {
        if (exists(rel)) return true;
        usleep(100 * 1000);
    }
    // One last look catches a file that appeared during the final sleep.
    return exists(rel);
}

bool E2E_SLOT::wait_for_log(const std::string& text, int timeout_seconds) const {
    double deadline = now_seconds() + timeout_seconds;
    while (now_seconds() < deadline) {
        if (log().find(text) != std::string::npos) return true;
        usleep(100 * 1000);
    }
    return log().find(text) != std::string::npos;
}

std::string E2E_SLOT::run_output() const {
    std::ifstream in(root_ + "/run.out", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> E2E_SLOT::client_lines(const std::string& word) const {
    std::vector<std::string> lines;
    std::istringstream in(run_output());
    std::string line;
    while (std::getline(in, line)) {
        // The space is part of the match: for the word "exit", the line "exit 0" yields "0", while
        // "exited 0" and a bare "exit" are skipped.
        if (line.compare(0, word.size() + 1, word + " ") == 0) {
            lines.push_back(line.substr(word.size() + 1));
        }
    }
    return lines;
}

std::vector<std::string> E2E_SLOT::client_args(const std::vector<std::string>& options,
                                               const std::vector<std::string>& vmpilot_args) const {
    std::vector<std::string> args = {"--slot", slot_};
    args.insert(args.end(), options.begin(), options.end());
    // Separates the client's own options from the command line it is to start.
    args.push_back("--");
    args.push_back(vmpilot_binary());
    args.insert(args.end(), vmpilot_args.begin(), vmpilot_args.end());
    return args;
}

int E2E_SLOT::replay_count(const std::string& text) const {
    std::istringstream lines(read("vbox_replay.txt"));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        // Counts lines, so text found twice in one line adds 1, unlike count_of().
        if (line.find(text) != std::string::npos) n++;
    }
    return n;
}

std::string E2E_SLOT::vboxmanage(const std::string& args, int* status) const {
    // Builds a shell command with the variables as prefix assignments, env_ last so that its
    // entries win. Values sit in single quotes and must not contain one; args goes in as is, so
    // callers quote names with spaces.
    std::string cmd = "VBOX_USER_HOME='" + home_ + "'";
    for (const auto& entry : env_) cmd += " " + entry.first + "='" + entry.second + "'";
    cmd += " '" + vbox_bin_ + "/VBoxManage' " + args + " 2>&1";
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    // status is left untouched when the shell cannot be started.
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    int wait_status = pclose(pipe);
    // A command ended by a signal gives -1, which no real exit status can equal.
    if (status) *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return out;
}

bool E2E_SLOT::any_vm_registered() const {
    // Relies on the listing putting machine names in double quotes, as the destructor does; error
    // text with a quote would also count, since stderr is merged in.
    return vboxmanage("list vms").find('"') != std::string::npos;
}
