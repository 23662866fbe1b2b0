/*
 * Turns text printed or logged by VirtualBox into versions, readiness verdicts, process ids, guest
 * log lines and failure classes. The functions run no commands and keep no state between calls;
 * whatever has to last, such as the time stamp of the newest guest line, is passed in and out by
 * the caller. Most of the work is substring search, with small number readers on top:
 * parse_version_output tries scan_version line by line, and find_vm_process_id chains
 * value_after_label and parse_process_id. The number readers fill their out parameters after the
 * whole text has been accepted, so a failed read leaves the caller's values alone.
 */
#include "vm/vbox_probe_output.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "lib/parse.h"

namespace vbox_probe {

namespace {

// A tail whose length comes this close to the limit was cut from a longer
// file, so its first line is probably incomplete.
constexpr long long kTailCutSlack = 115;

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

bool scan_version(const char* text, int& major, int& minor, int& release) {
    // The field widths keep every number inside an int whatever the text holds.
    int a = 0, b = 0, c = 0;
    // All three numbers must be read, so "7.2" fails. Text after the third number is ignored:
    // "7.2.22_Debian" gives 7, 2 and 22.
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
    // The loop ends at the first line that reads as a version. A last line without a line feed is
    // tried too: end becomes the size of the text, and start then moves past it.
    while (!found && start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        // The line is cut out before scanning because "%d" skips line feeds as well as blanks and
        // could otherwise gather a version from several lines.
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
    snprintf(buffer, sizeof(buffer), "%d.%d.%d", major, minor, release);
    version = buffer;
    snprintf(buffer, sizeof(buffer), "VirtualBox VboxManage Interface (Version: %d.%d.%d)", major,
             minor, release);
    display = buffer;
}

bool check_hostinfo(const std::string& output, bool command_succeeded, std::string& message,
                    std::vector<std::string>& log) {
    // The verdict starts as the command's own and is only lowered from here on. A failed command
    // whose output passes every check returns false with message untouched.
    bool ready = command_succeeded;
    // Empty output also lacks "Processor count:", so the next check matches too: both warnings are
    // logged and the message of the second remains.
    if (output.empty()) {
        log.push_back(
            "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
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
    // Both halves are needed because the version numbers between them vary.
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
    // The pack's name alone is not enough; its remote desktop module has to be listed too.
    return pack && contains(output, "VBoxVRDP");
}

// The first occurrence of label counts, wherever it stands in a line. A label with nothing after
// it returns true with an empty value, so callers must check the value themselves.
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
    // Each search resumes behind the marker just found, which guarantees progress. Text with
    // c="12" and later c="3" sums to 15, and text without a marker to 0.
    while ((position = output.find(marker, position)) != std::string::npos) {
        position += marker.size();
        size_t end = output.find('"', position);
        // Without a closing quote the rest of the text is taken; atof reads the number at its
        // start and gives 0 if there is none.
        size_t length = end == std::string::npos ? std::string::npos : end - position;
        total += atof(output.substr(position, length).c_str());
    }
    return total;
}

bool parse_process_id(const std::string& text, int& pid) {
    // An id of 0 or below would name a process group when signalled.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    // 2147483648 fits a long long but not an int, hence the upper check before the cast. Text
    // after the digits is ignored: "4242 x" gives 4242.
    if (errno != 0 || value <= 0 || value > INT_MAX) return false;
    pid = static_cast<int>(value);
    return true;
}

bool find_vm_process_id(const std::string& log, int& pid) {
    std::string text;
    if (!value_after_label(log, "Process ID: ", text)) return false;
    return parse_process_id(text, pid);
}

bool parse_log_timestamp(const std::string& line, VBOX_TIMESTAMP& stamp) {
    // Field widths keep every number inside a 32-bit integer.
    int hours = 0, minutes = 0, seconds = 0, fraction = 0;
    // "00:01:08.345678" gives 0, 1, 8 and 345678; "%d" reads decimal, so a leading zero does not
    // make a number octal.
    if (sscanf(line.c_str(), "%9d:%9d:%9d.%9d", &hours, &minutes, &seconds, &fraction) != 4) {
        return false;
    }
    stamp.hours = hours;
    stamp.minutes = minutes;
    stamp.seconds = seconds;
    stamp.fraction = fraction;
    return true;
}

std::vector<std::string> new_guest_log_lines(const std::string& log, VBOX_TIMESTAMP& last) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A last line without a line feed is left out and does not advance last, so a later call can
    // return it once it is complete.
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = log.substr(start, end - start);
        size_t marker = line.find(kGuestLogMarker);
        if (marker == std::string::npos) continue;
        VBOX_TIMESTAMP stamp;
        if (!parse_log_timestamp(line, stamp)) continue;
        // Equal stamps are skipped too, so a line read again from an overlapping part of the log
        // is not returned twice.
        if (!(stamp > last)) continue;
        last = stamp;
        lines.push_back(line.substr(marker));
    }
    return lines;
}

void trim_partial_first_line(std::string& tail, unsigned max_bytes) {
    // With max_bytes of 8192 the bound is 8077: a tail of 8076 bytes is kept whole, one of 8077
    // loses its first line. The signed arithmetic keeps a max_bytes below 115 from wrapping to a
    // huge bound.
    if (static_cast<long long>(tail.size()) < static_cast<long long>(max_bytes) - kTailCutSlack) {
        return;
    }
    size_t newline = tail.find('\n');
    tail.erase(0, newline == std::string::npos ? tail.size() : newline + 1);
}

bool log_shows_vm_extensions_disabled(const std::string& log) {
    // The VMX names come from Intel's extensions and the SVM names from AMD's; one match anywhere
    // in the log is enough.
    return contains_any(log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                              "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

bool log_shows_vm_extensions_in_use(const std::string& log) {
    return contains_any(log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool log_shows_vm_extensions_unsupported(const std::string& log) {
    return contains_any(log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool log_shows_power_up_failure(const std::string& log) {
    // The whole text has to match, letter case included, so the same code in another message does
    // not count.
    return contains(log, "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))");
}

bool log_shows_host_out_of_memory(const std::string& log) {
    // Both names are listed because neither contains the other.
    return contains_any(log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool log_shows_guest_out_of_memory(const std::string& log) {
    return contains(log, "EXIT_OUT_OF_MEMORY");
}

}  // namespace vbox_probe
