// Pure readers of what VirtualBox prints and logs: VBoxManage output of the
// VM operations, the environment and metrics queries, and VBox.log text.
// They take untrusted text and never log; every input gives a defined answer,
// never worse than "not found".
#ifndef VMPILOT_VM_VBOX_OUTPUT_H
#define VMPILOT_VM_VBOX_OUTPUT_H

#include <string>
#include <vector>

#include "vm/vbox_base.h"

namespace vboxmanage {

// Result of one command from its output: the code of the first
// "Details: code NAME (0x...)" line when there is one (VBoxManage's name for
// the failed call's result), else the value of the first "(0x...)" (text up
// to the next ')' read as hexadecimal), 0 when there is none, and
// 0x800706BA whenever the output names RPC_S_SERVER_UNAVAILABLE.
int result_code_of(const std::string& output);

// Output of a command that exited non-zero, read as a refusal without a
// result code: anything (an "error:" line, a usage message, nothing at all)
// but the answers that a flow goes on after (no snapshots to list or
// restore, a control command on a VM that has just stopped). VirtualBox
// exits non-zero for no command it carried out.
bool reports_refusal(const std::string& output);

// Output of a control command that VirtualBox answered with the machine not
// running: the runner counts it as done, yet nothing changed.
bool reports_not_running(const std::string& output);

// The machine state of `showvminfo --machinereadable` output: the text
// after VMState=" up to the next double quote (or the end). False when the
// output has no VMState=".
bool parse_vm_state(const std::string& showvminfo_output, std::string& state);

struct VM_STATE_FLAGS {
    bool online = false;
    bool suspended = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
};

// Flags of a machine state (exact, case-sensitive). False, with all flags
// false, for a state outside the table of running-type and crashed states.
bool vm_state_flags(const std::string& state, VM_STATE_FLAGS& flags);

// UUIDs of the snapshots that a clean-up deletes, in deletion order: the
// list's complete lines from the last to the first, stopping at a line
// saying the machine has no snapshots; without delete_active the current
// snapshot (marked '*') is kept; lines without "(UUID: " are skipped.
std::vector<std::string> snapshot_uuids_to_delete(const std::string& list_output,
                                                  bool delete_active);

// The current snapshot of `snapshot <vm> list` output: the line that
// VirtualBox marks with a trailing '*', "Name: <name> (UUID: <uuid>) *"
// (the last " (UUID: " on the line ends the name). False when no complete
// line is marked.
bool current_snapshot(const std::string& list_output, std::string& name, std::string& uuid);

// The UUID that `snapshot <vm> take` prints ("Snapshot taken. UUID: <uuid>");
// false when the output has none.
bool taken_snapshot_uuid(const std::string& take_output, std::string& uuid);

// The elapsed seconds a checkpoint snapshot's name carries: "kelpa_"
// followed by decimal digits only, at most 2147483647.
bool snapshot_name_seconds(const std::string& name, int& seconds);

// showvminfo --machinereadable output lists the machine name (with '"'
// and '\' escaped by a backslash, as VBoxManage prints them).
bool showvminfo_lists_name(const std::string& showvminfo_output, const std::string& name);

// The machine's settings file from showvminfo output: the first CfgFile="..."
// line (machine-readable, unescaped) or "Config file:" line; false (path
// untouched) when there is none or it is empty or malformed.
bool showvminfo_config_file(const std::string& showvminfo_output, std::string& path);

// showhdinfo output describes a medium VirtualBox knows.
bool showhdinfo_shows_known_disk(const std::string& showhdinfo_output);

// showhdinfo output of a stale media registry entry: the registry holds
// another image (another UUID) at the same path, so the entry is
// inaccessible ("UUID {...} of the medium '...' does not match the value
// {...} stored in the media registry").
bool showhdinfo_shows_stale_entry(const std::string& showhdinfo_output);

// The UUID of the first VM holding the medium in showhdinfo output (after
// "(UUID: " up to the next ')'); false when no VM holds it.
bool showhdinfo_holder_uuid(const std::string& showhdinfo_output, std::string& uuid);

// One medium attached to a VM, from showvminfo --machinereadable
// ("<controller>-<port>-<device>"="<medium>" of a listed controller).
struct MEDIUM_ATTACHMENT {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string medium;
};

// Every attachment that holds a medium (empty slots, "none" and
// "emptydrive" are left out), in output order.
std::vector<MEDIUM_ATTACHMENT> medium_attachments(const std::string& showvminfo_output);

// One entry of "list hdds", "list dvds" or "list floppies".
struct REGISTERED_MEDIUM {
    std::string uuid;
    std::string location;
};

// The entries of a media list: each "UUID:" line starts one, its
// "Location:" line gives the path; entries without a UUID are left out.
std::vector<REGISTERED_MEDIUM> registered_media(const std::string& list_output);

// A job or clock value truncated toward zero to an int, clamped to the int
// range (NaN gives 0), for the whole numbers placed in command lines.
int truncate_to_int(double value);

// Environment and metrics queries.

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

// The process id of VirtualBox's own "Process ID: " header line of a
// VBox.log: a line that holds nothing but its time stamp, the label and the
// number. The header comes before any line of the guest's log, so the
// search ends at the first of those: a guest cannot name the process.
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

}  // namespace vboxmanage

#endif
