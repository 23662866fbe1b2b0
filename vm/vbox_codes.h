// Result codes of VM operations besides 0 and the platform error numbers
// (lib/error_numbers.h): the COM and VirtualBox codes that VBoxManage prints
// as "(0x...)", held as signed 32-bit values the way the operations return
// them, and the VM layer's own codes.
#ifndef VMPILOT_VM_VBOX_CODES_H
#define VMPILOT_VM_VBOX_CODES_H

#include "lib/error_numbers.h"

// Named as VBoxManage prints them ("code VBOX_E_FILE_ERROR (0x80bb0004)").
constexpr int VBOX_E_OBJECT_NOT_FOUND = static_cast<int>(0x80BB0001u);
constexpr int VBOX_E_INVALID_VM_STATE = static_cast<int>(0x80BB0002u);
constexpr int VBOX_E_VM_ERROR = static_cast<int>(0x80BB0003u);
constexpr int VBOX_E_FILE_ERROR = static_cast<int>(0x80BB0004u);
// Another VirtualBox management application holds the session lock of the VM.
constexpr int VBOX_E_INVALID_OBJECT_STATE = static_cast<int>(0x80BB0007u);
constexpr int NS_ERROR_FAILURE = static_cast<int>(0x80004005u);
constexpr int E_INVALIDARG = static_cast<int>(0x80070057u);
// VirtualBox's service failed to start or to answer.
constexpr int CO_E_SERVER_EXEC_FAILURE = static_cast<int>(0x80080005u);
// VirtualBox's service went away during the call; VBoxManage may print the
// name without a code.
constexpr int RPC_S_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

// The VM layer's own codes. The start-up's VM steps stop with this one when the job must not go
// on now (the client asked to quit or stopped answering, or a query timed
// out); the driver answers it by cleaning up the VM environment and exiting
// temporarily.
constexpr int VBOX_CLEANUP_REQUESTED = -1000;

// is_registered's answer, and the start-up's, when the VM registered under the job's
// name has its folder outside this slot: another task's VM (two tasks
// without a client share one name), which the job must neither use nor
// remove. The driver exits temporarily.
constexpr int VBOX_FOREIGN_VM = -1001;

// A VBoxManage command other than a query still ran at the deadline of its
// kind and was killed (a query gives ERR_TIMEOUT). A command that changes the
// VM leaves its state in doubt.
constexpr int VBOX_COMMAND_TIMED_OUT = -1002;

// A VBoxManage command was stopped because the client asked to quit or abort
// (or stopped answering) while it ran; the loop acts on the request next.
constexpr int VBOX_COMMAND_ABANDONED = -1003;

// A VBoxManage command printed more than the runner keeps and was stopped.
constexpr int VBOX_OUTPUT_TOO_LONG = -1004;

// Result of a command that exited non-zero without printing a result code,
// other than an answer a flow goes on after (see vboxmanage::reports_refusal);
// never retried.
constexpr int VBOX_REFUSED_WITHOUT_CODE = ERR_RESULT_START;

// restore_snapshot's result when VirtualBox has no snapshot of the VM to
// restore; the start-up then starts the VM from the beginning.
constexpr int VBOX_NO_SNAPSHOT = ERR_NOT_FOUND;

// create_snapshot's result when the snapshot list that follows the take does
// not show the snapshot just taken as the current one: no checkpoint.
constexpr int VBOX_SNAPSHOT_NOT_TAKEN = ERR_NOT_FOUND;

// create_vm's result for a bridged job on a host without a bridgeable
// interface: a host condition, the job is tried again later.
constexpr int VBOX_NO_BRIDGED_INTERFACE = ERR_NO_NETWORK_CONNECTION;

#endif
