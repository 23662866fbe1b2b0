// Checkpoints as VirtualBox snapshots: take one and drop the older ones,
// delete stale ones, restore the current one.
#include <string>

#include "lib/wrapper_log.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace vboxmanage {

// Pauses the VM, takes the snapshot, resumes, and only then deletes older ones, so a failed take
// leaves the earlier checkpoints in place. A failed take also returns before the resume, leaving
// the VM paused. The name uses whole seconds: 3599.9 gives kelpa_3599.
int VBOX_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;
    wrapper_log("Creating new snapshot for VM.");
    // A VM found paused (the client's suspension, or a quit that saves the
    // state next) is left paused.
    bool was_paused = suspended;
    if (!was_paused) pause();

    state_watch_.expect_change();
    std::string command = "snapshot " + shell_quote(vm_identifier) + " take kelpa_" +
                          std::to_string(truncate_to_int(elapsed_time));
    std::string output;
    int rc = vbm_popen(command, output, VBM_OPTIONS("create new snapshot"));
    if (rc) return rc;

    if (!was_paused) resume();
    poll(false);
    rc = cleanup_snapshots(false);
    if (rc) return rc;
    wrapper_log("Checkpoint completed.");
    return 0;
}

// With delete_active the current snapshot goes too, and failures are returned but not reported.
int VBOX_VM::cleanup_snapshots(bool delete_active) {
    const std::string vm = shell_quote(vm_identifier);
    std::string command = "snapshot " + vm + " list ";
    std::string output;
    int rc =
        vbm_popen(command, output,
                  VBM_OPTIONS("enumerate snapshot(s)").query().report(!delete_active).retry(false));
    if (rc) return rc;

    // The list comes back last line first, so nested snapshots go before their parents.
    for (const std::string& uuid : snapshot_uuids_to_delete(output, delete_active)) {
        wrapper_log("Deleting stale snapshot.");
        std::string delete_command = "snapshot " + vm + " delete " + shell_quote(uuid) + " ";
        std::string delete_output;
        rc = vbm_popen(delete_command, delete_output,
                       VBM_OPTIONS("delete stale snapshot").report(!delete_active).retry(false));
        // The first failure ends the loop; the remaining snapshots stay.
        if (rc) return rc;
    }
    return 0;
}

// The command names no snapshot: VirtualBox picks the current one, normally the latest taken.
int VBOX_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    wrapper_log("Restore from previously saved snapshot.");
    state_watch_.expect_change();
    std::string command = "snapshot " + shell_quote(vm_identifier) + " restorecurrent ";
    std::string output;
    int rc = vbm_popen(command, output, VBM_OPTIONS("restore current snapshot").retry(false));
    if (rc) return rc;
    wrapper_log("Restore completed.");
    return 0;
}

}  // namespace vboxmanage
