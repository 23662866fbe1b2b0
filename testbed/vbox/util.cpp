/*
 * Helpers for text, POSIX files, clocks and processes that keep no state of their own between
 * calls. A replaced file is written under a temporary name carrying the writer's pid and then
 * renamed, so a reader of the final path finds the old or the new content, not a half-written one;
 * append_file writes to its target directly. Directory creation and the clean-up of left-over
 * temporary files build on dirname_of and basename_of, which look at the text alone. The process
 * checks read /proc/<pid>/stat and can compare start times, because the kernel reuses pids.
 */
#include "testbed/vbox/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace standin {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // For a blank string b is npos, and substr would throw; the empty result has to be returned
    // first.
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A quote opens a quoted field only at the start of a word: a"b c" gives the two words a"b and c",
// while "b c" gives one. An empty pair of quotes gives an empty word.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        // Without this check, trailing blanks would add an empty word at the end.
        if (i >= line.size()) break;
        std::string word;
        if (line[i] == '"') {
            i++;
            while (i < line.size() && line[i] != '"') {
                // Inside quotes a backslash is dropped only before a quote; before anything else
                // it stays in the word.
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') i++;
                word += line[i++];
            }
            // Steps over the closing quote. When it is missing, the rest of the line has become
            // the word.
            if (i < line.size()) i++;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
        }
        out.push_back(word);
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

bool ends_with(const std::string& s, const std::string& x) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string to_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Decodes in one pass, so the output is not decoded again: an escaped backslash followed by n
// stays a backslash and an n. Unknown escapes and a lone backslash at the end are copied as they
// are.
std::string unescape_text(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            if (n == 'n' || n == 't' || n == 'r' || n == '\\') {
                out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : '\\';
                i++;
                continue;
            }
            // \xHH: any byte, NUL included (what a hostile guest may write).
            if (n == 'x' && i + 3 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 2])) &&
                isxdigit(static_cast<unsigned char>(s[i + 3]))) {
                // Both digits have been checked, so stoi cannot throw here. \x41 gives 'A', while
                // an incomplete \x4 is copied unchanged.
                out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Base 0 lets the prefix choose: 16, 0x10 and 020 all give 16. Trailing characters and overflow
// fail, and *out is then left alone, so a caller's default survives.
bool parse_int(const std::string& s, long long* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

bool parse_double(const std::string& s, double* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    // NaN is the one value that differs from itself, and strtod accepts the word "nan" without an
    // error.
    if (errno != 0 || *end != '\0' || v != v) return false;
    *out = v;
    return true;
}

std::string hex32(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// When the file cannot be opened, *out keeps its old content; when reading fails midway, it holds
// the part read so far.
bool read_file(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    // fread returns 0 at the end of the file and on an error alike, so the stream is asked which
    // it was before it is closed.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// One write may take fewer bytes than offered, so this goes on from where the last one ended. A
// failure can leave part of the data written.
static bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

static const char kTempInfix[] = ".tmp";  // path, infix, writer's pid

// The pid keeps two processes that write the same path apart: "a" written by pid 42 goes through
// "a.tmp42".
std::string atomic_temp_path(const std::string& path, pid_t pid) {
    return path + kTempInfix + std::to_string(pid);
}

// Does not ask whether the pid in a name is still running, so no write of `path` may be under way:
// its rename would no longer find the file.
void remove_atomic_leftovers(const std::string& path) {
    const std::string dir = dirname_of(path);
    const std::string stem = basename_of(path) + kTempInfix;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() <= stem.size() || n.compare(0, stem.size(), stem) != 0) continue;
        // The rest of the name must be digits: for "a", "a.tmp42" is removed and "a.tmp42x" stays.
        if (n.find_first_not_of("0123456789", stem.size()) != std::string::npos) continue;
        unlink((dir + "/" + n).c_str());
    }
    closedir(d);
}

bool write_file_atomic(const std::string& path, const std::string& data) {
    std::string tmp = atomic_temp_path(path, getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, data);
    // close can report a write error that write did not, so its result counts before the rename
    // replaces the old file.
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// O_APPEND places each write at the current end, so several processes can add to one log without
// overwriting each other.
bool append_file(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, data);
    if (close(fd) != 0) ok = false;
    return ok;
}

// stat follows symbolic links, so a link whose target is missing counts as absent.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    std::string parent = dirname_of(path);
    // Creates missing parents from the top down. "/" and "." are their own parents, which ends the
    // recursion.
    if (parent != path && !parent.empty() && !is_directory(parent) && !make_dirs(parent)) {
        return false;
    }
    // EEXIST is accepted because another process may create the directory between the check and
    // this call.
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool remove_tree(const std::string& path) {
    struct stat st;
    // lstat looks at a link itself, so a link to a directory is unlinked and its target is left
    // alone. A path that is already gone counts as removed.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path.c_str());
        if (d) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                // The result can be ignored: if an entry stays behind, the rmdir below fails and
                // reports it.
                remove_tree(path + "/" + n);
            }
            closedir(d);
        }
        return rmdir(path.c_str()) == 0;
    }
    return unlink(path.c_str()) == 0;
}

int64_t file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string dirname_of(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

std::string basename_of(const std::string& path) {
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// "/a/./b/../c" becomes "/a/c". Symbolic links are not resolved, and ".." at the root is dropped.
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (path.empty() || path[0] != '/') {
        char buf[4096];
        if (!getcwd(buf, sizeof buf)) return path;
        full = std::string(buf) + "/" + path;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

double now_wall() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double now_monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// 1.5 gives 1970-01-01T00:00:01.500000000Z. For present-day times a double resolves about a
// quarter of a microsecond, so the last digits carry no information.
std::string iso_time(double t) {
    time_t secs = static_cast<time_t>(t);
    long nanos = static_cast<long>((t - static_cast<double>(secs)) * 1e9);
    if (nanos < 0) nanos = 0;
    struct tm tmv;
    gmtime_r(&secs, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
    char out[96];
    snprintf(out, sizeof out, "%s.%09ldZ", buf, nanos);
    return out;
}

// 3661.5 gives 01:01:01.500000. Hours do not wrap at 24.
std::string elapsed_stamp(double seconds) {
    if (seconds < 0) seconds = 0;
    uint64_t micros = static_cast<uint64_t>(seconds * 1e6);
    unsigned h = static_cast<unsigned>(micros / 3600000000ULL);
    unsigned m = static_cast<unsigned>((micros / 60000000ULL) % 60);
    unsigned s = static_cast<unsigned>((micros / 1000000ULL) % 60);
    unsigned u = static_cast<unsigned>(micros % 1000000ULL);
    char buf[48];
    snprintf(buf, sizeof buf, "%02u:%02u:%02u.%06u", h, m, s, u);
    return buf;
}

void sleep_seconds(double s) {
    if (s <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static bool read_stat(pid_t pid, char* state, uint64_t* start) {
    std::string text;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
    // The command name stands in parentheses and may itself contain blanks and ')', so the fields
    // are counted from the last ')'.
    size_t p = text.rfind(')');
    if (p == std::string::npos || p + 2 >= text.size()) return false;
    *state = text[p + 2];
    // Fields after the command: state is field 3; start time is field 22.
    size_t pos = p + 2;
    int field = 3;
    while (field < 22 && pos < text.size()) {
        pos = text.find(' ', pos);
        if (pos == std::string::npos) return false;
        pos++;
        field++;
    }
    *start = strtoull(text.c_str() + pos, nullptr, 10);
    return true;
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    char state = 0;
    uint64_t start = 0;
    // Without a readable stat entry, the signal test alone decides.
    if (!read_stat(pid, &state, &start)) return kill(pid, 0) == 0;
    return state != 'Z' && state != 'X';
}

uint64_t process_start_ticks(pid_t pid) {
    char state = 0;
    uint64_t start = 0;
    if (!read_stat(pid, &state, &start)) return 0;
    return start;
}

bool same_process(pid_t pid, uint64_t start_ticks) {
    if (!process_alive(pid)) return false;
    uint64_t now = process_start_ticks(pid);
    // A start time of 0 means unknown; then the pid alone decides.
    return start_ticks == 0 || now == 0 || now == start_ticks;
}

std::string display_version(const std::string& v) {
    // The last 'r' must be followed by digits only, or the text is returned unchanged.
    // "7.0.14_r161095" also loses its underscore and gives "7.0.14 r161095".
    size_t r = v.find_last_of('r');
    if (r == std::string::npos || r + 1 >= v.size()) return v;
    for (size_t i = r + 1; i < v.size(); i++) {
        if (!isdigit(static_cast<unsigned char>(v[i]))) return v;
    }
    std::string ver = v.substr(0, r);
    if (!ver.empty() && ver.back() == '_') ver.pop_back();
    return ver + " r" + v.substr(r + 1);
}

std::string new_uuid() {
    unsigned char b[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
    if (fd >= 0) close(fd);
    if (!ok) {
        // Fallback when /dev/urandom gives no 16 bytes: time and pid seed a linear congruential
        // generator, whose top byte is taken because its low bits repeat soonest.
        uint64_t seed =
            static_cast<uint64_t>(now_wall() * 1e6) ^ (static_cast<uint64_t>(getpid()) << 32);
        for (unsigned char& c : b) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            c = static_cast<unsigned char>(seed >> 56);
        }
    }
    // Sets the version 4 and variant bits of a random UUID: 0xff becomes 0x4f here and 0xbf in
    // byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[40];
    snprintf(out, sizeof out,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return out;
}

std::string strip_braces(const std::string& s) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return s.substr(1, s.size() - 2);
    return s;
}

bool looks_like_uuid(const std::string& s) {
    std::string u = strip_braces(s);
    if (u.size() != 36) return false;
    for (size_t i = 0; i < u.size(); i++) {
        char c = u[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace standin
