/*
 * Plays the client's side for one task: fills a slot directory, creates the shared segment, starts
 * the program there and reports what happens as lines on standard output. run() prepares once,
 * then repeats runs for as long as the task asks for a temporary exit and restarts are left.
 * During a run converse() polls in a single thread: it fires due events, puts messages into the
 * channels, takes what the task placed and checks whether the task has ended. Events and uploads
 * do not write their messages directly but append them to queues, which flush_outgoing() empties
 * as the channels become free. The segment lasts for the whole session and is zeroed before each
 * run.
 */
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
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/filesys.h"
#include "lib/util.h"
#include "testbed/client/escape.h"
#include "testbed/client/init_fields.h"

// Of a type that a signal handler may write. converse() looks at it once per pass and run() before
// a restart, so a stop takes effect at the next poll.
volatile sig_atomic_t client_stop_requested = 0;

namespace {

constexpr const char* INIT_DATA_FILE = "init_data.xml";
constexpr const char* FINISH_CALLED_FILE = "kelpa_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE = "kelpa_temporary_exit";
constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
// The rest of a request's file name is the name of the file to upload; the answer carries the same
// name behind the other prefix.
constexpr const char* UPLOAD_REQUEST_PREFIX = "kelpa_ufr_";
constexpr const char* UPLOAD_STATUS_PREFIX = "kelpa_ufs_";
// Also the result when a later fork fails. A task may itself exit with 2; the ERROR line before
// DONE tells the two apart.
constexpr int SETUP_ERROR_STATUS = 2;

// The client's report on standard output. With --show-log the new lines of
// the task's log (stderr.txt) are relayed as "LOG ..." lines before each of
// the client's own lines and at every look at the channels, so that what the
// task logged before an event of the client's is printed before it.
class REPORT {
  public:
    void configure(bool time_stamps, const std::string& log_path) {
        time_stamps_ = time_stamps;
        log_path_ = log_path;
    }

    // Prints the task's log lines written since the last call; with to_end
    // also a last line without its line end (the task has ended).
    void relay_log(bool to_end) {
        // An empty path means that no log is relayed; configure() gets one unless show_log is set.
        if (log_path_.empty()) return;
        // Opened anew at each call, so a log that does not exist yet, or was replaced, is picked
        // up without further care. offset_ carries the position from call to call.
        std::ifstream in(log_path_, std::ios::binary);
        if (in) {
            in.seekg(0, std::ios::end);
            std::streamoff size = in.tellg();
            if (size < offset_) offset_ = 0;  // replaced or truncated: from the top
            in.seekg(offset_);
            char buf[65536];
            // A bounded share per call; the rest comes at the next one.
            for (int n = 0; n < 16 && in.read(buf, sizeof(buf)).gcount() > 0; ++n) {
                // A short read at the end of the file sets the fail bit, but its bytes still
                // count; the next read() then yields 0 and ends the loop. 150000 new bytes arrive
                // as 65536, 65536 and 18928.
                pending_.append(buf, static_cast<size_t>(in.gcount()));
                offset_ += in.gcount();
            }
        }
        // Prints the complete lines and keeps the rest for the next call: of "a\nb\nc" the lines a
        // and b are printed and "c" stays in pending_ until its line end arrives.
        size_t start = 0;
        for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            print_log_line(pending_.substr(start, end - start));
        }
        pending_.erase(0, start);
        // A line without an end is printed in pieces once it exceeds the limit, so that pending_
        // cannot grow without bound.
        if (to_end || pending_.size() > kMaxLogLine) {
            if (!pending_.empty()) print_log_line(pending_);
            pending_.clear();
        }
    }

    // The log goes first to keep the order of events. LOG lines get no time stamp, since the stamp
    // is written here and not in print_log_line(). The flush lets a reader of a pipe see the line
    // at once.
    void line(const char* text) {
        relay_log(false);
        if (time_stamps_) fputs(stamp().c_str(), stdout);
        fputs(text, stdout);
        putchar('\n');
        fflush(stdout);
    }

  private:
    static constexpr size_t kMaxLogLine = 65536;

    void print_log_line(const std::string& text) {
        std::string shown = text;
        if (!shown.empty() && shown.back() == '\r') shown.pop_back();
        printf("LOG %s\n", escape_line(shown).c_str());
        fflush(stdout);
    }

    // The local time as vmpilot's log lines begin: "2027-01-03 19:50:04 ".
    static std::string stamp() {
        time_t now = time(nullptr);
        struct tm local;
        char buf[32];
        // On failure the stamp is empty and the line is printed without one. The format gives 20
        // characters for a four-digit year, which fit the buffer with the NUL.
        if (!localtime_r(&now, &local) || !strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S ", &local))
            return "";
        return buf;
    }

    bool time_stamps_ = false;
    std::string log_path_;
    // Bytes of the log read so far, including those still waiting in pending_.
    std::streamoff offset_ = 0;
    std::string pending_;
};

// One object for the whole process: the CLIENT_SESSION constructor configures it and say() writes
// to it, so session and helpers share one order of output.
REPORT report;

// The attribute lets the compiler check the arguments against the format. Text from outside is
// passed as a "%s" argument, not as the format itself.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    // Longer text is cut at 8191 bytes; vsnprintf still terminates it.
    char buf[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    report.line(buf);
}

// A channel message as one line: the line ends that only lay out its XML
// (after a tag) are left out, every other control byte is escaped.
std::string message_line(const std::string& msg) {
    std::string text;
    for (size_t i = 0; i < msg.size(); ++i) {
        // "<a>\n<b/>\n" becomes "<a><b/>", while the line end in "x\ny" does not follow a tag and
        // is left for escape_line().
        if (msg[i] == '\n' && i > 0 && msg[i - 1] == '>') continue;
        text += msg[i];
    }
    return escape_line(text);
}

// Lines of a file's text, without their line ends.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::stringstream in(text);
    // getline() yields no extra line for a final line end, but does keep an empty line before it:
    // "0\nmsg\n\n" gives "0", "msg" and "". finish_called_line() needs that empty last line to
    // tell where the message ends.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool is_integer(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol() reports overflow only through errno, so it must be cleared first. Leading blanks
    // and a sign are accepted, anything after the digits is not: " -5" passes, "5 " fails.
    errno = 0;
    strtol(text.c_str(), &end, 10);
    return !errno && *end == 0;
}

// kelpa_finish_called: the status on the first line, then, when a message
// was given, the message (which may hold line ends of its own) and a last
// line "notice" or empty. Shown as "status=N [notice=0|1 message=TEXT]";
// the message's own trailing line ends are left out. A file of another
// layout is shown escaped, as "unreadable=TEXT".
std::string finish_called_line(const std::string& text) {
    std::vector<std::string> lines = text_lines(text);
    if (lines.empty() || !is_integer(lines[0])) return "unreadable=" + escape_line(text);
    std::string out = "status=" + lines[0];
    // With two lines there is no closing line to judge, so the second is shown as the message and
    // notice= is left out.
    if (lines.size() < 3)
        return lines.size() == 2 ? out + " message=" + escape_line(lines[1]) : out;
    // The lines between the first and the last are joined again: "0\nall\ndone\nnotice\n" gives
    // the message "all\ndone" and notice=1.
    std::string message;
    for (size_t i = 1; i + 1 < lines.size(); ++i) message += (i > 1 ? "\n" : "") + lines[i];
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return out + " notice=" + (lines.back() == "notice" ? "1" : "0") +
           " message=" + escape_line(message);
}

// kelpa_temporary_exit: the delay, then optionally the reason and a line
// "notice". Shown as "delay=N [notice=0|1 reason=TEXT]".
std::string temporary_exit_line(const std::string& text) {
    std::vector<std::string> lines = text_lines(text);
    if (lines.empty() || !is_integer(lines[0])) return "unreadable=" + escape_line(text);
    std::string out = "delay=" + lines[0];
    if (lines.size() < 2) return out;
    // The word counts as the marker only from the third line on: "60\nnotice\n" has the reason
    // "notice" and notice=0.
    bool notice = lines.size() >= 3 && lines.back() == "notice";
    std::string reason;
    size_t last = notice ? lines.size() - 1 : lines.size();
    for (size_t i = 1; i < last; ++i) reason += (i > 1 ? "\n" : "") + lines[i];
    return out + " notice=" + (notice ? "1" : "0") + " reason=" + escape_line(reason);
}

bool read_whole_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    // With an empty file nothing is inserted and the fail bit of text is set, yet str() still
    // gives an empty string, so the file counts as read. The report then shows it as
    // "unreadable=".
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
    // The last block is usually short: read() fails on it, but gcount() tells how much there is to
    // write.
    while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
        out.write(buf, in.gcount());
    }
    // Closed before the check, because buffered bytes may fail to reach the disk only now.
    out.close();
    return !out.fail();
}

bool move_file(const std::string& from, const std::string& to) {
    // rename() cannot cross file systems, and the outbox may be on another one than the slot. The
    // fallback removes the source only after a complete copy, so a failed move loses nothing.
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
    // Creates one level after another: "a//b/c" makes a/, a/b/ and a/b/c/. Levels that exist are
    // accepted, so a slot can be used again.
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
    // Marking a System V segment for removal frees it once the last process has detached; without
    // this it would outlive the client. For a mapped file just the mapping goes, and the file
    // stays in the slot.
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
        // IPC_EXCL refuses a key already in use, so the session does not share or wipe a segment
        // of somebody else's.
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    } else {
        // A key of our own: the pid in the middle bits, a counter below.
        int base = 0x4b000000 | ((static_cast<int>(getpid()) & 0xffff) << 8);
        // For pid 0x1234 the base is 0x4b123400 and the keys tried run from 0x4b123401 to
        // 0x4b1234ff. The key found is never 0, which in the init data means that there is no
        // segment.
        for (int n = 1; n < 256 && id < 0; ++n) {
            key = base | n;
            id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        }
    }
    if (id < 0) return -144;
    void* p = shmat(id, nullptr, 0);
    // shmat() reports failure as -1, not as null. The new segment is removed here because sysv_id_
    // is not set yet and the destructor would not know of it.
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
    // Unlinking first gives the new file an inode of its own, so a process that still maps the old
    // one does not see it change.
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
        // The short file stays in the slot for the task to find. Success with a null segment()
        // tells prepare_segment() that there are no channels to use.
        munmap(p, mmap_size_);
        mmap_size_ = 0;
        return 0;
    }
    seg_ = static_cast<SHMEM_SEGMENT*>(p);
    key_ = -1;
    reset();
    return 0;
}

// Zeroing clears the flag byte at the start of each channel, which leaves all of them empty. Does
// nothing without a segment.
void CLIENT_SEGMENT::reset() {
    if (seg_) memset(static_cast<void*>(seg_), 0, sizeof(SHMEM_SEGMENT));
}

// --- PROXY_PROCESS -----------------------------------------------------------

bool PROXY_PROCESS::start() {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // The child must not return from here, or it would go on as a second copy of the session.
        // pause() comes back after a handled signal, hence the loop.
        for (;;) pause();
    }
    return true;
}

void PROXY_PROCESS::vanish() {
    // Makes a second call harmless and keeps -1 away from kill(), where it would mean every
    // process the client may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);  // reaped, so that the pid no longer exists
    pid_ = -1;
}

// --- CLIENT_SESSION ----------------------------------------------------------

CLIENT_SESSION::CLIENT_SESSION(const CLIENT_OPTIONS& options) : options_(options) {
    // fire_due_events() looks only at the next event, so the list must be in order of time. The
    // stable sort keeps events of equal time in the order they were given.
    std::stable_sort(options_.events.begin(), options_.events.end(),
                     [](const CLIENT_EVENT& a, const CLIENT_EVENT& b) { return a.time < b.time; });
    heartbeat_on_ = options_.heartbeat;
    report.configure(options_.time_stamps,
                     options_.show_log ? slot_path("stderr.txt") : std::string());
}

CLIENT_SESSION::~CLIENT_SESSION() {
    // converse() sets the pid back to -1 once it has reaped the task, so this acts only on a task
    // still unreaped.
    if (task_pid_ > 0) {
        kill(task_pid_, SIGKILL);
        waitpid(task_pid_, nullptr, 0);
    }
}

std::string CLIENT_SESSION::slot_path(const std::string& name) const {
    return options_.slot + "/" + name;
}

double CLIENT_SESSION::since_start() const {
    // Time stays at 0 until the first task is started, and then runs on across restarts.
    return first_start_ < 0 ? 0 : dtime() - first_start_;
}

// Writes the whole file from aid_, both at setup and after a "set:" event, so aid_ must hold the
// complete data at each call.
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
        // A file left by an earlier session would defeat the option, so it is removed. The segment
        // is still created, with a free key for System V.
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
        // A file that cannot be opened is treated like one that cannot be parsed: the session goes
        // on without a segment, and the task gets the copy as it is.
        int retval = f ? parse_init_data_file(f, given) : -108;
        if (f) fclose(f);
        if (retval || given.shm_key == 0) {
            say("CLIENT slot=%s shm=none", escape_line(options_.slot).c_str());
            return true;  // the task will not find a client: no segment
        }
        // Key -1 in the given file selects the mapped file even when another kind was chosen; NONE
        // still wins, here and in prepare_segment().
        if (given.shm_key == -1 && options_.shm != SHM_KIND::NONE) options_.shm = SHM_KIND::MMAP;
        return prepare_segment(given.shm_key);
    }
    // Defaults come first and the given fields replace them. client_pid and shm_key are set
    // further down, so these two follow their own options whatever the fields say.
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
            // A separate process can be made to vanish while this one goes on talking to the task,
            // which the client's own pid would not allow.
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
    // Must follow prepare_segment(), since a free key is known only after the segment exists. With
    // no segment key() is still 0, which is what the file should then say.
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
        // False for an empty or short mapped file. The methods that use the channels test this
        // flag first, as segment() is null then.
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
    // Comes last because the init data and the mapped file are written into the slot.
    return prepare_init_data();
}

pid_t CLIENT_SESSION::start_task() {
    std::vector<char*> argv;
    // The pointers refer to the strings in options_, which live on unchanged until the child calls
    // execvp().
    for (std::string& arg : options_.program) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // Output still buffered at fork() would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: the slot is the task's working directory.
    if (chdir(options_.slot.c_str())) {
        fprintf(stdout, "ERROR cannot enter slot\n");
        _exit(127);
    }
    // The task must not read from the client's own standard input.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    // An ignored signal stays ignored across exec, so the task would otherwise inherit such a
    // setting from the client.
    signal(SIGPIPE, SIG_DFL);
    // Runs after chdir(), so a relative path with a slash is looked up from the slot; a bare name
    // is searched in PATH. On success it does not return.
    execvp(argv[0], argv.data());
    fprintf(stdout, "ERROR cannot run %s: %s\n", escape_line(argv[0]).c_str(), strerror(errno));
    // _exit() skips the destructors and exit handlers that belong to the parent, but does not
    // flush stdio either. Status 127 then shows up as the task's own exit status.
    fflush(stdout);
    _exit(127);
}

// Acts on one scripted event. Messages for the task are only queued here and get no EVENT line;
// flush_outgoing() prints SENT when one has gone out.
void CLIENT_SESSION::fire_event(const std::string& what, pid_t pid) {
    static const char* const CONTROL[] = {"suspend", "resume",          "quit",
                                          "abort",   "reread_app_info", "network_available"};
    for (const char* name : CONTROL) {
        if (what == name) {
            // The bare name becomes an empty tag: "quit" is queued as "<quit/>".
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
        // Split at the first '=', so the value may hold more of them: "set:a=b=c" gives a the
        // value "b=c".
        size_t eq = field.find('=');
        // Works only on generated init data, since aid_ does not describe a file that was
        // supplied. The tests run in order, so the file is rewritten only after the field was
        // accepted. No message is queued; the task is not told of the change here.
        if (!options_.init_data_file.empty() || options_.no_init_data || eq == std::string::npos ||
            !set_init_field(aid_, field.substr(0, eq), field.substr(eq + 1)) ||
            !write_generated_init_data()) {
            say("ERROR cannot apply %s", escape_line(what).c_str());
            return;
        }
        say("EVENT %s", escape_line(what).c_str());
    } else if (what == "suspend_network" || what == "resume_network") {
        // Kept as a state and repeated in the periodic heartbeats for as long as it is set.
        suspend_network_ = what == "suspend_network";
        say("EVENT %s", what.c_str());
    } else if (what == "heartbeat_stop" || what == "heartbeat_start") {
        // Affects the periodic heartbeats only; a scripted "heartbeat:" message is still sent.
        heartbeat_on_ = what == "heartbeat_start";
        say("EVENT %s", what.c_str());
    } else if (what == "hold_status" || what == "release_status") {
        // While held, a status message is left in its channel, so the task finds the channel full.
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
        // Events fired before the first start come with pid -1, which must not reach kill().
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
    // An unknown channel name, like a missing segment, makes fire_event() go on to its last branch
    // and report an unknown event.
    if (!channel) return false;
    // Written without looking at the flag, so a message still waiting in the channel is
    // overwritten.
    memset(channel->buf + 1, 'x', sizeof(channel->buf) - 1);
    // Set last and with release order, so that a reader that sees the flag also sees the bytes
    // behind it.
    __atomic_store_n(&channel->buf[0], 1, __ATOMIC_RELEASE);
    return true;
}

void CLIENT_SESSION::fire_due_events(pid_t pid) {
    double t = since_start();
    // Several events may have come due since the last pass; all of them fire now, in order.
    while (next_event_ < options_.events.size() && options_.events[next_event_].time <= t) {
        fire_event(options_.events[next_event_].what, pid);
        ++next_event_;
    }
    // One mark per file event, set up at the first call and kept across restarts: each fires once
    // in a session, not once per run.
    if (file_events_fired_.size() != options_.file_events.size()) {
        file_events_fired_.assign(options_.file_events.size(), false);
    }
    for (size_t i = 0; i < options_.file_events.size(); ++i) {
        // The path is used as given, relative to the client's working directory and not to the
        // slot.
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
    // last_heartbeat_ starts far in the past, so the first heartbeat is due at once.
    if (now - last_heartbeat_ < options_.heartbeat_period) return;
    // Built anew for each attempt. When the channel refuses it, last_heartbeat_ stays as it was
    // and the next pass tries again, with the network state of that moment.
    std::string msg = "<heartbeat/>";
    if (suspend_network_) msg += "<suspend_network/>";
    msg += options_.heartbeat_extra;
    // A heartbeat the task has not taken yet is simply replaced next time.
    if (channel_send(segment_.segment()->heartbeat, msg.c_str())) last_heartbeat_ = now;
}

void CLIENT_SESSION::flush_outgoing() {
    // Nobody can take these messages, so they are dropped rather than piled up.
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
    // At most one message per channel and call. A refused message stays at the front, so the order
    // within a channel is kept and a full channel does not hold up the others.
    for (auto& out : outs) {
        if (out.queue->empty() || !channel_send(*out.channel, out.queue->front().c_str())) {
            continue;
        }
        say("SENT channel=%s %s", out.name, message_line(out.queue->front()).c_str());
        // Only control messages are followed up with a TAKEN line.
        if (out.channel == &seg->process_control_request) awaiting_take_ = out.queue->front();
        out.queue->pop_front();
    }
}

// "TAKEN": the task has cleared the flag of the control message last sent,
// so the message has arrived (the task acts on it in its own time).
void CLIENT_SESSION::report_taken_control() {
    if (awaiting_take_.empty() || !have_segment_) return;
    if (channel_full(segment_.segment()->process_control_request)) return;
    say("TAKEN channel=control %s", message_line(awaiting_take_).c_str());
    // Emptied so that the message is reported once and not at every later pass.
    awaiting_take_.clear();
}

void CLIENT_SESSION::move_trickle_up() {
    std::string from = slot_path(TRICKLE_UP_FILE);
    if (!kelpa_file_exists(from.c_str())) {
        say("TRICKLE_UP_MISSING");
        return;
    }
    // The count rises before the move and runs on across restarts, so no name is used twice in a
    // session, even after a failed move. The first file is trickle_up_1.xml.
    std::string to = options_.outbox + "/trickle_up_" + std::to_string(++trickle_count_) + ".xml";
    if (!move_file(from, to)) {
        say("ERROR cannot move %s", escape_line(from).c_str());
        return;
    }
    say("TRICKLE_UP file=%s", escape_line(to).c_str());
}

void CLIENT_SESSION::serve_uploads() {
    // The names are gathered before any is served, because serving removes and adds files in the
    // very directory being scanned.
    std::vector<std::string> requests;
    DIR_SCANNER scanner(options_.slot);
    std::string entry;
    while (scanner.scan(entry)) {
        if (starts_with(entry, UPLOAD_REQUEST_PREFIX)) requests.push_back(entry);
    }
    // A directory has no fixed order; sorting makes the report repeatable.
    std::sort(requests.begin(), requests.end());
    for (const std::string& request : requests) {
        // "kelpa_ufr_out.txt" asks for out.txt: it is copied to the outbox, stays in the slot, and
        // is answered in "kelpa_ufs_out.txt".
        std::string name = request.substr(strlen(UPLOAD_REQUEST_PREFIX));
        // Stands when the file does not exist, and also when copying it fails.
        int status = options_.upload_missing_status;
        std::string source = slot_path(name);
        if (kelpa_file_exists(source.c_str())) {
            status = copy_file(source, options_.outbox + "/" + name)
                         ? options_.upload_status
                         : options_.upload_missing_status;
        }
        // Removed so that the next announcement does not serve it again.
        unlink(slot_path(request).c_str());
        std::ofstream ufs(slot_path(UPLOAD_STATUS_PREFIX + name), std::ios::trunc);
        ufs << "<status>" << status << "</status>\n";
        ufs.close();
        say("UPLOAD name=%s status=%d", escape_line(name).c_str(), status);
    }
    // One message covers all requests of this call. It is queued after the status files are
    // closed, so the task finds them complete when the message arrives.
    if (!requests.empty()) trickle_down_out_.push_back("<upload_file_status/>");
}

void CLIENT_SESSION::handle_trickle_up(const std::string& msg) {
    say("ANNOUNCE %s", message_line(msg).c_str());
    // The tags are tested one by one, since a message may carry both.
    if (msg.find("<have_new_trickle_up/>") != std::string::npos) move_trickle_up();
    if (msg.find("<have_new_upload_file/>") != std::string::npos) serve_uploads();
}

void CLIENT_SESSION::take_task_messages() {
    if (!have_segment_) return;
    SHMEM_SEGMENT* seg = segment_.segment();
    char msg[SHMEM_MSG_SIZE];
    // The hold is tested first, because channel_get() would take the message out of its channel.
    if (!hold_status_ && channel_get(seg->app_status, msg)) {
        say("STATUS %s", message_line(msg).c_str());
    }
    if (channel_get(seg->graphics_reply, msg)) say("GRAPHICS %s", message_line(msg).c_str());
    if (!hold_trickle_ && channel_get(seg->trickle_up, msg)) handle_trickle_up(msg);
}

void CLIENT_SESSION::converse(pid_t pid) {
    // The timeout counts from here for each run, unlike the event times, which count from the
    // first start.
    double run_start = dtime();
    for (;;) {
        if (client_stop_requested) {
            // May be repeated on later passes until the task is reaped; until then its pid cannot
            // be given to another process.
            kill(pid, SIGKILL);
            say("EVENT stop_requested");
        }
        fire_due_events(pid);
        send_heartbeat_if_due();
        report_taken_control();  // before a next message can take its place
        flush_outgoing();
        take_task_messages();
        report.relay_log(false);
        int wait_status = 0;
        // WNOHANG makes this return 0 while the task runs, so the loop keeps serving the channels.
        pid_t r = waitpid(pid, &wait_status, WNOHANG);
        if (r == pid) {
            task_pid_ = -1;
            if (WIFEXITED(wait_status)) {
                // A timeout noted earlier is kept, even if the task managed to exit by itself
                // before the signal reached it.
                last_end_ = last_end_ == RUN_END::TIMED_OUT ? last_end_ : RUN_END::EXITED;
                last_status_ = WEXITSTATUS(wait_status);
            } else {
                if (last_end_ != RUN_END::TIMED_OUT) last_end_ = RUN_END::SIGNALED;
                last_status_ = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : wait_status;
            }
            // The segment belongs to the client and outlives the task, so a control message taken
            // just before the end can still be reported.
            report_taken_control();
            take_task_messages();  // what the task placed right before it ended
            report.relay_log(true);
            return;
        }
        // The end is noted before the kill, so that the signal is reported as TIMEOUT and not as
        // SIGNAL. The last condition limits this to one kill; a later pass reaps the task. A
        // timeout of 0 means no limit.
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
    // Looked at first: a task that left both files counts as finished and is not restarted.
    if (read_whole_file(slot_path(FINISH_CALLED_FILE), text)) {
        say("FINISH_CALLED %s", finish_called_line(text).c_str());
        return -1;
    }
    if (read_whole_file(slot_path(TEMPORARY_EXIT_FILE), text)) {
        say("TEMPORARY_EXIT %s", temporary_exit_line(text).c_str());
        // atof() stops at the first character that is not part of the number and gives 0 for text
        // without one. A negative delay becomes 0, because -1 tells run() not to restart.
        double delay = atof(text.c_str());
        return delay < 0 ? 0 : delay;
    }
    say("NO_EXIT_FILE");
    return -1;
}

int CLIENT_SESSION::run_task_once(int run) {
    // What an earlier run left behind would otherwise be reported as the outcome of this one.
    unlink(slot_path(FINISH_CALLED_FILE).c_str());
    unlink(slot_path(TEMPORARY_EXIT_FILE).c_str());
    // Drops messages the previous task did not take or the client did not read. Done before the
    // start, when no task of the session uses the segment.
    segment_.reset();
    awaiting_take_.clear();
    // converse() keeps TIMED_OUT once it is set, so the value of the run before must not remain.
    last_end_ = RUN_END::EXITED;
    // Events at time 0 take effect before the task starts.
    if (first_start_ < 0) fire_due_events(-1);
    pid_t pid = start_task();
    if (pid < 0) {
        say("ERROR cannot fork: %s", strerror(errno));
        return -1;
    }
    // Lets the destructor end the task should converse() not get to reap it.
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
            // The way shells show a death by signal: signal 9 gives 137. A timeout gives that same
            // number.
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
        // Negative only when the task could not be started; the ends of a run give 0 or more.
        if (status < 0) {
            status = SETUP_ERROR_STATUS;
            break;
        }
        double delay = report_exit_files();
        // restarts counts the runs after the first: with 2, runs 1 and 2 may be followed by
        // another and run 3 is the last. The task's exit status plays no part in this.
        if (delay < 0 || run > options_.restarts || client_stop_requested) break;
        delay = std::min(delay, options_.max_restart_delay);
        say("RESTART delay=%g", delay);
        sleep_seconds(delay);
    }
    // The status is that of the last run; earlier ones appear only in their own lines.
    say("DONE status=%d", status);
    return status;
}
