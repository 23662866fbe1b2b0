#include "runtime/trickle.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/own_file.h"
#include "lib/parse.h"
#include "lib/str_util.h"
#include "runtime/filename.h"
#include "runtime/msg_prefix.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"

namespace {

constexpr int STATUS_LINE_SIZE = 256;
constexpr size_t MAX_LOGICAL_NAME = 255;

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// A logical name names a file in the slot directory itself.
bool valid_upload_name(const std::string& name) {
    if (name.empty() || name.size() > static_cast<size_t>(MAX_UPLOAD_NAME_LEN)) return false;
    if (name.find('/') != std::string::npos) return false;
    return name != "." && name != "..";
}

// The outcome on the first line of a status file, after "<status>".
bool parse_status_line(const char* line, int& status) {
    const char* p = strstr(line, "<status>");
    if (!p) return false;
    p += strlen("<status>");
    char* end = nullptr;
    errno = 0;
    long value = strtol(p, &end, 0);
    if (errno || end == p || value < INT_MIN || value > INT_MAX) return false;
    status = static_cast<int>(value);
    return true;
}

// A name from the slot directory, on one line: control bytes and the
// backslash shown as \xHH, cut after 255 bytes.
std::string shown_name(const std::string& name) {
    std::string shown;
    for (size_t i = 0; i < name.size() && i < 255; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            shown += hex;
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (name.size() > 255) shown += "...";
    return shown;
}

// Runs on the timer thread: the file is opened without waiting (a FIFO in
// its place would block the open until a writer came, and with it the
// client's quit and abort), and only a regular file is read.
void read_upload_status_file(RUNTIME_STATE& state, const std::string& dir,
                             const std::string& entry) {
    char buf[256];
    std::string path = dir + "/" + entry;
    FILE* f = fopen_regular(path.c_str(), false);
    if (!f) {
        if (errno == EINVAL || errno == ELOOP) {
            fprintf(stderr, "%s WARNING: Ignoring upload status file %s: not a regular file\n",
                    kelpa_msg_prefix(buf, sizeof(buf)), shown_name(entry).c_str());
        } else {
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                    kelpa_msg_prefix(buf, sizeof(buf)), shown_name(entry).c_str());
        }
        return;
    }
    char line[STATUS_LINE_SIZE];
    bool have_line = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    int status = 0;
    if (!have_line || !parse_status_line(line, status)) {
        fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                kelpa_msg_prefix(buf, sizeof(buf)), shown_name(entry).c_str());
        return;
    }
    std::string name = entry.substr(strlen(UPLOAD_FILE_STATUS_PREFIX), MAX_LOGICAL_NAME);
    MUTEX_LOCK lock(state.upload_mutex);
    state.upload_file_status.push_back(UPLOAD_FILE_STATUS{name, status});
}

}  // namespace

int send_trickle_up(RUNTIME_STATE& state, const char* variety, const char* body) {
    // The client takes trickle_up.xml away once it has read it. While the
    // file is still there, writing would replace a trickle that was never
    // sent: refuse, so that the caller sends this one later, and have the
    // waiting file announced (again), in case an earlier run of the task
    // left it behind unannounced. The client tolerates a repeated notice.
    // Standalone nobody takes the file, and nothing is sent anyway.
    if (!state.standalone && kelpa_file_exists(TRICKLE_UP_FILENAME)) {
        state.have_new_trickle_up = true;
        return ERR_RETRY;
    }
    FILE* f = fopen_own_file(TRICKLE_UP_FILENAME, "wb");
    if (!f) return ERR_FOPEN;
    // The variety is often a name chosen by the guest: escape it so that it
    // cannot add elements of its own to the message.
    const char* v = variety ? variety : "";
    std::string escaped(strlen(v) * 6 + 16, '\0');
    xml_escape(v, &escaped[0], static_cast<int>(escaped.size()));
    fprintf(f, "<variety>%s</variety>\n", escaped.c_str());
    size_t n = body ? strlen(body) : 0;
    bool complete = n == 0 || fwrite(body, 1, n, f) == n;
    if (fclose(f) != 0) complete = false;
    if (!complete) {
        // A half-written message would be taken by the client as a whole
        // one; the caller keeps its text and sends it again later.
        unlink(TRICKLE_UP_FILENAME);
        return ERR_WRITE;
    }
    state.have_new_trickle_up = true;
    return 0;
}

int upload_file(RUNTIME_STATE& state, const std::string& name) {
    if (!valid_upload_name(name)) return ERR_BAD_FILENAME;
    std::string path = std::string(UPLOAD_FILE_REQ_PREFIX) + name;
    FILE* f = fopen_own_file(path.c_str(), "w");
    if (!f) return ERR_FOPEN;
    state.have_new_upload_file = true;
    fclose(f);
    state.watch_trickle_down = true;
    return 0;
}

int upload_status(RUNTIME_STATE& state, const std::string& name) {
    MUTEX_LOCK lock(state.upload_mutex);
    for (const UPLOAD_FILE_STATUS& entry : state.upload_file_status) {
        if (entry.name == name) return entry.status;
    }
    return ERR_NOT_FOUND;
}

bool receive_trickle_down(RUNTIME_STATE& state, char* buf, int len) {
    state.watch_trickle_down = true;
    if (!state.have_trickle_down) return false;
    std::string dir;
    make_absolute_path("", dir);
    DIR_SCANNER scanner(dir);
    std::string name;
    while (scanner.scan(name)) {
        if (name.find("trickle_down") == std::string::npos) continue;
        if (buf && len > 0) strlcpy(buf, name.c_str(), static_cast<size_t>(len));
        return true;
    }
    state.have_trickle_down = false;
    return false;
}

void format_trickle_announcement(char* buf, int len, bool trickle_up, bool upload_file) {
    buf[0] = 0;
    if (trickle_up) strlcat(buf, "<have_new_trickle_up/>\n", static_cast<size_t>(len));
    if (upload_file) strlcat(buf, "<have_new_upload_file/>\n", static_cast<size_t>(len));
}

void send_trickle_announcements(RUNTIME_STATE& state) {
    CLIENT_SHMEM* shmem = state.client_shmem.load();
    if (!shmem || state.standalone) return;
    if (!state.have_new_trickle_up && !state.have_new_upload_file) return;
    // Take the flags before sending: one raised meanwhile stays set and is
    // announced on the next second instead of being lost.
    bool trickle_up = state.have_new_trickle_up.exchange(false);
    bool upload_file = state.have_new_upload_file.exchange(false);
    char msg[SHMEM_MSG_SIZE];
    format_trickle_announcement(msg, sizeof(msg), trickle_up, upload_file);
    if (msg[0] && channel_send(shmem->shm->trickle_up, msg)) return;
    if (trickle_up) state.have_new_trickle_up = true;
    if (upload_file) state.have_new_upload_file = true;
}

void handle_trickle_down_msg(RUNTIME_STATE& state) {
    CLIENT_SHMEM* shmem = state.client_shmem.load();
    char msg[SHMEM_MSG_SIZE];
    if (!shmem || !channel_get(shmem->shm->trickle_down, msg)) return;
    apply_trickle_down_msg(state, msg);
}

void apply_trickle_down_msg(RUNTIME_STATE& state, const char* msg) {
    if (match_tag(msg, "<have_trickle_down/>")) state.have_trickle_down = true;
    if (match_tag(msg, "<upload_file_status/>")) handle_upload_file_status(state);
}

void handle_upload_file_status(RUNTIME_STATE& state) {
    std::string dir;
    make_absolute_path("", dir);
    DIR_SCANNER scanner(dir);
    std::string name;
    while (scanner.scan(name)) {
        if (!starts_with(name, UPLOAD_FILE_STATUS_PREFIX)) continue;
        read_upload_status_file(state, dir, name);
    }
}
