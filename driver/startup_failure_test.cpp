/*
 * Checks how a start-up failure's code and the VM's log findings are turned into a temporary exit
 * or a finish, without a VM or a DRIVER. The tests hand classify_startup_failure a code together
 * with lambdas that stand for the log's answers, then compare the returned STARTUP_FAILURE field
 * by field. Several cases make more than one finding true, so the order in which causes are tried
 * is fixed here as well as their results. The remaining tests cover the advice for unexplained
 * failures and the layout of the explanation texts.
 */
#include "driver/startup_failure.h"

#include <gtest/gtest.h>

#include <string>

#include "vm/vbox_codes.h"

namespace {

// Gives fixed answers to the four VM log questions. The other three members stay empty functions,
// which the classifier counts as "no", so a case about the disk has to set slot_disk_full itself.
STARTUP_LOG_FINDINGS findings(bool disabled, bool unsupported, bool in_use, bool host_oom) {
    STARTUP_LOG_FINDINGS f;
    f.vm_extensions_disabled = [=] { return disabled; };
    f.vm_extensions_unsupported = [=] { return unsupported; };
    f.vm_extensions_in_use = [=] { return in_use; };
    f.host_out_of_memory = [=] { return host_oom; };
    return f;
}

// Written out again because the classifier's own constant is local to its source file; a change of
// wording there fails these tests.
const char* const kCleanup = "VM environment needed to be cleaned up.";

// Where several findings are true, the first one asked must win. Code -182 with disabled and
// unsupported both true finishes with -148, the status set for VT_DISABLED; with unsupported and
// in_use true it finishes with -182, because VT_MISSING passes the code through.
TEST(StartupFailure, TableRows) {
    // The reason counts only for temporary rows, and status, cleanup and dump_logs only for
    // finishes; in the other kind of row these columns are fillers that no check reads.
    struct Row {
        int code;
        STARTUP_LOG_FINDINGS log;
        bool temporary;
        const char* reason;
        int status;
        EXPLANATION block;
        bool cleanup;
        bool dump_logs;
    } rows[] = {
        {-1000, findings(true, true, true, true), true, kCleanup, 0, EXPLANATION::CLEANUP_NEEDED,
         true, false},
        {-149, findings(true, false, false, false), true, kCleanup, 0, EXPLANATION::ALREADY_RUNNING,
         true, false},
        {-178, findings(false, false, false, false), true,
         "Please upgrade KELPA to the latest version.", 0, EXPLANATION::NONE, true, false},
        {RPC_S_SERVER_UNAVAILABLE, findings(false, false, false, true), false, nullptr, -148,
         EXPLANATION::SERVICE_CRASHED, false, false},
        {VBOX_E_INVALID_OBJECT_STATE, findings(false, false, false, false), true, kCleanup, 0,
         EXPLANATION::SESSION_LOCKED, true, false},
        {-182, findings(true, true, false, false), false, nullptr, -148, EXPLANATION::VT_DISABLED,
         true, false},
        {-182, findings(false, true, true, false), false, nullptr, -182, EXPLANATION::VT_MISSING,
         true, false},
        {-182, findings(false, false, true, true), true,
         "Forign VM Hypervisor locked hardware acceleration features.", 0, EXPLANATION::VT_IN_USE,
         true, false},
        {-182, findings(false, false, false, true), true,
         "VM Hypervisor was unable to allocate enough memory to start VM.", 0,
         EXPLANATION::HOST_OUT_OF_MEMORY, true, false},
        {ERR_FOPEN, findings(false, false, false, false), false, nullptr, -108, EXPLANATION::NONE,
         true, true},
        // No interface for a bridged job: a host condition, asked before
        // the log (nothing was started).
        {-203, findings(true, true, true, true), true,
         "No host network interface available for bridged mode.", 0, EXPLANATION::NONE, true,
         false},
        // Another task's VM holds the job's VM name: nothing was touched.
        {-1001, findings(true, true, true, true), true,
         "Another task's VM of the same name is registered with VirtualBox.", 0, EXPLANATION::NONE,
         true, false},
        // A refusal without a code is final, like any unclassified code.
        {-185, findings(false, false, false, false), false, nullptr, -185, EXPLANATION::NONE, true,
         true},
    };
    for (const Row& r : rows) {
        STARTUP_FAILURE f = classify_startup_failure(r.code, r.log);
        // The rows share one loop body, so the code and the expected block are what tell a failing
        // row from the others.
        SCOPED_TRACE("code " + std::to_string(r.code) + " block " +
                     std::to_string(static_cast<int>(r.block)));
        EXPECT_EQ(f.temporary, r.temporary);
        if (r.temporary) {
            EXPECT_STREQ(f.reason, r.reason);
        } else {
            EXPECT_EQ(f.status, r.status);
            EXPECT_EQ(f.cleanup, r.cleanup);
            EXPECT_EQ(f.dump_logs, r.dump_logs);
        }
        EXPECT_EQ(f.block, r.block);
    }
}

// A failure while the slot's disk is full waits for space instead of
// failing the job (and deleting its disk); the code rows still come first.
TEST(StartupFailure, SlotDiskFullIsTemporary) {
    const char* const kDiskFull = "Not enough free disk space in the slot, restarting later.";
    struct Row {
        int code;
        bool disk_full;
        bool temporary;
        const char* reason;
        EXPLANATION block;
    } rows[] = {
        {VBOX_E_FILE_ERROR, true, true, kDiskFull, EXPLANATION::NONE},
        {-108, true, true, kDiskFull, EXPLANATION::NONE},
        {VBOX_E_FILE_ERROR, false, false, nullptr, EXPLANATION::NONE},
        {VBOX_E_INVALID_OBJECT_STATE, true, true, kCleanup, EXPLANATION::SESSION_LOCKED},
        {RPC_S_SERVER_UNAVAILABLE, true, false, nullptr, EXPLANATION::SERVICE_CRASHED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("code " + std::to_string(r.code) + (r.disk_full ? " disk full" : ""));
        // With the four log answers false, only the code or the full disk can decide the row.
        // VBOX_E_FILE_ERROR therefore turns from temporary to a finish when disk_full goes from
        // true to false.
        STARTUP_LOG_FINDINGS log = findings(false, false, false, false);
        log.slot_disk_full = [=] { return r.disk_full; };
        STARTUP_FAILURE f = classify_startup_failure(r.code, log);
        EXPECT_EQ(f.temporary, r.temporary);
        EXPECT_EQ(f.block, r.block);
        if (r.temporary) {
            EXPECT_STREQ(f.reason, r.reason);
        }
        // Compares pointers, not text: the disk rows were filled from this same kDiskFull
        // variable, while the others hold kCleanup or null. The note must be set for a full disk
        // and stay null otherwise.
        EXPECT_EQ(f.note != nullptr, r.reason == kDiskFull);
    }
}

// The causes the volunteer can act on carry what to do; the others none.
TEST(StartupFailure, AdviceFollowsTheCause) {
    // Where has_advice is false the advice column is a filler equal to the field's default, and it
    // is not compared.
    struct Row {
        int code;
        STARTUP_LOG_FINDINGS log;
        bool has_advice;
        ADVICE advice;
    } rows[] = {
        {-182, findings(true, false, false, false), true, ADVICE::VT_DISABLED},
        {-182, findings(false, true, false, false), true, ADVICE::VT_MISSING},
        {-182, findings(false, false, true, false), true, ADVICE::VT_IN_USE},
        {-182, findings(false, false, false, true), true, ADVICE::HOST_MEMORY},
        {VBOX_E_INVALID_OBJECT_STATE, findings(true, true, true, true), false, ADVICE::DISK_FULL},
        {-182, findings(false, false, false, false), false, ADVICE::DISK_FULL},
    };
    for (const Row& r : rows) {
        STARTUP_FAILURE f = classify_startup_failure(r.code, r.log);
        SCOPED_TRACE("block " + std::to_string(static_cast<int>(f.block)));
        EXPECT_EQ(f.has_advice, r.has_advice);
        if (r.has_advice) {
            EXPECT_EQ(f.advice, r.advice);
        }
    }
    // Both causes hold here. The disk is asked about before the processor, so its advice must win
    // over VT_DISABLED.
    STARTUP_LOG_FINDINGS full = findings(true, false, false, false);
    full.slot_disk_full = [] { return true; };
    STARTUP_FAILURE f = classify_startup_failure(-182, full);
    EXPECT_TRUE(f.has_advice);
    EXPECT_EQ(f.advice, ADVICE::DISK_FULL);
}

// A failure no row explains: a missing image says which, before a missing
// driver; nothing known gives no line.
TEST(StartupFailure, UnexplainedFailureAdvice) {
    // Both functions are empty at first, which must give no line rather than a call through an
    // empty std::function.
    STARTUP_LOG_FINDINGS log;
    EXPECT_EQ(unexplained_failure_advice(log), "");
    log.kernel_driver_missing = [] { return true; };
    EXPECT_EQ(unexplained_failure_advice(log),
              std::string("NOTE: What to do: ") + advice_text(ADVICE::KERNEL_DRIVER));
    // kernel_driver_missing still answers true, so this passes only if the image is looked at
    // first.
    log.missing_image = [] { return std::string("vm_image_2.vdi"); };
    // A position of 0 means the line starts with this text; the rest of the sentence is left free
    // to change.
    EXPECT_EQ(unexplained_failure_advice(log).find(
                  "NOTE: What to do: the job's image 'vm_image_2.vdi' is not in the slot"),
              0u);
    // An empty name means no image is missing, so the question passes on to the driver, which now
    // answers false.
    log.missing_image = [] { return std::string(); };
    log.kernel_driver_missing = [] { return false; };
    EXPECT_EQ(unexplained_failure_advice(log), "");
}

TEST(StartupFailure, LogIsNotAskedWhenACodeRowMatches) {
    bool asked = false;
    STARTUP_LOG_FINDINGS f;
    // The assignment is also the return value, so the lambda records the call and answers true.
    f.vm_extensions_disabled = [&] { return asked = true; };
    classify_startup_failure(VBOX_E_INVALID_OBJECT_STATE, f);
    EXPECT_FALSE(asked);
    // No code row takes -1, so the classifier goes on to the log questions; this shows that the
    // flag can be set and that the check above means something.
    classify_startup_failure(-1, f);
    EXPECT_TRUE(asked);
}

TEST(StartupFailure, BlocksAreIndentedLines) {
    // Lists the explanations other than NONE by hand; a new one has to be added here to be
    // covered.
    for (EXPLANATION e :
         {EXPLANATION::CLEANUP_NEEDED, EXPLANATION::ALREADY_RUNNING, EXPLANATION::SERVICE_CRASHED,
          EXPLANATION::SESSION_LOCKED, EXPLANATION::VT_DISABLED, EXPLANATION::VT_MISSING,
          EXPLANATION::VT_IN_USE, EXPLANATION::HOST_OUT_OF_MEMORY}) {
        std::string block = explanation_block(e);
        // Stops the test on an empty text, since back() on an empty string is undefined. An
        // explanation without an entry in the table also comes back empty and ends here.
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(block.back(), '\n');
        // Three spaces are the common minimum: the texts opening with NOTE have three, the others
        // four. Only the first line's indent is checked.
        EXPECT_EQ(block.compare(0, 3, "   "), 0);
    }
    // Ties one text to its enumerator, as the table is indexed by the enum's order and a shifted
    // entry would still pass the layout checks.
    EXPECT_NE(std::string(explanation_block(EXPLANATION::VT_DISABLED))
                  .find("    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"),
              std::string::npos);
    EXPECT_STREQ(explanation_block(EXPLANATION::NONE), "");
}

}  // namespace
