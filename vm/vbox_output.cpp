// Pure readers of VBoxManage output and VBox.log text.
#include "vm/vbox_output.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lib/parse.h"
#include "vm/vbox_codes.h"
#include "vm/vbox_state_watch.h"

namespace vboxmanage {

namespace {

// Text from `start` up to (not including) `end_char`, or to the end.
std::string text_until(const std::string& text, size_t start, char end_char) {
    // `start` must not lie beyond the end of the text, or substr throws. Callers pass a position
    // just after something they found, which is at most the end.
    size_t end = text.find(end_char, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The hexadecimal value after the "(" at start up to the next ')'.
int hex_code_at(const std::string& text, size_t start) {
    // start + 1 leaves "0x80bb0001" of "(0x80bb0001)"; base 16 accepts the 0x prefix.
    std::string code = text_until(text, start + 1, ')');
    unsigned long long value = strtoull(code.c_str(), nullptr, 16);
    // A value wider than 32 bits becomes 0xFFFFFFFF, which is returned as -1, so its low bits
    // can't pass for another code or for 0.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
    // Result codes with the top bit set become negative: 0x80BB0001 is returned as -2135228415.
    // Callers compare with constants cast the same way.
    return static_cast<int>(static_cast<uint32_t>(value));
}

// One VirtualBox state name, matched exactly, and what it means for the VM. "paused" is the only
// entry that sets suspended, and the two crashed states are the only ones not online. A state not
// in the table gets the default flags from vm_state_flags.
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
    // Empty lines are kept and a last line without a line feed counts too, but a final line feed
    // adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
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
    // Without an opening quote nothing is changed. If the closing quote is missing, the result is
    // also false, but `value` and `pos` have moved by then, so callers must not use them.
    if (pos >= line.size() || line[pos] != '"') return false;
    value.clear();
    for (pos++; pos < line.size(); pos++) {
        char c = line[pos];
        // The escaped character is taken as it stands, so \" does not end the value: "a\"b"=...
        // yields a"b and leaves `pos` on the '='. A backslash that ends the line is kept as an
        // ordinary character.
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
    // Six digits give at most 999999, so the sum below can't overflow. On failure `value` may
    // already hold the digits read so far.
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
    // The label must start the line: "UUID:" does not match a line that begins with "Parent
    // UUID:". A line shorter than the label compares unequal.
    if (line.compare(0, n, label) != 0) return false;
    size_t first = line.find_first_not_of(" \t", n);
    // A label with nothing after it is still found and gives an empty value, so callers can tell
    // it from a missing label.
    if (first == std::string::npos) {
        value.clear();
        return true;
    }
    size_t last = line.find_last_not_of(" \t");
    value = line.substr(first, last - first + 1);
    return true;
}

// A tail whose length comes this close to the limit was cut from a longer
// file, so its first line is probably incomplete.
constexpr long long kTailCutSlack = 115;

// Used both to find a guest's line and to cut it, so the lines handed out begin with this text.
const char kGuestLogMarker[] = "Guest Log:";

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (contains(text, needle)) return true;
    }
    return false;
}

}  // namespace

// Tries the sources in order of trust: the RPC error's name, then a Details line, then the first
// "(0x" anywhere. 0 means that the output holds no code.
int result_code_of(const std::string& output) {
    // Matched by name, so it wins over whatever hexadecimal code the same output holds.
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
        // The code must stand on the same line as its Details text. On a last line without a line
        // feed line_end is npos, the largest value, so the comparison still holds.
        if (start != std::string::npos && start < line_end) return hex_code_at(output, start);
    }
    // No Details line carried a code, so the first one in the output has to do.
    size_t start = output.find("(0x");
    if (start == std::string::npos) return 0;
    return hex_code_at(output, start);
}

// Two answers mean that there was simply nothing to do, and the caller can go on. Any other text,
// empty output included, counts as a refusal.
bool reports_refusal(const std::string& output) {
    static const char* const kAnswersToGoOn[] = {"does not have any snapshots",
                                                 "is not currently running."};
    for (const char* answer : kAnswersToGoOn) {
        if (output.find(answer) != std::string::npos) return false;
    }
    return true;
}

bool reports_not_running(const std::string& output) {
    return output.find("is not currently running.") != std::string::npos;
}

// Works on the machine-readable listing, where the state is quoted: VMState="running" gives
// running. Without that key `state` is left alone.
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
    // Clears the flags of an earlier state, so an unknown name can't leave the VM looking online
    // or crashed. The false result tells the caller that the name was not in the table.
    flags = VM_STATE_FLAGS();
    return false;
}

// Walks from the last line up, so the uuids come out in reverse order: lines with uuids 1, 2 and 3
// give 3, 2, 1. VirtualBox lists child snapshots below their parent, so children come before the
// snapshot they depend on.
std::vector<std::string> snapshot_uuids_to_delete(const std::string& list_output,
                                                  bool delete_active) {
    std::vector<std::string> uuids;
    // Every line, the first included, now follows a line feed; text after
    // the last line feed is not a complete line.
    const std::string text = " \n" + list_output;
    size_t line_end = text.rfind('\n');
    while (line_end != std::string::npos && line_end > 0) {
        // Searches from just before line_end, or it would find the same line feed again. The line
        // feed put in front of the text has none before it, so reaching it ends the loop.
        size_t line_start = text.rfind('\n', line_end - 1);
        if (line_start == std::string::npos) break;
        std::string line = text.substr(line_start + 1, line_end - line_start - 1);
        line_end = line_start;

        if (line.find("does not have any snapshots") != std::string::npos) break;
        // A '*' marks the current snapshot, which is passed over unless the caller wants it
        // deleted too.
        if (!delete_active && line.find('*') != std::string::npos) continue;
        size_t uuid_start = line.find("(UUID: ");
        if (uuid_start == std::string::npos) continue;
        uuids.push_back(text_until(line, uuid_start + 7, ')'));
    }
    return uuids;
}

// Looks for the line that ends in the current-snapshot mark. From "   Name: kelpa_17 (UUID: ab-cd)
// *" it takes the name "kelpa_17" and the uuid "ab-cd". Both outputs are written only when the
// whole line fits.
bool current_snapshot(const std::string& list_output, std::string& name, std::string& uuid) {
    size_t start = 0;
    for (;;) {
        size_t end = list_output.find('\n', start);
        // A last line without a line feed may have been cut short, so it is not used.
        if (end == std::string::npos) return false;
        std::string line = list_output.substr(start, end - start);
        start = end + 1;
        size_t last = line.find_last_not_of(" \t\r");
        // The mark must be the last character that isn't blank, so a '*' inside a snapshot's name
        // doesn't count.
        if (last == std::string::npos || line[last] != '*') continue;
        // Removes the mark and whatever blanks follow it, so that the ')' can be checked as the
        // new end.
        line.erase(last);
        size_t close = line.find_last_not_of(" \t");
        if (close == std::string::npos || line[close] != ')') continue;
        size_t first = line.find_first_not_of(" \t");
        static const char kName[] = "Name: ";
        static const char kUuid[] = " (UUID: ";
        if (line.compare(first, sizeof(kName) - 1, kName) != 0) continue;
        // Searched from the right, so a name that contains " (UUID: " itself stays whole.
        size_t uuid_at = line.rfind(kUuid);
        size_t name_at = first + sizeof(kName) - 1;
        // In "Name: (UUID: x)" the blank belongs to both texts, which puts uuid_at one before
        // name_at. The length below would then wrap round to a huge number.
        if (uuid_at == std::string::npos || uuid_at < name_at) continue;
        name = line.substr(name_at, uuid_at - name_at);
        size_t uuid_start = uuid_at + sizeof(kUuid) - 1;
        uuid = line.substr(uuid_start, close - uuid_start);
        return true;
    }
}

bool taken_snapshot_uuid(const std::string& take_output, std::string& uuid) {
    static const char kTaken[] = "Snapshot taken. UUID: ";
    size_t at = take_output.find(kTaken);
    if (at == std::string::npos) return false;
    size_t start = at + sizeof(kTaken) - 1;
    // The uuid ends at the first blank or line end, so a carriage return does not become part of
    // it.
    size_t end = take_output.find_first_of(" \t\r\n", start);
    uuid = take_output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The text followed by nothing counts as a failure, though `uuid` has been emptied by then.
    return !uuid.empty();
}

// Accepts only names made of the prefix and digits: "kelpa_1700000000" gives 1700000000, while
// "kelpa_" and "kelpa_17b" are refused and leave `seconds` alone.
bool snapshot_name_seconds(const std::string& name, int& seconds) {
    static const char kPrefix[] = "kelpa_";
    const size_t digits_at = sizeof(kPrefix) - 1;
    if (name.compare(0, digits_at, kPrefix) != 0 || name.size() == digits_at) return false;
    long long value = 0;
    for (size_t i = digits_at; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        value = value * 10 + (name[i] - '0');
        // Checked after each digit, so `value` can't overflow however long the name is. 2147483647
        // still passes and 2147483648 does not.
        if (value > 2147483647LL) return false;
    }
    seconds = static_cast<int>(value);
    return true;
}

// Builds the line as VirtualBox would print it and searches for that. The quotes on both sides
// make the match exact, so "vm1" is not found in a listing of "vm10".
bool showvminfo_lists_name(const std::string& showvminfo_output, const std::string& name) {
    std::string listed = "name=\"";
    for (char c : name) {
        // Quotes and backslashes are escaped in the listing, so a name like a"b has to be looked
        // for as a\"b.
        if (c == '"' || c == '\\') listed += '\\';
        listed += c;
    }
    listed += '"';
    return showvminfo_output.find(listed) != std::string::npos;
}

// Reads both forms of the listing: CfgFile="..." with escapes, and the plain "Config file:" line
// without them. The first line of either kind decides, and if it is malformed or empty the search
// ends with false and `path` keeps its value.
bool showvminfo_config_file(const std::string& showvminfo_output, std::string& path) {
    const std::string human = "Config file:";
    for (const std::string& line : lines_of(showvminfo_output)) {
        if (line.compare(0, 8, "CfgFile=") == 0) {
            size_t pos = 8;
            std::string value;
            // The closing quote must also end the line, so a value with text after it is refused
            // rather than cut.
            if (!read_quoted(line, pos, value) || pos != line.size() || value.empty()) return false;
            path = value;
            return true;
        }
        if (line.compare(0, human.size(), human) == 0) {
            std::string value = line.substr(human.size());
            strip_whitespace(value);
            if (value.empty()) return false;
            path = value;
            return true;
        }
    }
    return false;
}

// Judges by the absence of three error texts, so any other output, even an empty one, counts as a
// known disk.
bool showhdinfo_shows_known_disk(const std::string& showhdinfo_output) {
    return showhdinfo_output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           showhdinfo_output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           showhdinfo_output.find("does not match the value") == std::string::npos;
}

// This text also makes showhdinfo_shows_known_disk false, so one output can't be both a known disk
// and a stale entry.
bool showhdinfo_shows_stale_entry(const std::string& showhdinfo_output) {
    return showhdinfo_output.find("does not match the value") != std::string::npos;
}

bool showhdinfo_holder_uuid(const std::string& showhdinfo_output, std::string& uuid) {
    // The parenthesis matters: a plain "UUID:" label, as for the disk itself, is not matched.
    size_t start = showhdinfo_output.find("(UUID: ");
    if (start == std::string::npos) return false;
    uuid = text_until(showhdinfo_output, start + 7, ')');
    return true;
}

// Goes over the lines twice: first to collect the controllers' names, then to split keys such as
// "SATA-1-0" into controller, port and device. The names are needed first, since the form of a key
// alone does not prove that it is an attachment.
std::vector<MEDIUM_ATTACHMENT> medium_attachments(const std::string& showvminfo_output) {
    const std::vector<std::string> lines = lines_of(showvminfo_output);
    std::vector<std::string> controllers;
    for (const std::string& line : lines) {
        // The name is followed by the controller's index, so only the 21 characters of the key's
        // fixed part are compared.
        if (line.compare(0, 21, "storagecontrollername") != 0) continue;
        size_t pos = line.find("=\"");
        std::string name;
        if (pos == std::string::npos) continue;
        // Moves from the '=' to the opening quote, where read_quoted has to start.
        pos++;
        if (read_quoted(line, pos, name)) controllers.push_back(name);
    }

    std::vector<MEDIUM_ATTACHMENT> attachments;
    for (const std::string& line : lines) {
        size_t pos = 0;
        std::string key, medium;
        // Only keys that are themselves in quotes can be attachments; most other settings fail
        // here.
        if (!read_quoted(line, pos, key)) continue;
        if (pos >= line.size() || line[pos] != '=') continue;
        pos++;
        if (!read_quoted(line, pos, medium)) continue;
        // These values stand for a slot or a drive with no medium in it.
        if (medium.empty() || medium == "none" || medium == "emptydrive") continue;

        size_t device_dash = key.rfind('-');
        // A dash at position 0 leaves no room for a port, and device_dash - 1 would wrap round in
        // the next search.
        if (device_dash == std::string::npos || device_dash == 0) continue;
        // Split from the right, since a controller's name may contain dashes: "My-SATA-1-0" gives
        // device 0, port 1 and controller "My-SATA".
        size_t port_dash = key.rfind('-', device_dash - 1);
        if (port_dash == std::string::npos) continue;
        MEDIUM_ATTACHMENT at;
        if (!small_number(key.substr(device_dash + 1), at.device)) continue;
        if (!small_number(key.substr(port_dash + 1, device_dash - port_dash - 1), at.port))
            continue;
        at.controller = key.substr(0, port_dash);
        // Drops related keys of the same form: "SATA-ImageUUID-0-0" splits into the controller
        // "SATA-ImageUUID", which is not among the names collected above.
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
            // Each "UUID:" line starts a new entry. One without a value is not kept, and clearing
            // in_entry stops its Location from overwriting that of the entry before.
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
    // NaN is the only value that differs from itself. It and anything outside the range of an int
    // have to be caught here, since casting them would be undefined.
    if (value != value) return 0;
    if (value >= 2147483647.0) return 2147483647;
    // Written as a subtraction because 2147483648 does not fit in an int and so can't be negated
    // as one.
    if (value <= -2147483648.0) return -2147483647 - 1;
    // The cast drops the fraction towards zero: 2.9 becomes 2 and -2.9 becomes -2.
    return static_cast<int>(value);
}

bool scan_version(const char* text, int& major, int& minor, int& release) {
    // The field widths keep every number inside an int whatever the text holds.
    int a = 0, b = 0, c = 0;
    // All three numbers are needed, and text after them is ignored: "7.0.14r1" gives 7, 0 and 14.
    // The outputs are written only after this check, so a failed scan leaves them alone.
    if (sscanf(text, "%9d.%9d.%9d", &a, &b, &c) != 3) return false;
    major = a;
    minor = b;
    release = c;
    return true;
}

void parse_version_output(const std::string& output, std::string& version, std::string& display) {
    // Debian's and Ubuntu's VBoxManage script prints a warning of several
    // lines before the version when the kernel driver is missing, so the
    // version is the first line that reads as one.
    int major = 0, minor = 0, release = 0;
    bool found = false;
    size_t start = 0;
    while (!found && start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        found = scan_version(line.c_str(), major, minor, release);
        start = end + 1;
    }
    if (!found) {
        version = "Unknown";
        display = "VirtualBox VboxManage Interface (Version: Unknown)";
        return;
    }
    char buffer[256];
    // Rebuilt from the numbers, so a build suffix in the output does not reach `version`.
    snprintf(buffer, sizeof(buffer), "%d.%d.%d", major, minor, release);
    version = buffer;
    snprintf(buffer, sizeof(buffer), "VirtualBox VboxManage Interface (Version: %d.%d.%d)", major,
             minor, release);
    display = buffer;
}

// The checks don't exclude one another: each one that hits adds to `log` and overwrites `message`,
// so the last hit is what the caller shows. `ready` can only go from true to false, and with no
// hit `message` is left as it was.
bool check_hostinfo(const std::string& output, bool command_succeeded, std::string& message,
                    std::vector<std::string>& log) {
    bool ready = command_succeeded;
    if (output.empty()) {
        log.push_back(
            "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    // A working host listing has this line, so its absence shows a failure even when the command
    // reported success.
    if (!contains(output, "Processor count:")) {
        log.push_back("WARNING: Communication with VM Hypervisor failed.");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // The third text is how Debian's and Ubuntu's packaging says the same.
    if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
        contains(output, "WARNING: The VirtualBox kernel modules are not loaded.") ||
        contains(output, "WARNING: The character device /dev/vboxdrv does not exist.")) {
        log.push_back("WARNING: The VirtualBox kernel modules are not loaded.");
        log.push_back("WARNING: Please update/recompile VirtualBox kernel drivers.");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    // Both halves are needed, as the version numbers between them vary.
    if (contains(output, "Warning: program compiled against ") &&
        contains(output, " using older ")) {
        log.push_back("WARNING: VirtualBox incompatible dependencies detected.");
        message = "Please update/reinstall VirtualBox";
        ready = false;
    }
    return ready;
}

bool extpack_listed(const std::string& output) {
    // VirtualBox 7.1 dropped the "VM" from the pack's name.
    bool pack = contains(output, "Oracle VM VirtualBox Extension Pack") ||
                contains(output, "Oracle VirtualBox Extension Pack");
    // The pack's name alone isn't enough: its VBoxVRDP module must be listed as well.
    return pack && contains(output, "VBoxVRDP");
}

// Takes the rest of the line after the first place the label occurs, wherever that is in the
// output. A label with nothing after it gives true and an empty value.
bool value_after_label(const std::string& output, const std::string& label, std::string& value) {
    size_t position = output.find(label);
    if (position == std::string::npos) return false;
    position += label.size();
    size_t end = output.find('\n', position);
    value = output.substr(position, end == std::string::npos ? std::string::npos : end - position);
    strip_whitespace(value);
    return true;
}

double sum_counter_values(const std::string& output) {
    const std::string marker = "c=\"";
    double total = 0;
    size_t position = 0;
    // Each search starts after the previous marker, so every counter is added once: c="1000" and
    // c="234" give 1234.
    while ((position = output.find(marker, position)) != std::string::npos) {
        position += marker.size();
        size_t end = output.find('"', position);
        size_t length = end == std::string::npos ? std::string::npos : end - position;
        // A value cut off before its closing quote is read up to the end of the text, and one that
        // is no number adds 0. A double holds whole numbers exactly up to 2^53, so counters beyond
        // 32 bits stay exact.
        total += atof(output.substr(position, length).c_str());
    }
    return total;
}

bool parse_process_id(const std::string& text, int& pid) {
    // An id of 0 or below would name a process group when signalled.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoll sets errno on overflow but never clears it, so an old error would make a good number
    // fail.
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || value <= 0 || value > INT_MAX) return false;
    pid = static_cast<int>(value);
    return true;
}

bool find_vm_process_id(const std::string& log, int& pid) {
    const std::string label = "Process ID: ";
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        // Moved on before the checks, since each `continue` below goes straight to the next line.
        start = end + 1;
        // VirtualBox writes its header before the guest runs: once the guest
        // has logged anything, whatever follows may be the guest's.
        if (vbox_watch::is_guest_log_line(line)) return false;
        VBOX_TIMESTAMP stamp;
        // Lines without a timestamp were not written as log entries, so a bare "Process ID: 4242"
        // doesn't count.
        if (!parse_log_timestamp(line, stamp)) continue;
        size_t at = line.find(' ');
        if (at == std::string::npos) continue;
        while (at < line.size() && line[at] == ' ') ++at;
        // The label must come directly after the timestamp, so "Executable: Process ID: 4242" is
        // passed over.
        if (line.compare(at, label.size(), label) != 0) continue;
        std::string text = line.substr(at + label.size());
        strip_whitespace(text);
        // The first matching line decides: if its number is unusable, the search ends with false
        // instead of trying later lines.
        return parse_process_id(text, pid);
    }
    return false;
}

bool parse_log_timestamp(const std::string& line, VBOX_TIMESTAMP& stamp) {
    // Field widths keep every number inside a 32-bit integer.
    int hours = 0, minutes = 0, seconds = 0, fraction = 0;
    // "00:00:01.440869" gives 0, 0, 1 and 440869. The fraction is kept as a whole number, so
    // comparing stamps relies on the log writing it with a fixed count of digits. `stamp` is
    // written only when all four are read.
    if (sscanf(line.c_str(), "%9d:%9d:%9d.%9d", &hours, &minutes, &seconds, &fraction) != 4) {
        return false;
    }
    stamp.hours = hours;
    stamp.minutes = minutes;
    stamp.seconds = seconds;
    stamp.fraction = fraction;
    return true;
}

// `last` is both input and output: only guest lines with a later stamp are returned, and it moves
// on to the newest one. A caller that keeps it between calls can pass overlapping pieces of the
// log without getting a line twice.
std::vector<std::string> new_guest_log_lines(const std::string& log, VBOX_TIMESTAMP& last) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A last line without a line feed may still be being written, so it is left for a later call.
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = log.substr(start, end - start);
        size_t marker = line.find(kGuestLogMarker);
        if (marker == std::string::npos) continue;
        VBOX_TIMESTAMP stamp;
        if (!parse_log_timestamp(line, stamp)) continue;
        if (!(stamp > last)) continue;
        last = stamp;
        // Drops what stands before the marker: "00:00:07.819182 VMMDev: Guest Log: hello" becomes
        // "Guest Log: hello".
        lines.push_back(line.substr(marker));
    }
    return lines;
}

void trim_partial_first_line(std::string& tail, unsigned max_bytes) {
    // Signed arithmetic matters here: a max_bytes below 115 gives a negative limit, which as
    // unsigned would be huge. With max_bytes 8000, a tail of 7884 bytes is left whole and one of
    // 7885 loses its first line.
    if (static_cast<long long>(tail.size()) < static_cast<long long>(max_bytes) - kTailCutSlack) {
        return;
    }
    size_t newline = tail.find('\n');
    // Without a line feed the whole tail is one partial line, and nothing of it is kept.
    tail.erase(0, newline == std::string::npos ? tail.size() : newline + 1);
}

// The VMX codes come from hosts with Intel VT-x and the SVM code from AMD-V, so both kinds have to
// be in the list.
bool log_shows_vm_extensions_disabled(const std::string& log) {
    return contains_any(log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                              "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

// Another hypervisor holds the processor's extensions. They exist and are enabled, which is why
// this is kept apart from the disabled and unsupported cases.
bool log_shows_vm_extensions_in_use(const std::string& log) {
    return contains_any(log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool log_shows_vm_extensions_unsupported(const std::string& log) {
    return contains_any(log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool log_shows_power_up_failure(const std::string& log) {
    // Matches this exact pair only, a failure without a VirtualBox status code of its own. A
    // power-up failure that names another vrc is not reported here.
    return contains(log, "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))");
}

bool log_shows_host_out_of_memory(const std::string& log) {
    // Both names are needed, as neither contains the other.
    return contains_any(log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool log_shows_guest_out_of_memory(const std::string& log) {
    // A different text from the host's codes, so a host short of memory does not show up here.
    return contains(log, "EXIT_OUT_OF_MEMORY");
}

}  // namespace vboxmanage
