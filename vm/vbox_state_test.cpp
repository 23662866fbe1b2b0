// The VM state's transitions, and the model's state of each machine state.
#include "vm/vbox_state.h"

#include <gtest/gtest.h>

#include "vm/vbox_output.h"

namespace {

// Checks the VM state as pure value logic, with no VBoxManage command run. Transitions are tried
// from each state listed here, and machine state names are passed through vm_state_flags and
// vm_state_of to a model state and its online answer. A state added to VM_STATE has to be added to
// this array and to the pause and resume table by hand, or it goes untested.
const VM_STATE kAll[] = {VM_STATE::OFF,    VM_STATE::RUNNING,   VM_STATE::PAUSED,
                         VM_STATE::SAVING, VM_STATE::RESTORING, VM_STATE::CRASHED};

// Covers all 36 pairs, so the result may not depend on the state before: even CRASHED gives way to
// an observed RUNNING.
TEST(VmState, AnObservedStateAlwaysHolds) {
    for (VM_STATE from : kAll) {
        for (VM_STATE seen : kAll) {
            EXPECT_EQ(vm_state_after(from, VM_EVENT::OBSERVED, seen), seen);
        }
    }
}

TEST(VmState, APauseOrResumeMovesOnlyTheStatesItCanMove) {
    struct Case {
        VM_STATE from;
        VM_STATE after_pause;
        VM_STATE after_resume;
    } cases[] = {
        // A pause VirtualBox carried out on a VM the model had not yet seen
        // come up leaves it paused.
        {VM_STATE::OFF, VM_STATE::PAUSED, VM_STATE::OFF},
        {VM_STATE::RUNNING, VM_STATE::PAUSED, VM_STATE::RUNNING},
        {VM_STATE::PAUSED, VM_STATE::PAUSED, VM_STATE::RUNNING},
        {VM_STATE::SAVING, VM_STATE::SAVING, VM_STATE::SAVING},
        {VM_STATE::RESTORING, VM_STATE::RESTORING, VM_STATE::RESTORING},
        {VM_STATE::CRASHED, VM_STATE::CRASHED, VM_STATE::CRASHED},
    };
    for (const Case& c : cases) {
        // Shows the state as its number in the enum, for example 3 for SAVING.
        SCOPED_TRACE(static_cast<int>(c.from));
        // The observed argument is left at its default, OFF. A transition that used it by mistake
        // would show up, for example, as OFF in the RUNNING row.
        EXPECT_EQ(vm_state_after(c.from, VM_EVENT::PAUSE_DONE), c.after_pause);
        EXPECT_EQ(vm_state_after(c.from, VM_EVENT::RESUME_DONE), c.after_resume);
    }
}

// Names are matched exactly and by case, so "Running" and the empty name fall back to OFF. A name
// can also mislead: "deletingsnapshotlivepaused" counts as RUNNING, not PAUSED.
TEST(VmState, EachMachineStateHasOneModelState) {
    struct Case {
        const char* machine_state;
        VM_STATE state;
        bool online;
    } cases[] = {
        {"running", VM_STATE::RUNNING, true},
        {"starting", VM_STATE::RUNNING, true},
        {"stopping", VM_STATE::RUNNING, true},
        {"livesnapshotting", VM_STATE::RUNNING, true},
        {"deletingsnapshotlivepaused", VM_STATE::RUNNING, true},
        {"paused", VM_STATE::PAUSED, true},
        {"saving", VM_STATE::SAVING, true},
        {"restoring", VM_STATE::RESTORING, true},
        {"aborted", VM_STATE::CRASHED, false},
        {"gurumeditation", VM_STATE::CRASHED, false},
        {"poweroff", VM_STATE::OFF, false},
        {"saved", VM_STATE::OFF, false},
        {"Running", VM_STATE::OFF, false},
        {"", VM_STATE::OFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine_state);
        vboxmanage::VM_STATE_FLAGS flags;
        vboxmanage::vm_state_flags(c.machine_state, flags);
        VM_STATE state = vm_state_of(flags);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(vm_state_online(state), c.online);
    }
}

}  // namespace
