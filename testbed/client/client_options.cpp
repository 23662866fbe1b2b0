/*
 * Turns the command line into a CLIENT_OPTIONS record and reads timed events from script files.
 * parse_client_options walks argv, handles the plain switches itself and hands each option that
 * takes a value to apply_valued_option, which relies on the small text converters at the top.
 * Events given singly and events from scripts are appended to one list in command-line order, not
 * sorted by time. Fields may already have been changed when parsing fails, so a caller should use
 * the record only after a true result.
 */
#include "testbed/client/client_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// The whole text must be a number: "1.5" passes, while "1.5s" leaves end on the "s" and fails.
// errno is cleared first because strtod sets it on a range error but never resets it. The isfinite
// test is needed as strtod accepts "inf" and "nan" without an error. value changes only on
// success.
bool to_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double x = strtod(text.c_str(), &end);
    if (errno || *end || !std::isfinite(x)) return false;
    value = x;
    return true;
}

bool to_long(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8.
    long x = strtol(text.c_str(), &end, 0);
    if (errno || *end) return false;
    value = x;
    return true;
}

bool to_int(const std::string& text, int& value) {
    long x;
    // long can be wider than int, so the range is checked before the cast. x is read only once
    // to_long has set it.
    if (!to_long(text, x) || x < -2147483647L - 1 || x > 2147483647L) return false;
    value = static_cast<int>(x);
    return true;
}

bool split_pair(const std::string& text, std::string& name, std::string& value) {
    // Splits at the first "=", so "a=b=c" gives "a" and "b=c". An empty name is refused, an empty
    // value is not.
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

bool parse_client_pid(const std::string& text, CLIENT_OPTIONS& options) {
    if (text == "self") {
        options.client_pid_mode = CLIENT_PID_MODE::SELF;
    } else if (text == "proxy") {
        options.client_pid_mode = CLIENT_PID_MODE::PROXY;
    } else if (text == "none") {
        options.client_pid_mode = CLIENT_PID_MODE::NONE;
    } else if (to_int(text, options.client_pid_number)) {
        options.client_pid_mode = CLIENT_PID_MODE::NUMBER;
    } else {
        return false;
    }
    return true;
}

bool parse_shm_kind(const std::string& text, SHM_KIND& kind) {
    if (text == "sysv") {
        kind = SHM_KIND::SYSV;
    } else if (text == "mmap") {
        kind = SHM_KIND::MMAP;
    } else if (text == "none") {
        kind = SHM_KIND::NONE;
    } else {
        return false;
    }
    return true;
}

// Applies one option that takes a value; false when the value is bad or the
// option unknown.
bool apply_valued_option(const std::string& opt, const std::string& value,
                         CLIENT_OPTIONS& options) {
    if (opt == "--slot") {
        options.slot = value;
    } else if (opt == "--init-data") {
        options.init_data_file = value;
    } else if (opt == "--init") {
        std::string name, v;
        if (!split_pair(value, name, v)) return false;
        options.init_fields.emplace_back(name, v);
    } else if (opt == "--client-pid") {
        return parse_client_pid(value, options);
    } else if (opt == "--shm") {
        return parse_shm_kind(value, options.shm);
    } else if (opt == "--shm-key") {
        // The converter stores the number before the range is tested, so a refused value stays in
        // the field. Zero is refused because the field uses it for "choose one".
        return to_int(value, options.shm_key) && options.shm_key != 0 && options.shm_key != -1;
    } else if (opt == "--mmap-size") {
        return to_long(value, options.mmap_size) && options.mmap_size >= 0;
    } else if (opt == "--heartbeat-period") {
        return to_double(value, options.heartbeat_period) && options.heartbeat_period > 0;
    } else if (opt == "--heartbeat-extra") {
        options.heartbeat_extra = value;
    } else if (opt == "--at") {
        CLIENT_EVENT event;
        if (!parse_event_text(value, event)) return false;
        options.events.push_back(event);
    } else if (opt == "--on-file") {
        // Splits at the last "=", unlike split_pair, so the path may contain one: "a=b=go" gives
        // path "a=b" and event "go".
        size_t eq = value.rfind('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) return false;
        options.file_events.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (opt == "--script") {
        std::string error;
        return read_event_script(value, options.events, error);
    } else if (opt == "--upload-status") {
        return to_int(value, options.upload_status);
    } else if (opt == "--upload-missing-status") {
        return to_int(value, options.upload_missing_status);
    } else if (opt == "--outbox") {
        options.outbox = value;
    } else if (opt == "--poll") {
        return to_double(value, options.poll) && options.poll > 0;
    } else if (opt == "--restart") {
        return to_int(value, options.restarts) && options.restarts >= 0;
    } else if (opt == "--max-restart-delay") {
        return to_double(value, options.max_restart_delay) && options.max_restart_delay >= 0;
    } else if (opt == "--timeout") {
        return to_double(value, options.timeout) && options.timeout >= 0;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool parse_event_text(const std::string& text, CLIENT_EVENT& event) {
    std::string t, what;
    if (!split_pair(text, t, what) || what.empty()) return false;
    // The comma expression stores the text only after the time has passed both tests, then yields
    // true.
    return to_double(t, event.time) && event.time >= 0 && (event.what = what, true);
}

bool read_event_script(const std::string& path, std::vector<CLIENT_EVENT>& events,
                       std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read script " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        // For "  2.5  go now", start is 2 and gap is 5, so the time text is "2.5" and the event is
        // "go now", inner blanks kept.
        size_t gap = line.find_first_of(" \t", start);
        if (gap == std::string::npos) {
            error = "bad script line: " + line;
            return false;
        }
        size_t what_start = line.find_first_not_of(" \t", gap);
        std::string what = what_start == std::string::npos ? "" : line.substr(what_start);
        while (!what.empty() && (what.back() == '\r' || what.back() == ' ')) what.pop_back();
        CLIENT_EVENT event;
        if (what.empty() || !to_double(line.substr(start, gap - start), event.time)) {
            error = "bad script line: " + line;
            return false;
        }
        event.what = what;
        // Events from lines before a bad one stay in the list when the function returns false.
        events.push_back(event);
    }
    return true;
}

bool parse_client_options(int argc, char** argv, CLIENT_OPTIONS& options, std::string& error) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--") {
            // Steps past the "--" so that the program list starts with the program itself.
            ++i;
            break;
        }
        if (opt == "--no-init-data") {
            options.no_init_data = true;
            continue;
        }
        if (opt == "--no-heartbeat") {
            options.heartbeat = false;
            continue;
        }
        if (opt == "--show-log") {
            options.show_log = true;
            continue;
        }
        if (opt == "--time-stamps") {
            options.time_stamps = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = "option " + opt + " needs a value (or is unknown)";
            return false;
        }
        // The next argument is taken whatever it looks like, so a "--" right after such an option
        // is its value and does not end the options.
        std::string value = argv[++i];
        if (!apply_valued_option(opt, value, options)) {
            error = "bad option or value: " + opt + " " + value;
            return false;
        }
    }
    // Without a "--" the first loop ends with i at argc, nothing is copied, and the empty program
    // is reported below.
    for (; i < argc; ++i) options.program.push_back(argv[i]);
    if (options.slot.empty()) {
        error = "--slot is required";
        return false;
    }
    if (options.program.empty()) {
        error = "no program given (after --)";
        return false;
    }
    // Must follow the slot check, since the default is built from the slot: "run/0" gives
    // "run/0_outbox", beside the slot directory.
    if (options.outbox.empty()) options.outbox = options.slot + "_outbox";
    return true;
}
