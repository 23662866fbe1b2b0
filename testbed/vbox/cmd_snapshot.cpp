// snapshot <vm> take|list|delete|restorecurrent|restore
#include <unistd.h>

#include "testbed/vbox/commands.h"
#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"
#include "testbed/vbox/vm_control.h"

namespace standin {

namespace {

// Implements the snapshot command on a machine's flat list of snapshots, which becomes a tree
// because each entry holds its parent's UUID. cmd_snapshot checks the verb, takes the home lock,
// loads the registry and finds the machine, then hands over to take, list, remove or restore. The
// last three verbs that change something edit the Machine in memory and make it permanent with one
// save_settings call near their end, so an error return before that leaves the settings unsaved.
// Success text is printed only after that save.
const char kFile[] = "VBoxManageSnapshot.cpp";

int no_snapshots() {
    out("This machine does not have any snapshots\n");
    return 1;
}

// VBox.log lines of VirtualBox 7.0 for a snapshot of a running or paused VM
// (not --live): the VM is suspended while its state is saved.
void log_snapshot_states(Env& env, const Machine& m) {
    // Writes one log line for a transition. The calls below have to form an unbroken chain, each
    // "from" being the previous "to".
    auto change = [&](const char* from, const char* to) {
        env.vm_log(m, std::string("Changing the VM state from '") + from + "' to '" + to + "'");
    };
    // A paused VM is already suspended, so it skips the steps into and out of suspension: its
    // chain is SUSPENDED, SAVING, SUSPENDED, while a running one starts and ends at RUNNING.
    bool running = m.state == "running";
    env.vm_log(m, "Console: Machine state changed to 'OnlineSnapshotting'");
    env.vm_log(m, "Saving state of VM, reason 'Snapshot'");
    if (running) {
        change("RUNNING", "SUSPENDING");
        change("SUSPENDING", "SUSPENDED");
    }
    change("SUSPENDED", "SAVING");
    env.vm_log(m, "SSM: Successfully saved the VM state to '<remote-machine>'");
    change("SAVING", "SUSPENDED");
    if (running) {
        env.vm_log(m, "Resuming VM execution, reason 'Snapshot'");
        change("SUSPENDED", "RESUMING");
        change("RESUMING", "RUNNING");
        env.vm_log(m, "Console: Machine state changed to 'Running'");
    } else {
        env.vm_log(m, "Console: Machine state changed to 'Paused'");
    }
}

// Records the machine's present position as a new child of the current snapshot and makes it the
// current one. The name is taken by position from a[2], so options are read from index 3 on.
int take(Env& env, Machine& m, const Args& a) {
    if (a.size() < 3) return syntax_error("snapshot", "Missing snapshot name");
    std::string description;
    bool live = false;
    // The loop has no increment of its own: option_value moves i past what it consumes, and the
    // plain flags step it by hand. A branch that does neither would loop forever.
    for (size_t i = 3; i < a.size();) {
        std::string v;
        if (option_value(a, &i, "--description", &v))
            description = v;
        else if (option_value(a, &i, "--uniquename", &v))
            continue;
        else if (a[i] == "--live")
            live = true, i++;
        else if (a[i] == "--pause")
            i++;
        else
            return syntax_error("snapshot", "Invalid parameter '" + a[i] + "'");
    }
    // These states are refused because the VM is between two stable conditions or has crashed, so
    // there is no settled state to record.
    if (m.state == "gurumeditation" || m.state == "starting" || m.state == "restoring" ||
        m.state == "stopping" || m.state == "saving") {
        ApiError e;
        e.message =
            "Cannot take a snapshot of the machine while it is changing the state (machine "
            "state: " +
            console_state_name(m.state) + ")";
        e.code = kInvalidVmState;
        e.context =
            "TakeSnapshot(Bstr(name).raw(), Bstr(desc).raw(), fPause, "
            "bstrSnapshotId.asOutParam(), progress.asOutParam())";
        e.file = kFile;
        return api_error(e);
    }
    Snapshot s;
    s.uuid = new_uuid();
    s.name = a[2];
    s.description = description;
    // With no snapshot yet, current_snapshot is empty, and the empty parent is what marks a root
    // for the listing functions.
    s.parent = m.current_snapshot;
    s.time_stamp = now_wall();
    if (m.state == "running" || m.state == "paused") {
        // Only a running VM without --live needs the freeze. The position is read between
        // freeze_vm and thaw_vm so that it cannot move on while it is sampled; a paused VM stands
        // still already, and --live accepts sampling in motion.
        bool briefly = m.state == "running" && !live;
        if (briefly) freeze_vm(m);
        s.online = true;
        s.position = format_position(current_run_state(m).position);
        if (briefly) thaw_vm(m);
        if (!live) log_snapshot_states(env, m);
    } else if (m.state == "saved") {
        // A saved machine has no process to ask, so the position comes from its state file. If
        // that file cannot be read, the snapshot is still taken, but as an offline one without a
        // position.
        RunState r;
        s.online = read_run_state(m.state_file, &r);
        if (s.online) s.position = format_position(r.position);
    }
    m.snapshots.push_back(s);
    // Must follow the parent assignment above: set earlier, the snapshot would become its own
    // parent and no walk from the root would reach it.
    m.current_snapshot = s.uuid;
    if (save_settings(m)) return 1;
    progress_done();
    out("Snapshot taken. UUID: " + s.uuid + "\n");
    return 0;
}

// Walks the tree depth first by scanning the whole flat list for children of the given parent, so
// siblings appear in the order they are stored. The first call passes an empty parent and depth 0.
void list_tree(const Machine& m, const std::string& parent, int depth, bool details,
               std::string* o) {
    for (const auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        // Three spaces for a root and three more for each level: depth 2 gives 3 + 3 * 2 = 9.
        std::string indent(static_cast<size_t>(3 + 3 * depth), ' ');
        *o += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
              (s.uuid == m.current_snapshot ? " *" : "") + "\n";
        if (details && !s.description.empty()) {
            *o += indent + "   Description: " + s.description + "\n";
        }
        list_tree(m, s.uuid, depth + 1, details, o);
    }
}

// Same walk as list_tree, with the place in the tree put into the key instead of the indent. A
// root uses the bare key, its first child gets SnapshotName-1, and that child's second child
// SnapshotName-1-2.
void list_machine_readable(const Machine& m, const std::string& parent, const std::string& sfx,
                           std::string* o) {
    int n = 0;
    for (const auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        // The counter runs per parent and starts again in each recursive call, so a number is
        // unique only together with the suffix in front of it.
        std::string k = parent.empty() ? sfx : sfx + "-" + std::to_string(++n);
        *o +=
            "SnapshotName" + k + "=\"" + s.name + "\"\nSnapshotUUID" + k + "=\"" + s.uuid + "\"\n";
        list_machine_readable(m, s.uuid, k, o);
    }
}

int list(const Machine& m, const Args& a) {
    bool details = false, mr = false;
    for (size_t i = 2; i < a.size(); i++) {
        if (a[i] == "--details")
            details = true;
        else if (a[i] == "--machinereadable")
            mr = true;
        else
            return syntax_error("snapshot", "Invalid parameter '" + a[i] + "'");
    }
    // An empty list counts as a failure with exit code 1, but only after the options have been
    // accepted.
    if (m.snapshots.empty()) return no_snapshots();
    std::string o;
    if (mr) {
        list_machine_readable(m, "", "", &o);
        if (const Snapshot* c = m.current()) {
            o += "CurrentSnapshotName=\"" + c->name + "\"\nCurrentSnapshotUUID=\"" + c->uuid +
                 "\"\nCurrentSnapshotNode=\"SnapshotName\"\n";
        }
    } else {
        list_tree(m, "", 0, details, &o);
    }
    out(o);
    return 0;
}

// Picks the wording from the form of the key: one that looks like a UUID is shown in a single pair
// of braces, whether or not the user typed them, and anything else is quoted as a name.
int snapshot_not_found(const std::string& key) {
    ApiError e;
    e.message = looks_like_uuid(key)
                    ? "Could not find a snapshot with UUID {" + strip_braces(key) + "}"
                    : "Could not find a snapshot named '" + key + "'";
    e.code = kObjectNotFound;
    e.context = "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())";
    e.file = kFile;
    return api_error(e);
}

// Takes one snapshot out of the tree and joins its child to its parent. With A, B, C in a line,
// deleting B leaves C under A, and if B was current, A becomes current.
int remove(Machine& m, const Args& a) {
    if (a.size() != 3) return syntax_error("snapshot", "Expecting snapshot name only");
    Snapshot* s = m.find_snapshot(a[2]);
    if (!s) return snapshot_not_found(a[2]);
    int children = 0;
    for (const auto& c : m.snapshots) children += c.parent == s->uuid ? 1 : 0;
    // At most one child is allowed, so the relinking below never moves more than one entry.
    if (children > 1) {
        ApiError e;
        e.message = "Snapshot '" + s->name + "' of the machine '" + m.name +
                    "' has more than one child snapshot (" + std::to_string(children) + ")";
        e.code = kInvalidObjectState;
        e.context = "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())";
        e.file = kFile;
        return api_error(e);
    }
    // VirtualBox prints this line before its progress, but its standard
    // output reaches a pipe only when it exits, after the progress (standard
    // error): through a pipe the line comes last.
    std::string deleting = "Deleting snapshot '" + s->name + "' (" + s->uuid + ")\n";
    // Copied before the list is edited, because erasing shifts the later elements and s could then
    // refer to another snapshot.
    std::string uuid = s->uuid, parent = s->parent;
    for (auto& c : m.snapshots) {
        if (c.parent == uuid) c.parent = parent;
    }
    // Deleting the only snapshot leaves this empty, since a root's parent is empty.
    if (m.current_snapshot == uuid) m.current_snapshot = parent;
    for (size_t i = 0; i < m.snapshots.size(); i++) {
        if (m.snapshots[i].uuid == uuid) {
            m.snapshots.erase(m.snapshots.begin() + static_cast<long>(i));
            break;
        }
    }
    if (save_settings(m)) return 1;
    progress_done();
    out(deleting);
    return 0;
}

// Serves both restore verbs; current selects the machine's current snapshot in place of a name,
// which also changes how many arguments are accepted.
int restore(Machine& m, const Args& a, bool current) {
    if (current && a.size() != 2) return syntax_error("snapshot", "Too many parameters");
    if (!current && a.size() != 3) return syntax_error("snapshot", "Expecting snapshot name only");
    if (m.snapshots.empty()) return no_snapshots();
    Snapshot* s = current ? m.find_snapshot(m.current_snapshot) : m.find_snapshot(a[2]);
    if (!s) return current ? no_snapshots() : snapshot_not_found(a[2]);
    // A live session owns the current state, which restoring would throw away, so the check has to
    // come before the state file is removed.
    if (is_session_state(m.state)) {
        ApiError e;
        e.message = "Cannot delete the current state of the running machine (machine state: " +
                    console_state_name(m.state) + ")";
        e.code = kInvalidVmState;
        e.context = "RestoreSnapshot(pSnapshot, pProgress.asOutParam())";
        e.file = kFile;
        return api_error(e);
    }
    std::string restoring = "Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n";
    // The old saved state belongs to the position being abandoned. Clearing the path also matters
    // for the test further down, which reads an empty path as powered off.
    if (!m.state_file.empty()) unlink(m.state_file.c_str());
    m.state_file.clear();
    GuestPosition pos;
    // An online snapshot gets a fresh state file holding its position, so the next start resumes
    // there. If the position does not parse or the file cannot be written, the path stays empty
    // and the machine ends up powered off.
    if (s->online && parse_position(s->position, &pos)) {
        RunState r;
        r.position = pos;
        make_dirs(m.snapshot_folder());
        std::string file = new_state_file(m);
        if (write_run_state(file, r)) {
            m.state_file = file;
        }
    }
    m.current_snapshot = s->uuid;
    // The state is derived from the file just written, which keeps "saved" and a non-empty
    // state_file together.
    m.set_state(m.state_file.empty() ? "poweroff" : "saved");
    if (save_settings(m)) return 1;
    progress_done();
    out(restoring);  // after the progress, as with deleting
    return 0;
}

}  // namespace

int cmd_snapshot(Env& env, const Args& a) {
    if (a.size() < 2) return syntax_error("snapshot", "Not enough parameters");
    const std::string& verb = a[1];
    // Checked before the lock and the lookup, so a wrong verb is reported as such even when the VM
    // does not exist.
    if (verb != "take" && verb != "list" && verb != "delete" && verb != "restorecurrent" &&
        verb != "restore") {
        return syntax_error("snapshot", "Invalid parameter '" + verb + "'");
    }
    // Lives until the function returns, so loading, changing and saving happen under one lock and
    // two commands cannot overwrite each other's snapshots.
    HomeLock lock(env.home);
    env.load_registry_locked();
    Machine m;
    if (env.find_machine(a[0], &m, "FindMachine(Bstr(a->argv[0]).raw(), pMachine.asOutParam())",
                         kFile)) {
        return 1;
    }
    if (verb == "take") return take(env, m, a);
    if (verb == "list") return list(m, a);
    if (verb == "delete") return remove(m, a);
    return restore(m, a, verb == "restorecurrent");
}

}  // namespace standin
