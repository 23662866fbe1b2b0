/*
 * Builds a temporary slot and VirtualBox home for each test, runs programs on them and reads back
 * what they leave. The constructor makes the directories and the write methods fill them; start
 * and finish, or run for both, handle one child at a time, held in child_, and append its output
 * to run.out beside the slot. The readers then look into that file, the log, the replay file or
 * the output of VBoxManage run with the same home. Before the tests, a global check ends the
 * program when the chosen vmpilot does not match this tree's build.
 */
#include "tests/support/e2e_slot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/vbox_service.h"
#include "tests/support/wait_for.h"

std::string vmpilot_binary() {
    const char* other = getenv("VMPILOT_E2E_BINARY");
    if (other && *other) return other;
    return development_binary();
}
std::string development_binary() {
    return std::string(VMPILOT_BINARY_DIR) + "/bin/vmpilot";
}

std::string version_of(const std::string& program) {
    int status = -1;
    std::string out = test_support::shell_output("'" + program + "' --version", &status);
    return status == 0 ? out : "";
}

namespace {

// When the scenarios run against another build of vmpilot (the release
// executables), the test program ends at once with exit status 77, which
// CTest reports as skipped, with one line saying why, unless that build
// exists and is of the same version and revision as this tree's build: a
// stale file is never taken for the current code.
const int kSkipStatus = 77;

class OTHER_BINARY_CHECK : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* other = getenv("VMPILOT_E2E_BINARY");
        if (!other || !*other) return;
        if (access(other, X_OK) != 0) {
            skip(std::string("no executable ") + other + " (build it with scripts/release)");
        }
        std::string theirs = version_of(other);
        std::string ours = version_of(development_binary());
        // Two programs that both fail to answer would compare equal as empty strings, so an empty
        // answer is refused first.
        if (theirs.empty() || theirs != ours) {
            skip(std::string(other) + " says '" + strip_newline(theirs) + "' but this build is '" +
                 strip_newline(ours) + "': run scripts/release again");
        }
    }

  private:
    static std::string strip_newline(std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    [[noreturn]] static void skip(const std::string& reason) {
        printf("SKIPPED: %s\n", reason.c_str());
        fflush(stdout);
        exit(kSkipStatus);
    }
};

// Registered during static initialisation, ahead of main, so that SetUp runs before the first
// test; googletest owns the object.
const ::testing::Environment* const kOtherBinaryCheck =
    ::testing::AddGlobalTestEnvironment(new OTHER_BINARY_CHECK);

}  // namespace

std::string client_binary() {
    return std::string(VMPILOT_BINARY_DIR) + "/bin/kelpa_client";
}
std::string test_app_binary() {
    return std::string(VMPILOT_BINARY_DIR) + "/bin/kelpa_test_app";
}
std::string standin_bin_dir() {
    return std::string(VMPILOT_BINARY_DIR) + "/testbed/vbox/bin";
}

double log_time_of(const std::string& log, const std::string& text) {
    size_t pos = log.find(text);
    if (pos == std::string::npos) return -1;
    size_t start = log.rfind('\n', pos);
    start = start == std::string::npos ? 0 : start + 1;
    struct tm tm {};
    if (!strptime(log.c_str() + start, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
    // -1 lets mktime work out whether summer time holds; the zero set above would claim that it
    // does not.
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm));
}

std::vector<std::string> client_options(int timeout_seconds,
                                        const std::vector<std::string>& extra) {
    std::vector<std::string> all = {"--init", "checkpoint_period=3600", "--timeout",
                                    std::to_string(timeout_seconds)};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

std::string runnable_job(const std::string& extra) {
    return "<os_name>Linux26</os_name>\n"
           "<memory_size_mb>64</memory_size_mb>\n"
           "<enable_shared_directory/>\n"
           "<completion_trigger_file>finished</completion_trigger_file>\n" +
           extra;
}

double value_after(const std::string& text, const std::string& key) {
    size_t pos = text.find(key);
    if (pos == std::string::npos) return -1;
    // atof stops at the first character that is no part of a number, so "<a>12</a>" with the key
    // "<a>" gives 12; a key with no number after it gives 0, not -1.
    return atof(text.c_str() + pos + key.size());
}

double xml_number(const std::string& text, const std::string& tag) {
    return value_after(text, "<" + tag + ">");
}

E2E_SLOT::E2E_SLOT() : temp_(new test_support::TEMP_DIR("vmpilot_e2e_")) {
    if (!temp_->ok()) {
        perror("mkdtemp");
        abort();
    }
    root_ = temp_->dir();
    slot_ = root_ + "/slot";
    home_ = root_ + "/vbox_home";
    vbox_bin_ = standin_bin_dir();
    mkdir(slot_.c_str(), 0755);
    mkdir(home_.c_str(), 0755);
}

E2E_SLOT::~E2E_SLOT() {
    // A child still held gets a limit of 0 seconds: unless it has already ended, its group is
    // killed. This comes first so that it cannot start another VM behind the loop below.
    if (child_ > 0) finish(0);
    // Power off whatever the run may have left running, then remove it all.
    for (const std::string& vm : test_support::parse_vm_list(vboxmanage("list runningvms"))) {
        vboxmanage("controlvm \"" + test_support::vm_list_name(vm) + "\" poweroff");
    }
    if (teardown_) teardown_();
}

// Each name is kept once: a second call replaces the value in place. Our own environment does not
// change; the entries take effect in start and vboxmanage.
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
    test_support::write_file(path(rel), text);
}

std::string E2E_SLOT::read(const std::string& rel) const {
    return test_support::read_file(path(rel));
}

std::string E2E_SLOT::write_outside(const std::string& name, const std::string& text) const {
    std::string file = root_ + "/" + name;
    test_support::write_file(file, text);
    return file;
}

bool E2E_SLOT::exists(const std::string& rel) const {
    return test_support::file_exists(path(rel));
}

void E2E_SLOT::write_job(const std::string& elements) const {
    write("vbox_job.xml", "<vbox_job>\n" + elements + "\n</vbox_job>\n");
}

void E2E_SLOT::write_guest(const std::string& program, const std::string& image) const {
    write(image, "#!vmguest\n" + program + "\n");
}

void E2E_SLOT::write_standin_conf(const std::string& text) const {
    test_support::write_file(home_ + "/standin.conf", text);
}

RUN_RESULT E2E_SLOT::run_vmpilot(const std::vector<std::string>& args, int timeout_seconds) {
    return run(vmpilot_binary(), args, timeout_seconds);
}

RUN_RESULT E2E_SLOT::run_client(const std::vector<std::string>& args, int timeout_seconds) {
    return run(client_binary(), args, timeout_seconds);
}

RUN_RESULT E2E_SLOT::run(const std::string& program, const std::vector<std::string>& args,
                         int timeout_seconds, bool with_standin) {
    // When the fork fails, child_ stays -1 and finish answers with the defaults: not exited,
    // status -1, not timed out.
    start(program, args, with_standin);
    return finish(timeout_seconds);
}

// No other child may be held at this point: a new one overwrites child_, and the older could no
// longer be waited for or killed.
void E2E_SLOT::start(const std::string& program, const std::vector<std::string>& args,
                     bool with_standin) {
    test_support::CHILD_SPEC spec;
    spec.argv.push_back(program);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = slot_;
    std::string path =
        with_standin ? vbox_bin_ + ":" + (getenv("PATH") ? getenv("PATH") : "") : "/usr/bin:/bin";
    spec.env = {"PATH=" + path, "VBOX_USER_HOME=" + home_};
    // Of two entries with one name the later wins: set_env can thus override PATH and
    // VBOX_USER_HOME, and unset_env, coming last, beats set_env.
    for (const auto& entry : env_) spec.env.push_back(entry.first + "=" + entry.second);
    for (const std::string& name : unset_) spec.env.push_back(name);
    spec.output_path = root_ + "/run.out";
    spec.append_output = true;
    pid_t pid = test_support::start_child(spec);
    if (pid > 0) child_ = pid;
}

RUN_RESULT E2E_SLOT::finish(int timeout_seconds) {
    RUN_RESULT result;
    if (child_ < 0) return result;
    pid_t pid = child_;
    // Cleared before the wait, so that the destructor or a second finish does not wait for a pid
    // already reaped, which the system may have given to another process.
    child_ = -1;
    test_support::CHILD_END end = test_support::wait_child(pid, timeout_seconds);
    result.timed_out = end.timed_out;
    result.exited = end.exited;
    if (end.exited) result.status = end.status;
    return result;
}

bool E2E_SLOT::start_test_app(test_support::CAPTURED_CHILD& child,
                              const std::vector<std::string>& client_args,
                              const std::vector<std::string>& app_args) const {
    // The "--" parts the client's own arguments from the command it runs. Entries from set_env and
    // unset_env are not applied here, nor is the slot made the working directory.
    std::vector<std::string> argv = {client_binary(), "--slot", slot_, "--outbox", outbox()};
    argv.insert(argv.end(), client_args.begin(), client_args.end());
    argv.push_back("--");
    argv.push_back(test_app_binary());
    argv.insert(argv.end(), app_args.begin(), app_args.end());
    return child.start(argv);
}

test_support::CAPTURED_RUN E2E_SLOT::run_test_app(const std::vector<std::string>& client_args,
                                                  const std::vector<std::string>& app_args,
                                                  double timeout_seconds) const {
    test_support::CAPTURED_CHILD child;
    if (!start_test_app(child, client_args, app_args)) return test_support::CAPTURED_RUN();
    return child.finish(timeout_seconds);
}

bool E2E_SLOT::wait_for_file(const std::string& rel, int timeout_seconds) const {
    return test_support::wait_until(
        timeout_seconds, [&] { return exists(rel); }, 0.1);
}

bool E2E_SLOT::wait_for_log(const std::string& text, int timeout_seconds) const {
    // The whole log is read anew at every poll, and text written before the call counts too.
    return test_support::wait_until(
        timeout_seconds, [&] { return log().find(text) != std::string::npos; }, 0.1);
}

std::string E2E_SLOT::run_output() const {
    return test_support::read_file(root_ + "/run.out");
}

std::vector<std::string> E2E_SLOT::client_lines(const std::string& word) const {
    std::vector<std::string> lines;
    std::istringstream in(run_output());
    std::string line;
    while (std::getline(in, line)) {
        // The space after the word is part of the match: "end" takes "end 0" and yields "0", but
        // leaves "ended 0" and a bare "end".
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
        // A line counts once however often it holds the text.
        if (line.find(text) != std::string::npos) n++;
    }
    return n;
}

// The assignments stand before the command, so they hold for this one run; names given to
// unset_env play no part. args goes to the shell as it is, which is why callers put VM names in
// double quotes. The home, the values and the path stand in single quotes and must hold none
// themselves.
std::string E2E_SLOT::vboxmanage(const std::string& args, int* status) const {
    std::string cmd = "VBOX_USER_HOME='" + home_ + "'";
    for (const auto& entry : env_) cmd += " " + entry.first + "='" + entry.second + "'";
    cmd += " '" + vbox_bin_ + "/VBoxManage' " + args;
    return test_support::shell_output(cmd, status);
}

bool E2E_SLOT::any_vm_registered() const {
    // VBoxManage prints each machine's name in double quotes, so finding one such mark is enough.
    return vboxmanage("list vms").find('"') != std::string::npos;
}

std::string E2E_SLOT::vm_name() const {
    std::vector<std::string> vms = test_support::parse_vm_list(vboxmanage("list vms"));
    return vms.empty() ? "" : test_support::vm_list_name(vms.front());
}

std::string E2E_SLOT::vm_state() const {
    std::string name = vm_name();
    if (name.empty()) return "";
    std::string info = vboxmanage("showvminfo \"" + name + "\" --machinereadable");
    size_t pos = info.find("VMState=\"");
    if (pos == std::string::npos) return "";
    // 9 is the length of VMState=" with its quote: from VMState="running" the text up to the next
    // quote, running, is returned.
    pos += 9;
    return info.substr(pos, info.find('"', pos) - pos);
}
