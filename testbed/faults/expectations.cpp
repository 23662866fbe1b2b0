/*
 * Predicts how a job should end when a given fault hits a given kind of VirtualBox command, and
 * judges an observed end against that prediction. expectation() settles the fault-free case and
 * one-time faults first, then hands the rest to one of three rule tables, for start-up, main loop
 * or exit. The tables put their answers together from small builders that fill an EXPECT by value,
 * so no state is kept between calls. check() then compares such an EXPECT with the OUTCOME and the
 * slot's checkpoint file, and describe() turns it into text for people.
 */
#include "testbed/faults/expectations.h"

#include <cstdio>

#include "lib/error_numbers.h"
#include "vm/vbox_codes.h"

namespace {

// The two reasons must equal the run's exit reason in full. The block texts after them are only
// searched for in the log, so one may stop in mid-sentence, as kRpcBlock does.
const char* const kCleanupReason = "VM environment needed to be cleaned up.";
const char* const kUnmanageable = "VM job unmanageable, restarting later.";
const char* const kLockBlock = "   NOTE: VM session lock error encountered.";
const char* const kCleanupBlock =
    "    KELPA will be notified that it needs to clean up the environment.";
const char* const kRpcBlock =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical";
const char* const kLogDump = "    Hypervisor System Log:";

// Result code that stands for a fault in the predictions. A hang has no code of its own and falls
// to the default; startup_expectation() picks its answer for a hang before that value could
// matter.
int fault_code(FAULT f) {
    switch (f) {
        case FAULT::LOCK:
            return VBOX_E_INVALID_OBJECT_STATE;
        case FAULT::COMFAIL:
            return CO_E_SERVER_EXEC_FAILURE;
        case FAULT::RPC:
            return RPC_S_SERVER_UNAVAILABLE;
        default:
            return NS_ERROR_FAILURE;
    }
}

// CODE_ONCE is not listed: expectation() has either answered it or turned it into CODE before a
// rule table asks.
bool is_code_fault(FAULT f) {
    return f == FAULT::CODE || f == FAULT::LOCK || f == FAULT::COMFAIL || f == FAULT::RPC;
}

// A failure printed without a result code: an error text, or nothing at
// all with exit status 1. Neither is retried.
bool is_codeless(FAULT f) {
    return f == FAULT::NOCODE || f == FAULT::SILENT;
}

// A failure, with a code or refused without one: the command was not
// carried out and vmpilot knows it.
bool is_failure(FAULT f) {
    return is_code_fault(f) || is_codeless(f);
}

// The message stays unset here, and check() compares a message only when one is expected, so
// failures finish with any message.
EXPECT finish(int status, VM_AFTER vm) {
    EXPECT e;
    e.kinds = {END_KIND::FINISH};
    e.status = status;
    e.vm = vm;
    return e;
}

// An empty reason is a real expectation: check() then demands that the run gave none. STOPPED
// forbids a running VM but lets it stay registered for the next start.
EXPECT temporary(const std::string& reason) {
    EXPECT e;
    e.kinds = {END_KIND::TEMPORARY};
    e.reason = reason;
    e.vm = VM_AFTER::STOPPED;
    return e;
}

// Calls can be nested to demand several lines. check() looks for each one anywhere in the log, so
// their order does not matter.
EXPECT with_log(EXPECT e, const std::string& line) {
    e.log_lines.push_back(line);
    return e;
}

EXPECT noted(EXPECT e, const std::string& note) {
    e.note = note;
    return e;
}

// The job's own end without any fault.
EXPECT completes(ROLE role, SCENARIO scenario) {
    // In a two-run scenario the job normally ends with the client's quit, a temporary exit without
    // a reason. RESTORE and START_SAVED are the exceptions, since they belong to the run after the
    // quit, which goes on to the completion.
    bool quits = two_runs(scenario) && role != ROLE::RESTORE && role != ROLE::START_SAVED;
    if (quits) return temporary("");
    EXPECT e = finish(0, VM_AFTER::GONE);
    e.message = kCompletionMessage;
    return e;
}

// A start-up step of a run that the client quits hangs past the moment of
// the quit: the start-up gives up before it starts the VM. Otherwise the
// job goes on once the step returns.
EXPECT completes_after_hang(ROLE role, SCENARIO scenario) {
    bool quitting_run = two_runs(scenario) && role != ROLE::RESTORE && role != ROLE::START_SAVED;
    if (!quitting_run) return completes(role, scenario);
    return noted(with_log(temporary(kCleanupReason), kCleanupBlock),
                 "the client's quit comes during the hang");
}

// Start-up failure classification of a code returned by the VM's run.
EXPECT startup_failure(int code) {
    // The special codes have to be picked out first, because any code that reaches the last line
    // is expected back unchanged as the finish status. A LOCK fault thus becomes a temporary exit
    // with two log blocks, while COMFAIL becomes a finish with CO_E_SERVER_EXEC_FAILURE.
    if (code == VBOX_CLEANUP_REQUESTED) return with_log(temporary(kCleanupReason), kCleanupBlock);
    if (code == VBOX_E_INVALID_OBJECT_STATE) {
        return with_log(with_log(temporary(kCleanupReason), kLockBlock), kCleanupBlock);
    }
    if (code == RPC_S_SERVER_UNAVAILABLE) {
        // The finish status is ERR_EXEC here, not the RPC code itself. With GONE instead of
        // STOPPED, check() would reject a VM that is still registered.
        return noted(with_log(finish(ERR_EXEC, VM_AFTER::STOPPED), kRpcBlock),
                     "no clean-up after RPC failure: VM may stay registered");
    }
    return with_log(finish(code, VM_AFTER::GONE), kLogDump);
}

// An end that no rule fixes.
EXPECT any_end(const std::string& note) {
    // Still not a free pass: check() goes on to require the fixed delay of a temporary exit, no
    // running VM, a well-formed checkpoint file if there is one and no crash signal in the log.
    EXPECT e;
    e.kinds = {END_KIND::FINISH, END_KIND::TEMPORARY};
    e.any_status = true;
    e.any_reason = true;
    e.vm = VM_AFTER::STOPPED;
    e.resumable = false;
    e.deadline = 150;
    e.note = note;
    return e;
}

// The loop retries the call in every pass and the job never moves on.
EXPECT keeps_retrying(const std::string& log_line) {
    EXPECT e;
    e.kinds = {END_KIND::HANG};
    // check() skips its VM tests for a job that still runs, as its VM may rightly be registered
    // and running.
    e.vm = VM_AFTER::ANY;
    e.deadline = 75;
    if (!log_line.empty()) e.log_lines.push_back(log_line);
    e.note = "loop retries every pass";
    return e;
}

EXPECT startup_expectation(ROLE role, FAULT fault, SCENARIO scenario) {
    // A refusal without a code is never retried and fails like a code.
    int code = is_codeless(fault) ? VBOX_REFUSED_WITHOUT_CODE : fault_code(fault);
    bool hang = fault == FAULT::HANG;
    switch (role) {
        case ROLE::VERSION:
            // The fault kind plays no part for this role: a hang, a code and a codeless refusal
            // all lead to the same temporary exit.
            return with_log(temporary("Detection of VM Hypervisor failed."),
                            "Could not detect VM Hypervisor. Rescheduling execution for a later "
                            "date.");
        case ROLE::HOST_INFO:
            return with_log(temporary("Communication with VM Hypervisor failed."),
                            "Could not communicate with VM Hypervisor. Rescheduling execution "
                            "for a later date.");
        case ROLE::SYSTEM_PROPERTIES:
        case ROLE::EXTPACKS:
        case ROLE::DISK_REGISTERED:
        case ROLE::CLOSE_STALE:
        case ROLE::CREATE_IGNORED:
            return completes(role, scenario);
        case ROLE::IS_REGISTERED:
            // A failed query counts as registered: nothing is created and the
            // start of the unknown VM fails.
            if (hang) return startup_failure(VBOX_CLEANUP_REQUESTED);
            // The injected code is dropped on purpose. What ends the job is the later start of a
            // VM that does not exist, so the status is the same for CODE, LOCK or SILENT.
            return noted(startup_failure(VBOX_E_OBJECT_NOT_FOUND),
                         "failed query counts as registered");
        case ROLE::STALE_MEDIA:
            // A hang ends as a finish with ERR_TIMEOUT, whereas a failure passes its own code
            // through the classification, so LOCK gives a temporary exit here.
            return startup_failure(hang ? ERR_TIMEOUT : code);
        case ROLE::BRIDGED:
            // No answer, no interface: nothing is built, and the host may
            // have one later.
            return with_log(temporary("No host network interface available for bridged mode."),
                            "WARNING: VirtualBox lists no host network interface to bridge the "
                            "VM to.");
        case ROLE::CREATE_STEP:
        case ROLE::START:
        case ROLE::START_SAVED:
        case ROLE::RESTORE:
            if (hang) return completes_after_hang(role, scenario);
            return startup_failure(code);
        default:
            return any_end("no rule");
    }
}

// A hang is not a failure in this table. Rules that test only for failure therefore let a hung
// command return and the job complete, but POLL and RESUME treat the hang explicitly or by falling
// through.
EXPECT loop_expectation(ROLE role, FAULT fault, SCENARIO scenario) {
    bool hang = fault == FAULT::HANG;
    bool failed = is_failure(fault);
    switch (role) {
        case ROLE::POLL:
            // One failed state query; the retried codes recover on retry.
            if (fault == FAULT::LOCK || fault == FAULT::COMFAIL) {
                return completes(role, scenario);
            }
            // A hang, a plain code, an RPC fault and a codeless refusal all arrive here. So does
            // CODE_ONCE, since POLL is not a retried role and the fault was turned into CODE.
            return with_log(temporary(kUnmanageable),
                            "ERROR: Vmpilot lost communication with VirtualBox, rescheduling "
                            "task for a later time.");
        case ROLE::PAUSE:
            // Only the lock error makes the job give up; after any other failed pause, or a hang,
            // it is expected to carry on.
            if (fault == FAULT::LOCK) {
                return with_log(temporary(kUnmanageable),
                                "ERROR: VM task failed to pause, rescheduling task for a later "
                                "time.");
            }
            return completes(role, scenario);
        case ROLE::RESUME:
            if (fault == FAULT::LOCK) {
                return with_log(temporary(kUnmanageable),
                                "ERROR: VM task failed to resume, rescheduling task for a later "
                                "time.");
            }
            if (hang) return completes(role, scenario);
            // The text ends before the VM's name, which differs per slot; a substring match is
            // enough.
            return keeps_retrying("Error in resume VM for VM: ");
        case ROLE::TAKE:
        case ROLE::SNAPSHOT_DELETE:
        case ROLE::SNAPSHOT_LIST:
            if (!failed) return completes(role, scenario);
            return with_log(temporary(kUnmanageable),
                            "ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                            "time. (");
        case ROLE::CPU_CAP:
        case ROLE::NET_LIMIT:
        case ROLE::LINK:
        case ROLE::STATISTICS:
            return completes(role, scenario);
        case ROLE::QUIT_PAUSE:
        case ROLE::QUIT_RESUME:
        case ROLE::QUIT_TAKE:
        case ROLE::QUIT_SNAPSHOT_LIST:
            // A failed snapshot on quit only skips the checkpoint file.
            return completes(role, scenario);
        case ROLE::SAVESTATE:
            // In a two-run scenario this is the same end as without a fault, so the extra log line
            // is what proves that the failure was noticed.
            if (failed) return with_log(temporary(""), "VM did not stop when requested.");
            return completes(role, scenario);
        default:
            return any_end("no rule");
    }
}

EXPECT exit_expectation(ROLE role, FAULT fault, SCENARIO scenario) {
    EXPECT e = completes(role, scenario);
    switch (role) {
        case ROLE::EXIT_POWEROFF:
            // Only the log differs: the job's end and the state of its VM stay those of a
            // fault-free run.
            if (is_failure(fault)) e.log_lines.push_back("VM did not power off when requested.");
            return e;
        case ROLE::EXIT_UNREGISTER:
            if (fault != FAULT::HANG) {
                // Relaxes GONE, as a VM whose removal was refused is still registered. A hung
                // removal keeps the stricter rule, because the command does its work once it
                // returns.
                e.vm = VM_AFTER::STOPPED;
                e.note = "VirtualBox refused the removal";
            }
            return e;
        case ROLE::EXIT_SNAPSHOTS:
        case ROLE::EXIT_IGNORED:
        default:
            return e;
    }
}

// Depends on the order of the ROLE enumerators: a role declared before START_SAVED counts as
// start-up by its position alone. RESTORE is named separately, so its place in the enum does not
// matter.
bool is_startup(ROLE r) {
    return r <= ROLE::START_SAVED || r == ROLE::RESTORE;
}

// Also a range over the enum, so a new exit role has to be declared between these two or it is
// judged by the loop rules.
bool is_exit(ROLE r) {
    return r >= ROLE::EXIT_POWEROFF && r <= ROLE::EXIT_UNREGISTER;
}

const char* kind_name(END_KIND k) {
    switch (k) {
        case END_KIND::FINISH:
            return "finish";
        case END_KIND::TEMPORARY:
            return "temporary";
        case END_KIND::EXIT:
            return "exit";
        case END_KIND::SIGNAL:
            return "signal";
        case END_KIND::HANG:
            return "still running";
        case END_KIND::NONE:
            return "none";
    }
    return "?";
}

}  // namespace

// Roles whose command is tried again after a failure. The list matters only for CODE_ONCE; a
// lasting fault goes to the rule tables whatever this returns.
bool retried_role(ROLE role) {
    switch (role) {
        case ROLE::VERSION:
        case ROLE::HOST_INFO:
        case ROLE::BRIDGED:
        case ROLE::CREATE_STEP:
        case ROLE::STALE_MEDIA:
        case ROLE::PAUSE:
        case ROLE::TAKE:
            return true;
        default:
            return false;
    }
}

EXPECT expectation(ROLE role, FAULT fault, SCENARIO scenario) {
    if (fault == FAULT::NONE) return completes(role, scenario);
    if (fault == FAULT::CODE_ONCE && retried_role(role)) {
        // The retry succeeds: the job goes on as if nothing happened.
        return noted(completes(role, scenario), "retry recovers");
    }
    // Without a retry a single failure counts like a lasting one. The change must come before the
    // tables, because is_failure() does not know CODE_ONCE: a failed SNAPSHOT_DELETE would
    // otherwise be expected to complete instead of ending in a temporary exit.
    if (fault == FAULT::CODE_ONCE) fault = FAULT::CODE;
    if (is_startup(role)) return startup_expectation(role, fault, scenario);
    if (is_exit(role)) return exit_expectation(role, fault, scenario);
    return loop_expectation(role, fault, scenario);
}

// A fault-free single run reads "finish 0, VM gone", and any_end("no rule") reads "finish or
// temporary, VM stopped [no rule]". Expected messages and log lines are left out.
std::string describe(const EXPECT& e) {
    std::string text;
    for (END_KIND k : e.kinds) {
        if (!text.empty()) text += " or ";
        text += kind_name(k);
        if (k == END_KIND::FINISH && !e.any_status) text += " " + std::to_string(e.status);
        if (k == END_KIND::TEMPORARY && !e.any_reason) {
            text += e.reason.empty() ? " (no reason)" : " '" + e.reason + "'";
        }
    }
    const char* vm = e.vm == VM_AFTER::GONE ? "gone" : e.vm == VM_AFTER::STOPPED ? "stopped" : "";
    if (*vm) text += ", VM " + std::string(vm);
    if (!e.note.empty()) text += " [" + e.note + "]";
    return text;
}

// Returns the first mismatch as text, or an empty string when everything fits. The kind is tested
// first because the later tests on status, message, reason and delay apply only to the kind that
// was observed.
std::string check(const EXPECT& e, const OUTCOME& o, const SANDBOX& box) {
    bool kind_ok = false;
    for (END_KIND k : e.kinds) kind_ok = kind_ok || k == o.kind;
    if (!kind_ok) return "ended as " + describe(o);
    if (o.kind == END_KIND::FINISH && !e.any_status && o.status != e.status) {
        return "finish status " + std::to_string(o.status);
    }
    if (o.kind == END_KIND::FINISH && !e.message.empty() && o.message != e.message) {
        return "finish message '" + o.message + "'";
    }
    if (o.kind == END_KIND::TEMPORARY && !e.any_reason && o.reason != e.reason) {
        return "temporary exit reason '" + o.reason + "'";
    }
    // Applies even when any reason is accepted, so every temporary exit must ask for this same
    // delay.
    if (o.kind == END_KIND::TEMPORARY && o.delay != 86400) {
        return "temporary exit delay " + std::to_string(o.delay);
    }
    for (const std::string& line : e.log_lines) {
        if (!contains(o.log, line)) return "log lacks \"" + line + "\"";
    }
    if (o.kind != END_KIND::HANG) {
        // GONE is tested for both registration and running, STOPPED only for running, ANY for
        // neither.
        if (e.vm == VM_AFTER::GONE && !o.registered.empty()) return "VM left registered";
        if (e.vm != VM_AFTER::ANY && !o.running.empty()) return "VM left running";
    }
    if (box.exists("vbox_checkpoint.xml")) {
        std::string ckpt = box.read("vbox_checkpoint.xml");
        // A missing file is accepted, but an empty or cut-off one is not: compare() on a text
        // shorter than the 17 characters of the tag simply reports a difference.
        if (ckpt.compare(0, 17, "<vbox_checkpoint>") != 0 ||
            !contains(ckpt, "</vbox_checkpoint>")) {
            return "vbox_checkpoint.xml malformed";
        }
    }
    if (contains(o.log, "SIGSEGV") || contains(o.log, "SIGABRT")) return "crash in log";
    return "";
}
