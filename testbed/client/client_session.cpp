#include "testbed/client/client_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/filesys.h"
#include "lib/util.h"
#include "testbed/client/escape.h"
#include "testbed/client/init_fields.h"

volatile sig_atomic_t client_stop_requested = 0;

namespace {

constexpr const char* INIT_DATA_FILE = "init_data.xml";
constexpr const char* FINISH_CALLED_FILE = "kelpa_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE = "kelpa_temporary_exit";
constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
constexpr const char* UPLOAD_REQUEST_PREFIX = "kelpa_ufr_";
constexpr const char* UPLOAD_STATUS_PREFIX = "kelpa_ufs_";
constexpr int SETUP_ERROR_STATUS = 2;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

bool read_whole_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    char buf[65536];
    while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
        out.write(buf, in.gcount());
    }
    out.close();
    return !out.fail();
}

bool move_file(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    if (!copy_file(from, to)) return false;
    unlink(from.c_str());
    return true;
}

bool make_dirs(const std::string& path) {
    std::string partial;
    std::stringstream parts(path);
    std::string piece;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(parts, piece, '/')) {
        if (piece.empty()) continue;
        partial += piece + "/";
        if (mkdir(partial.c_str(), 0775) && errno != EEXIST) return false;
    }
    return true;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

void sleep_seconds(double s) {
    if (s > 0) kelpa_sleep(s);
}

}  // namespace

// --- CLIENT_SEGMENT ----------------------------------------------------------

CLIENT_SEGMENT::~CLIENT_SEGMENT() {
    if (!seg_) return;
    if (sysv_id_ >= 0) {
        shmdt(seg_);
        shmctl(sysv_id_, IPC_RMID, nullptr);
    } else if (mmap_size_) {
        munmap(seg_, mmap_size_);
    }
}

int CLIENT_SEGMENT::create_sysv(int key) {
    const size_t size = sizeof(SHMEM_SEGMENT);
    int id = -1;
    if (key) {
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    } else {
        // A key of our own: the pid in the middle bits, a counter below.
        int base = 0x4b000000 | ((static_cast<int>(getpid()) & 0xffff) << 8);
        for (int n = 1; n < 256 && id < 0; ++n) {
            key = base | n;
            id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        }
    }
    if (id < 0) return -144;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return -146;
    }
    seg_ = static_cast<SHMEM_SEGMENT*>(p);
    key_ = key;
    sysv_id_ = id;
    reset();
    return 0;
}

int CLIENT_SEGMENT::create_mmap(const std::string& path, long size) {
    unlink(path.c_str());
    if (size == 0) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return -144;
        close(fd);
        return 0;  // an empty segment file: nothing to map
    }
    void* p = nullptr;
    int retval = create_shmem_mmap(path.c_str(), static_cast<size_t>(size), &p);
    if (retval) return retval;
    mmap_size_ = static_cast<size_t>(size);
    // Only a file that holds all eight channels is used as a segment here.
    if (mmap_size_ < sizeof(SHMEM_SEGMENT)) {
        munmap(p, mmap_size_);
        mmap_size_ = 0;
        return 0;
    }
    seg_ = static_cast<SHMEM_SEGMENT*>(p);
    key_ = -1;
    reset();
    return 0;
}

void CLIENT_SEGMENT::reset() {
    if (seg_) memset(static_cast<void*>(seg_), 0, sizeof(SHMEM_SEGMENT));
}

// --- PROXY_PROCESS -----------------------------------------------------------

bool PROXY_PROCESS::start() {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        for (;;) pause();
    }
    return true;
}

void PROXY_PROCESS::vanish() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);  // reaped, so that the pid no longer exists
    pid_ = -1;
}

// --- CLIENT_SESSION ----------------------------------------------------------

CLIENT_SESSION::CLIENT_SESSION(const CLIENT_OPTIONS& options) : options_(options) {
    std::stable_sort(options_.events.begin(), options_.events.end(),
                     [](const CLIENT_EVENT& a, const CLIENT_EVENT& b) { return a.time < b.time; });
    heartbeat_on_ = options_.heartbeat;
}

CLIENT_SESSION::~CLIENT_SESSION() {
    if (task_pid_ > 0) {
        kill(task_pid_, SIGKILL);
        waitpid(task_pid_, nullptr, 0);
    }
}

std::string CLIENT_SESSION::slot_path(const std::string& name) const {
    return options_.slot + "/" + name;
}

double CLIENT_SESSION::since_start() const {
    return first_start_ < 0 ? 0 : dtime() - first_start_;
}

bool CLIENT_SESSION::write_generated_init_data() {
    std::string path = slot_path(INIT_DATA_FILE);
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        say("ERROR cannot write %s", escape_line(path).c_str());
        return false;
    }
    write_init_data_file(f, aid_);
    fclose(f);
    return true;
}

bool CLIENT_SESSION::prepare_init_data() {
    std::string path = slot_path(INIT_DATA_FILE);
    if (options_.no_init_data) {
        unlink(path.c_str());
        return prepare_segment(options_.shm == SHM_KIND::MMAP ? -1 : 0);
    }
    if (!options_.init_data_file.empty()) {
        if (!copy_file(options_.init_data_file, path)) {
            say("ERROR cannot copy %s", escape_line(options_.init_data_file).c_str());
            return false;
        }
        say("INIT_DATA file=%s", escape_line(path).c_str());
        // The segment follows the file: its key, or the mapped file for -1.
        FILE* f = fopen(path.c_str(), "r");
        APP_INIT_DATA given;
        int retval = f ? parse_init_data_file(f, given) : -108;
        if (f) fclose(f);
        if (retval || given.shm_key == 0) {
            say("CLIENT slot=%s shm=none", escape_line(options_.slot).c_str());
            return true;  // the task will not find a client: no segment
        }
        if (given.shm_key == -1 && options_.shm != SHM_KIND::NONE) options_.shm = SHM_KIND::MMAP;
        return prepare_segment(given.shm_key);
    }
    default_init_data(aid_);
    for (const auto& field : options_.init_fields) {
        if (!set_init_field(aid_, field.first, field.second)) {
            say("ERROR unknown init data field or bad value: %s=%s",
                escape_line(field.first).c_str(), escape_line(field.second).c_str());
            return false;
        }
    }
    switch (options_.client_pid_mode) {
        case CLIENT_PID_MODE::NONE:
            aid_.client_pid = 0;
            break;
        case CLIENT_PID_MODE::SELF:
            aid_.client_pid = static_cast<int>(getpid());
            break;
        case CLIENT_PID_MODE::PROXY:
            if (!proxy_.start()) {
                say("ERROR cannot start the placeholder client process");
                return false;
            }
            aid_.client_pid = static_cast<int>(proxy_.pid());
            break;
        case CLIENT_PID_MODE::NUMBER:
            aid_.client_pid = options_.client_pid_number;
            break;
    }
    if (!prepare_segment(options_.shm == SHM_KIND::MMAP ? -1 : options_.shm_key)) return false;
    aid_.shm_key = options_.shm == SHM_KIND::MMAP ? -1 : segment_.key();
    if (!write_generated_init_data()) return false;
    say("INIT_DATA file=%s", escape_line(path).c_str());
    return true;
}

bool CLIENT_SESSION::prepare_segment(int shm_key) {
    std::string slot = escape_line(options_.slot);
    if (options_.shm == SHM_KIND::NONE) {
        say("CLIENT slot=%s shm=none", slot.c_str());
        return true;
    }
    if (options_.shm == SHM_KIND::MMAP || shm_key == -1) {
        int retval = segment_.create_mmap(slot_path(MMAPPED_FILE_NAME), options_.mmap_size);
        if (retval) {
            say("ERROR cannot create %s (%d)", MMAPPED_FILE_NAME, retval);
            return false;
        }
        have_segment_ = segment_.segment() != nullptr;
        say("CLIENT slot=%s shm=mmap size=%ld", slot.c_str(), options_.mmap_size);
        return true;
    }
    int retval = segment_.create_sysv(shm_key);
    if (retval) {
        say("ERROR cannot create a System V segment (%d)", retval);
        return false;
    }
    have_segment_ = true;
    say("CLIENT slot=%s shm=sysv key=%d", slot.c_str(), segment_.key());
    return true;
}

bool CLIENT_SESSION::prepare() {
    if (!make_dirs(options_.slot)) {
        say("ERROR cannot create slot %s", escape_line(options_.slot).c_str());
        return false;
    }
    if (!make_dirs(options_.outbox)) {
        say("ERROR cannot create outbox %s", escape_line(options_.outbox).c_str());
        return false;
    }
    return prepare_init_data();
}

pid_t CLIENT_SESSION::start_task() {
    std::vector<char*> argv;
    for (std::string& arg : options_.program) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: the slot is the task's working directory.
    if (chdir(options_.slot.c_str())) {
        fprintf(stdout, "ERROR cannot enter slot\n");
        _exit(127);
    }
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    fprintf(stdout, "ERROR cannot run %s: %s\n", escape_line(argv[0]).c_str(), strerror(errno));
    fflush(stdout);
    _exit(127);
}

void CLIENT_SESSION::fire_event(const std::string& what, pid_t pid) {
    static const char* const CONTROL[] = {"suspend", "resume",          "quit",
                                          "abort",   "reread_app_info", "network_available"};
    for (const char* name : CONTROL) {
        if (what == name) {
            control_out_.push_back(std::string("<") + name + "/>");
            return;
        }
    }
    auto payload = [&](const char* prefix) {
        return unescape_script_text(what.substr(strlen(prefix)));
    };
    if (starts_with(what, "control:")) {
        control_out_.push_back(payload("control:"));
    } else if (starts_with(what, "heartbeat:")) {
        heartbeat_out_.push_back(payload("heartbeat:"));
    } else if (starts_with(what, "trickle_down:")) {
        trickle_down_out_.push_back(payload("trickle_down:"));
    } else if (starts_with(what, "set:")) {
        std::string field = what.substr(4);
        size_t eq = field.find('=');
        if (!options_.init_data_file.empty() || options_.no_init_data || eq == std::string::npos ||
            !set_init_field(aid_, field.substr(0, eq), field.substr(eq + 1)) ||
            !write_generated_init_data()) {
            say("ERROR cannot apply %s", escape_line(what).c_str());
            return;
        }
        say("EVENT %s", escape_line(what).c_str());
    } else if (what == "suspend_network" || what == "resume_network") {
        suspend_network_ = what == "suspend_network";
        say("EVENT %s", what.c_str());
    } else if (what == "heartbeat_stop" || what == "heartbeat_start") {
        heartbeat_on_ = what == "heartbeat_start";
        say("EVENT %s", what.c_str());
    } else if (what == "hold_status" || what == "release_status") {
        hold_status_ = what == "hold_status";
        say("EVENT %s", what.c_str());
    } else if (what == "hold_trickle" || what == "release_trickle") {
        hold_trickle_ = what == "hold_trickle";
        say("EVENT %s", what.c_str());
    } else if (fire_channel_event(what)) {
        say("EVENT %s", escape_line(what).c_str());
    } else if (what == "vanish") {
        proxy_.vanish();
        say("EVENT vanish");
    } else if (what == "kill") {
        if (pid > 0) kill(pid, SIGKILL);
        say("EVENT kill");
    } else {
        say("ERROR unknown event %s", escape_line(what).c_str());
    }
}

// "unterminated:CHANNEL": fills the message area of a client-to-task
// channel without a terminating NUL and raises its flag.
bool CLIENT_SESSION::fire_channel_event(const std::string& what) {
    if (!starts_with(what, "unterminated:") || !have_segment_) return false;
    std::string name = what.substr(strlen("unterminated:"));
    SHMEM_SEGMENT* seg = segment_.segment();
    SHMEM_CHANNEL* channel = name == "control"        ? &seg->process_control_request
                             : name == "heartbeat"    ? &seg->heartbeat
                             : name == "trickle_down" ? &seg->trickle_down
                                                      : nullptr;
    if (!channel) return false;
    memset(channel->buf + 1, 'x', sizeof(channel->buf) - 1);
    __atomic_store_n(&channel->buf[0], 1, __ATOMIC_RELEASE);
    return true;
}

void CLIENT_SESSION::fire_due_events(pid_t pid) {
    double t = since_start();
    while (next_event_ < options_.events.size() && options_.events[next_event_].time <= t) {
        fire_event(options_.events[next_event_].what, pid);
        ++next_event_;
    }
    if (file_events_fired_.size() != options_.file_events.size()) {
        file_events_fired_.assign(options_.file_events.size(), false);
    }
    for (size_t i = 0; i < options_.file_events.size(); ++i) {
        if (file_events_fired_[i] || access(options_.file_events[i].first.c_str(), F_OK) != 0) {
            continue;
        }
        file_events_fired_[i] = true;
        fire_event(options_.file_events[i].second, pid);
    }
}

void CLIENT_SESSION::send_heartbeat_if_due() {
    if (!have_segment_ || !heartbeat_on_) return;
    double now = dtime();
    if (now - last_heartbeat_ < options_.heartbeat_period) return;
    std::string msg = "<heartbeat/>";
    if (suspend_network_) msg += "<suspend_network/>";
    msg += options_.heartbeat_extra;
    // A heartbeat the task has not taken yet is simply replaced next time.
    if (channel_send(segment_.segment()->heartbeat, msg.c_str())) last_heartbeat_ = now;
}

void CLIENT_SESSION::flush_outgoing() {
    if (!have_segment_) {
        control_out_.clear();
        heartbeat_out_.clear();
        trickle_down_out_.clear();
        return;
    }
    SHMEM_SEGMENT* seg = segment_.segment();
    struct {
        std::deque<std::string>* queue;
        SHMEM_CHANNEL* channel;
        const char* name;
    } outs[] = {{&control_out_, &seg->process_control_request, "control"},
                {&heartbeat_out_, &seg->heartbeat, "heartbeat"},
                {&trickle_down_out_, &seg->trickle_down, "trickle_down"}};
    for (auto& out : outs) {
        if (out.queue->empty() || !channel_send(*out.channel, out.queue->front().c_str())) {
            continue;
        }
        say("SENT channel=%s %s", out.name, escape_line(out.queue->front()).c_str());
        out.queue->pop_front();
    }
}

void CLIENT_SESSION::move_trickle_up() {
    std::string from = slot_path(TRICKLE_UP_FILE);
    if (!kelpa_file_exists(from.c_str())) {
        say("TRICKLE_UP_MISSING");
        return;
    }
    std::string to = options_.outbox + "/trickle_up_" + std::to_string(++trickle_count_) + ".xml";
    if (!move_file(from, to)) {
        say("ERROR cannot move %s", escape_line(from).c_str());
        return;
    }
    say("TRICKLE_UP file=%s", escape_line(to).c_str());
}

void CLIENT_SESSION::serve_uploads() {
    std::vector<std::string> requests;
    DIR_SCANNER scanner(options_.slot);
    std::string entry;
    while (scanner.scan(entry)) {
        if (starts_with(entry, UPLOAD_REQUEST_PREFIX)) requests.push_back(entry);
    }
    std::sort(requests.begin(), requests.end());
    for (const std::string& request : requests) {
        std::string name = request.substr(strlen(UPLOAD_REQUEST_PREFIX));
        int status = options_.upload_missing_status;
        std::string source = slot_path(name);
        if (kelpa_file_exists(source.c_str())) {
            status = copy_file(source, options_.outbox + "/" + name)
                         ? options_.upload_status
                         : options_.upload_missing_status;
        }
        unlink(slot_path(request).c_str());
        std::ofstream ufs(slot_path(UPLOAD_STATUS_PREFIX + name), std::ios::trunc);
        ufs << "<status>" << status << "</status>\n";
        ufs.close();
        say("UPLOAD name=%s status=%d", escape_line(name).c_str(), status);
    }
    if (!requests.empty()) trickle_down_out_.push_back("<upload_file_status/>");
}

void CLIENT_SESSION::handle_trickle_up(const std::string& msg) {
    say("ANNOUNCE %s", escape_line(msg).c_str());
    if (msg.find("<have_new_trickle_up/>") != std::string::npos) move_trickle_up();
    if (msg.find("<have_new_upload_file/>") != std::string::npos) serve_uploads();
}

void CLIENT_SESSION::take_task_messages() {
    if (!have_segment_) return;
    SHMEM_SEGMENT* seg = segment_.segment();
    char msg[SHMEM_MSG_SIZE];
    if (!hold_status_ && channel_get(seg->app_status, msg)) {
        say("STATUS %s", escape_line(msg).c_str());
    }
    if (channel_get(seg->graphics_reply, msg)) say("GRAPHICS %s", escape_line(msg).c_str());
    if (!hold_trickle_ && channel_get(seg->trickle_up, msg)) handle_trickle_up(msg);
}

void CLIENT_SESSION::converse(pid_t pid) {
    double run_start = dtime();
    for (;;) {
        if (client_stop_requested) {
            kill(pid, SIGKILL);
            say("EVENT stop_requested");
        }
        fire_due_events(pid);
        send_heartbeat_if_due();
        flush_outgoing();
        take_task_messages();
        int wait_status = 0;
        pid_t r = waitpid(pid, &wait_status, WNOHANG);
        if (r == pid) {
            task_pid_ = -1;
            if (WIFEXITED(wait_status)) {
                last_end_ = last_end_ == RUN_END::TIMED_OUT ? last_end_ : RUN_END::EXITED;
                last_status_ = WEXITSTATUS(wait_status);
            } else {
                if (last_end_ != RUN_END::TIMED_OUT) last_end_ = RUN_END::SIGNALED;
                last_status_ = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : wait_status;
            }
            take_task_messages();  // what the task placed right before it ended
            return;
        }
        if (options_.timeout > 0 && dtime() - run_start > options_.timeout &&
            last_end_ != RUN_END::TIMED_OUT) {
            last_end_ = RUN_END::TIMED_OUT;
            kill(pid, SIGKILL);
        }
        sleep_seconds(options_.poll);
    }
}

double CLIENT_SESSION::report_exit_files() {
    std::string text;
    if (read_whole_file(slot_path(FINISH_CALLED_FILE), text)) {
        say("FINISH_CALLED %s", escape_line(text).c_str());
        return -1;
    }
    if (read_whole_file(slot_path(TEMPORARY_EXIT_FILE), text)) {
        say("TEMPORARY_EXIT %s", escape_line(text).c_str());
        double delay = atof(text.c_str());
        return delay < 0 ? 0 : delay;
    }
    say("NO_EXIT_FILE");
    return -1;
}

int CLIENT_SESSION::run_task_once(int run) {
    unlink(slot_path(FINISH_CALLED_FILE).c_str());
    unlink(slot_path(TEMPORARY_EXIT_FILE).c_str());
    segment_.reset();
    last_end_ = RUN_END::EXITED;
    // Events at time 0 take effect before the task starts.
    if (first_start_ < 0) fire_due_events(-1);
    pid_t pid = start_task();
    if (pid < 0) {
        say("ERROR cannot fork: %s", strerror(errno));
        return -1;
    }
    task_pid_ = pid;
    if (first_start_ < 0) first_start_ = dtime();
    say("START run=%d pid=%d", run, static_cast<int>(pid));
    converse(pid);
    switch (last_end_) {
        case RUN_END::EXITED:
            say("EXIT run=%d status=%d", run, last_status_);
            return last_status_;
        case RUN_END::SIGNALED:
            say("SIGNAL run=%d signal=%d", run, last_status_);
            return 128 + last_status_;
        case RUN_END::TIMED_OUT:
            say("TIMEOUT run=%d", run);
            return 128 + SIGKILL;
    }
    return -1;
}

int CLIENT_SESSION::run() {
    if (!prepare()) {
        say("DONE status=%d", SETUP_ERROR_STATUS);
        return SETUP_ERROR_STATUS;
    }
    int status = 0;
    for (int run = 1;; ++run) {
        status = run_task_once(run);
        if (status < 0) {
            status = SETUP_ERROR_STATUS;
            break;
        }
        double delay = report_exit_files();
        if (delay < 0 || run > options_.restarts || client_stop_requested) break;
        delay = std::min(delay, options_.max_restart_delay);
        say("RESTART delay=%g", delay);
        sleep_seconds(delay);
    }
    say("DONE status=%d", status);
    return status;
}
