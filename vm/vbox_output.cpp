// Pure readers of VBoxManage output.
#include "vm/vbox_output.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vm/vbox_codes.h"

namespace vboxmanage {

namespace {

// Text from `start` up to (not including) `end_char`, or to the end.
std::string text_until(const std::string& text, size_t start, char end_char) {
    size_t end = text.find(end_char, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The hexadecimal value after the "(" at start up to the next ')'.
int hex_code_at(const std::string& text, size_t start) {
    std::string code = text_until(text, start + 1, ')');
    unsigned long long value = strtoull(code.c_str(), nullptr, 16);
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
    return static_cast<int>(static_cast<uint32_t>(value));
}

struct StateEntry {
    const char* state;
    VM_STATE_FLAGS flags;
};

// online, suspended, saving, restoring, crashed
const StateEntry kStateTable[] = {
    {"running", {true, false, false, false, false}},
    {"paused", {true, true, false, false, false}},
    {"starting", {true, false, false, false, false}},
    {"stopping", {true, false, false, false, false}},
    {"saving", {true, false, true, false, false}},
    {"restoring", {true, false, false, true, false}},
    {"livesnapshotting", {true, false, false, false, false}},
    {"deletingsnapshotlive", {true, false, false, false, false}},
    {"deletingsnapshotlivepaused", {true, false, false, false, false}},
    {"aborted", {false, false, false, false, true}},
    {"gurumeditation", {false, false, false, false, true}},
};

// The lines of `text`, without their line feeds (and carriage returns).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Reads a double-quoted value starting at `pos` (on the opening quote) with
// '\' escaping the next character; `pos` ends after the closing quote.
bool read_quoted(const std::string& line, size_t& pos, std::string& value) {
    if (pos >= line.size() || line[pos] != '"') return false;
    value.clear();
    for (pos++; pos < line.size(); pos++) {
        char c = line[pos];
        if (c == '\\' && pos + 1 < line.size()) {
            value += line[++pos];
        } else if (c == '"') {
            pos++;
            return true;
        } else {
            value += c;
        }
    }
    return false;
}

// A whole, non-negative decimal number of at most six digits.
bool small_number(const std::string& text, int& value) {
    if (text.empty() || text.size() > 6) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// The value after `label` at the start of `line`, blanks trimmed.
bool labelled_value(const std::string& line, const char* label, std::string& value) {
    size_t n = strlen(label);
    if (line.compare(0, n, label) != 0) return false;
    size_t first = line.find_first_not_of(" \t", n);
    if (first == std::string::npos) {
        value.clear();
        return true;
    }
    size_t last = line.find_last_not_of(" \t");
    value = line.substr(first, last - first + 1);
    return true;
}

}  // namespace

int result_code_of(const std::string& output) {
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        return RPC_S_SERVER_UNAVAILABLE;
    }
    // An error message may quote another code first (the exit code of a VM
    // process that ended during start-up, for one); the Details line holds
    // the result of the call that failed.
    const std::string details = "Details: code ";
    for (size_t at = output.find(details); at != std::string::npos;
         at = output.find(details, at + details.size())) {
        size_t start = output.find("(0x", at);
        size_t line_end = output.find('\n', at);
        if (start != std::string::npos && start < line_end) return hex_code_at(output, start);
    }
    size_t start = output.find("(0x");
    if (start == std::string::npos) return 0;
    return hex_code_at(output, start);
}

bool reports_refusal(const std::string& output) {
    static const char* const kAnswersToGoOn[] = {"does not have any snapshots",
                                                 "is not currently running."};
    for (const char* answer : kAnswersToGoOn) {
        if (output.find(answer) != std::string::npos) return false;
    }
    // "Syntax error:" is how versions before 5.0 end a usage message.
    static const char* const kRefusals[] = {"VBoxManage: error:", "Syntax error:", "Usage:"};
    for (const char* refusal : kRefusals) {
        if (output.find(refusal) != std::string::npos) return true;
    }
    return false;
}

bool parse_vm_state(const std::string& showvminfo_output, std::string& state) {
    size_t start = showvminfo_output.find("VMState=\"");
    if (start == std::string::npos) return false;
    state = text_until(showvminfo_output, start + 9, '"');
    return true;
}

bool vm_state_flags(const std::string& state, VM_STATE_FLAGS& flags) {
    for (const StateEntry& entry : kStateTable) {
        if (state == entry.state) {
            flags = entry.flags;
            return true;
        }
    }
    flags = VM_STATE_FLAGS();
    return false;
}

std::vector<std::string> snapshot_uuids_to_delete(const std::string& list_output,
                                                  bool delete_active) {
    std::vector<std::string> uuids;
    // Every line, the first included, now follows a line feed; text after
    // the last line feed is not a complete line.
    const std::string text = " \n" + list_output;
    size_t line_end = text.rfind('\n');
    while (line_end != std::string::npos && line_end > 0) {
        size_t line_start = text.rfind('\n', line_end - 1);
        if (line_start == std::string::npos) break;
        std::string line = text.substr(line_start + 1, line_end - line_start - 1);
        line_end = line_start;

        if (line.find("does not have any snapshots") != std::string::npos) break;
        if (!delete_active && line.find('*') != std::string::npos) continue;
        size_t uuid_start = line.find("(UUID: ");
        if (uuid_start == std::string::npos) continue;
        uuids.push_back(text_until(line, uuid_start + 7, ')'));
    }
    return uuids;
}

bool showvminfo_lists_name(const std::string& showvminfo_output, const std::string& name) {
    std::string listed = "name=\"";
    for (char c : name) {
        if (c == '"' || c == '\\') listed += '\\';
        listed += c;
    }
    listed += '"';
    return showvminfo_output.find(listed) != std::string::npos;
}

bool showhdinfo_shows_known_disk(const std::string& showhdinfo_output) {
    return showhdinfo_output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           showhdinfo_output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           showhdinfo_output.find("does not match the value") == std::string::npos;
}

bool showhdinfo_shows_stale_entry(const std::string& showhdinfo_output) {
    return showhdinfo_output.find("does not match the value") != std::string::npos;
}

bool showhdinfo_holder_uuid(const std::string& showhdinfo_output, std::string& uuid) {
    size_t start = showhdinfo_output.find("(UUID: ");
    if (start == std::string::npos) return false;
    uuid = text_until(showhdinfo_output, start + 7, ')');
    return true;
}

std::vector<MEDIUM_ATTACHMENT> medium_attachments(const std::string& showvminfo_output) {
    const std::vector<std::string> lines = lines_of(showvminfo_output);
    std::vector<std::string> controllers;
    for (const std::string& line : lines) {
        if (line.compare(0, 21, "storagecontrollername") != 0) continue;
        size_t pos = line.find("=\"");
        std::string name;
        if (pos == std::string::npos) continue;
        pos++;
        if (read_quoted(line, pos, name)) controllers.push_back(name);
    }

    std::vector<MEDIUM_ATTACHMENT> attachments;
    for (const std::string& line : lines) {
        size_t pos = 0;
        std::string key, medium;
        if (!read_quoted(line, pos, key)) continue;
        if (pos >= line.size() || line[pos] != '=') continue;
        pos++;
        if (!read_quoted(line, pos, medium)) continue;
        if (medium.empty() || medium == "none" || medium == "emptydrive") continue;

        size_t device_dash = key.rfind('-');
        if (device_dash == std::string::npos || device_dash == 0) continue;
        size_t port_dash = key.rfind('-', device_dash - 1);
        if (port_dash == std::string::npos) continue;
        MEDIUM_ATTACHMENT at;
        if (!small_number(key.substr(device_dash + 1), at.device)) continue;
        if (!small_number(key.substr(port_dash + 1, device_dash - port_dash - 1), at.port))
            continue;
        at.controller = key.substr(0, port_dash);
        bool listed = false;
        for (const std::string& name : controllers) listed = listed || name == at.controller;
        if (!listed) continue;
        at.medium = medium;
        attachments.push_back(at);
    }
    return attachments;
}

std::vector<REGISTERED_MEDIUM> registered_media(const std::string& list_output) {
    std::vector<REGISTERED_MEDIUM> media;
    bool in_entry = false;  // the lines belong to the last entry kept
    for (const std::string& line : lines_of(list_output)) {
        std::string value;
        if (labelled_value(line, "UUID:", value)) {
            in_entry = !value.empty();
            if (in_entry) {
                media.push_back(REGISTERED_MEDIUM());
                media.back().uuid = value;
            }
        } else if (in_entry && labelled_value(line, "Location:", value)) {
            media.back().location = value;
        }
    }
    return media;
}

int truncate_to_int(double value) {
    if (value != value) return 0;
    if (value >= 2147483647.0) return 2147483647;
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(value);
}

}  // namespace vboxmanage
