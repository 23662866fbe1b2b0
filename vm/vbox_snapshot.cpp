// Checkpoints as VirtualBox snapshots: take one and drop the older ones,
// delete stale ones, restore the current one.
#include <string>

#include "lib/wrapper_log.h"
#include "vm/vbox_codes.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

int VBOX_VM::create_snapshot(double elapsed_time) {
    if (job().disable_automatic_checkpoints) return 0;
    wrapper_log("Creating new snapshot for VM.");
    // A VM found paused (the client's suspension, or a quit that saves the
    // state next) is left paused.
    bool was_paused = is_suspended();
    // A pause stopped for the client's quit or abort takes no snapshot: the
    // loop acts on the request next.
    if (!was_paused && pause() == VBOX_COMMAND_ABANDONED) return VBOX_COMMAND_ABANDONED;

    state_watch_.expect_change();
    const std::string name = "kelpa_" + std::to_string(truncate_to_int(elapsed_time));
    std::string command = "snapshot " + shell_quote(vm_identifier_) + " take " + name;
    std::string output;
    int rc = runner().popen(command, output, VBM_OPTIONS("create new snapshot").snapshot());
    if (rc) return rc;
    std::string taken_uuid;
    bool uuid_printed = taken_snapshot_uuid(output, taken_uuid);

    if (!was_paused) resume();
    poll(false);
    std::string list;
    rc = list_snapshots(list, true);
    if (rc) return rc;
    // Only a snapshot VirtualBox shows is a checkpoint: a take that reported
    // success without making one would otherwise move the job's progress
    // past anything a restart can restore.
    std::string current_name, current_uuid;
    if (!current_snapshot(list, current_name, current_uuid) || current_name != name ||
        (uuid_printed && current_uuid != taken_uuid)) {
        wrapper_log(
            "ERROR: VirtualBox does not show the snapshot '%s' as the VM's current snapshot; "
            "no checkpoint was made.",
            name.c_str());
        return VBOX_SNAPSHOT_NOT_TAKEN;
    }
    rc = delete_stale_snapshots(list, false, true);
    if (rc) return rc;
    wrapper_log("Checkpoint completed.");
    return 0;
}

int VBOX_VM::list_snapshots(std::string& output, bool report) {
    std::string command = "snapshot " + shell_quote(vm_identifier_) + " list ";
    return runner().popen(command, output,
                          VBM_OPTIONS("enumerate snapshot(s)").query().report(report).retry(false));
}

int VBOX_VM::delete_stale_snapshots(const std::string& list, bool delete_active, bool report) {
    const std::string vm = shell_quote(vm_identifier_);
    for (const std::string& uuid : snapshot_uuids_to_delete(list, delete_active)) {
        wrapper_log("Deleting stale snapshot.");
        std::string delete_command = "snapshot " + vm + " delete " + shell_quote(uuid) + " ";
        std::string delete_output;
        int rc = runner().popen(
            delete_command, delete_output,
            VBM_OPTIONS("delete stale snapshot").snapshot().report(report).retry(false));
        if (rc) return rc;
    }
    return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    std::string list;
    int rc = list_snapshots(list, !delete_active);
    if (rc) return rc;
    return delete_stale_snapshots(list, delete_active, !delete_active);
}

int VBOX_VM::restore_snapshot() {
    if (job().disable_automatic_checkpoints) return 0;
    wrapper_log("Restore from previously saved snapshot.");
    state_watch_.expect_change();
    std::string command = "snapshot " + shell_quote(vm_identifier_) + " restorecurrent ";
    std::string output;
    int rc = runner().popen(command, output,
                            VBM_OPTIONS("restore current snapshot").snapshot().retry(false));
    if (rc) return rc;
    // VirtualBox answers a VM without snapshots this way (exit status 1, no
    // code): nothing was restored.
    if (output.find("does not have any snapshots") != std::string::npos) return VBOX_NO_SNAPSHOT;
    wrapper_log("Restore completed.");
    return 0;
}

int VBOX_VM::get_current_snapshot_name(std::string& name) {
    std::string list;
    int rc = list_snapshots(list, false);
    if (rc) return rc;
    std::string uuid;
    return current_snapshot(list, name, uuid) ? 0 : VBOX_NO_SNAPSHOT;
}

}  // namespace vboxmanage
