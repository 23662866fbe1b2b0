/*
 * Answers VBoxManage command lines from fixed texts and a little host data, without running them.
 * run hands each line to the callback and then asks answer, which tries the known queries in turn
 * and treats whatever is left as a success without output. The processor count and the network
 * interfaces come from the real host, so a plan fits the machine it is made on.
 */
#include "driver/planning_env.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

const char* const kPlannedVirtualBoxVersion = "7.0.14r161095";

namespace {

// Matches a whole word with a space before it and a space or the line's end after it. For
// "VBoxManage --version" the second test compares the last 10 of 20 characters; the size check
// keeps that subtraction from wrapping.
bool has_word(const std::string& line, const std::string& word) {
    return line.find(" " + word + " ") != std::string::npos ||
           (line.size() >= word.size() + 1 &&
            line.compare(line.size() - word.size() - 1, word.size() + 1, " " + word) == 0);
}

// `started` is set even for a non-zero status, so a refusal reads as VirtualBox's answer and not
// as a command that could not be run.
COMMAND_RESULT answered(int exit_status, std::string output) {
    COMMAND_RESULT r;
    r.started = true;
    r.exit_status = exit_status;
    r.output = std::move(output);
    return r;
}

// The host's network interfaces other than the loopback, as VirtualBox
// lists the ones it can bridge to; sorted, so that a plan reads the same
// each time.
std::string bridgeable_interfaces() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/sys/class/net")) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // Keeps at most 64 names; a directory that cannot be opened gives an empty list.
            if (name != "." && name != ".." && name != "lo" && names.size() < 64) {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) out += "Name:            " + name + "\n\n";
    return out;
}

}  // namespace

PLANNING_ENV::PLANNING_ENV(std::function<void(const std::string&)> on_command)
    : on_command_(std::move(on_command)), clock_(static_cast<double>(time(nullptr))) {}

COMMAND_RESULT PLANNING_ENV::run(const std::string& command_line, const RUN_LIMITS& /*limits*/) {
    // Called before the answer is made, so the command is on record by the time the caller sees
    // its result.
    if (on_command_) on_command_(command_line);
    return answer(command_line);
}

COMMAND_RESULT PLANNING_ENV::answer(const std::string& line) {
    if (has_word(line, "--version"))
        return answered(0, std::string(kPlannedVirtualBoxVersion) + "\n");
    if (line.find(" list hostinfo") != std::string::npos) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf returns -1 when it cannot tell, so the count is held at 1 or more.
        if (n < 1) n = 1;
        return answered(0, "Host Information:\n\nProcessor online count: " + std::to_string(n) +
                               "\nProcessor count: " + std::to_string(n) + "\n");
    }
    if (line.find(" list systemproperties") != std::string::npos) {
        return answered(
            0, "API version:                     7_0\nDefault Guest Additions ISO:     \n");
    }
    if (line.find(" list extpacks") != std::string::npos) {
        return answered(0, "Extension Packs: 0\n");
    }
    if (line.find(" list bridgedifs") != std::string::npos) {
        return answered(0, bridgeable_interfaces());
    }
    // A fresh VirtualBox knows no VM, so it has none to show.
    if (line.find(" showvminfo ") != std::string::npos) {
        return answered(1,
                        "VBoxManage: error: Could not find a registered machine with that name\n"
                        "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), "
                        "component VirtualBoxWrap, interface IVirtualBox\n");
    }
    // Only the listing fails; taking, restoring or deleting a snapshot falls through to the
    // success below.
    if (line.find(" snapshot ") != std::string::npos && has_word(line, "list")) {
        return answered(1, "This machine does not have any snapshots\n");
    }
    // Lists of VMs and media are empty; every command that builds or
    // changes something succeeds without output.
    return answered(0, "");
}
