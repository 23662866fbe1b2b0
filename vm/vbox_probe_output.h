// Pure readers of what VirtualBox prints and logs: VBoxManage output of the
// environment and metrics queries, and VBox.log text. They take text from
// outside, so every one of them accepts any bytes and never fails harder
// than returning "not found".
#ifndef VMPILOT_VM_VBOX_PROBE_OUTPUT_H
#define VMPILOT_VM_VBOX_PROBE_OUTPUT_H

#include <string>
#include <vector>

#include "vm/vbox_base.h"

namespace vbox_probe {

// "major.minor.release" at the start of text (blanks before each number are
// skipped, as "%d" does). Numbers longer than 9 digits do not read.
bool scan_version(const char* text, int& major, int& minor, int& release);

// `VBoxManage --version` output to "%d.%d.%d" and the display text
// "VirtualBox VboxManage Interface (Version: %d.%d.%d)", read from the first
// line that begins with a version (lines of a warning may come first);
// "Unknown" forms when no line does.
void parse_version_output(const std::string& output, std::string& version, std::string& display);

// The checks of `list hostinfo` output, in order, each later match
// overwriting message. command_succeeded is the runner's verdict. Appends
// the warnings to log in the order they are due. Returns whether VirtualBox
// is usable; message is untouched when no check matches.
bool check_hostinfo(const std::string& output, bool command_succeeded, std::string& message,
                    std::vector<std::string>& log);

// `list extpacks` lists the pack with the remote desktop server, under its
// name up to 7.0 or from 7.1 on.
bool extpack_listed(const std::string& output);

// The text after label up to the end of its line, white space stripped;
// false (value untouched) when the label is absent.
bool value_after_label(const std::string& output, const std::string& label, std::string& value);

// Sum of the values of every c="..." attribute of `debugvm statistics` output.
double sum_counter_values(const std::string& output);

// The number at the start of text as a process id, 1 to INT_MAX.
bool parse_process_id(const std::string& text, int& pid);

// The process id from the first "Process ID: " line of a VBox.log.
bool find_vm_process_id(const std::string& log, int& pid);

// The "%d:%d:%d.%d" time stamp at the start of a VBox.log line.
bool parse_log_timestamp(const std::string& line, VBOX_TIMESTAMP& stamp);

// The guest's log lines of log that are newer than last: for every complete
// line holding "Guest Log:" with a readable, strictly later time stamp, the
// text from "Guest Log:" on. last advances to the newest one.
std::vector<std::string> new_guest_log_lines(const std::string& log, VBOX_TIMESTAMP& last);

// Drops the first (probably incomplete) line of a tail read of max_bytes
// when the tail is within 115 bytes of that limit; no line feed at all
// leaves nothing.
void trim_partial_first_line(std::string& tail, unsigned max_bytes);

// The failure classes recognised in a VM log.
bool log_shows_vm_extensions_disabled(const std::string& log);
bool log_shows_vm_extensions_in_use(const std::string& log);
bool log_shows_vm_extensions_unsupported(const std::string& log);
bool log_shows_power_up_failure(const std::string& log);
bool log_shows_host_out_of_memory(const std::string& log);
bool log_shows_guest_out_of_memory(const std::string& log);

}  // namespace vbox_probe

#endif
