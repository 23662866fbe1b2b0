// Pure readers of VBoxManage output used by the VM operations. They take
// untrusted text and never log; every input gives a defined answer.
#ifndef VMPILOT_VM_VBOX_OUTPUT_H
#define VMPILOT_VM_VBOX_OUTPUT_H

#include <string>
#include <vector>

namespace vboxmanage {

// Result of one command from its output: the code of the first
// "Details: code NAME (0x...)" line when there is one (VBoxManage's name for
// the failed call's result), else the value of the first "(0x...)" (text up
// to the next ')' read as hexadecimal), 0 when there is none, and
// 0x800706BA whenever the output names RPC_S_SERVER_UNAVAILABLE.
int result_code_of(const std::string& output);

// Output of a command that exited non-zero says VirtualBox refused it
// without a result code: an "error:" line or a usage message. The answers
// that a flow goes on after (no snapshots to list, a control command on a
// VM that has just stopped) are not refusals.
bool reports_refusal(const std::string& output);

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

// showvminfo --machinereadable output lists the machine name (with '"'
// and '\' escaped by a backslash, as VBoxManage prints them).
bool showvminfo_lists_name(const std::string& showvminfo_output, const std::string& name);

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

}  // namespace vboxmanage

#endif
