// The start-up's waits and its failure table carried out on a virtual clock:
// what each outcome does to the VM, the slot and the log before the exit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/startup.h"
#include "driver/startup_failure.h"
#include "driver/startup_vm.h"
#include "lib/error_numbers.h"
#include "runtime/client.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fake_vm.h"
#include "tests/support/files.h"
#include "tests/support/recording_client.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/test_env.h"
#include "vm/vbox_codes.h"

namespace {

using test_support::Contains;

// Fixture that joins a DRIVER to a fake VM, a recording client and a virtual clock, so waits of
// minutes pass at once and can be measured exactly. d_.startup_failed is not set here, so a VM
// step that fails goes through the real handle_startup_failure.
class StartupRules : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it has to be
        // asked for here before the driver is wired up.
        if (HasFatalFailure()) return;
        d_.vm = &vm_;
        d_.env = &env_;
        d_.client = &client_;
        d_.end = [this](const OUTCOME& o) {
            outcomes_.push_back(o);
            return true;
        };
    }

    // Counts virtual seconds from the clock's epoch, not from the call under test, so the figure
    // is the length of a wait only when nothing earlier in the test has moved the clock.
    double waited() { return env_.now() - test_support::TEST_ENV::kEpoch; }

    test_support::TEST_ENV env_;
    test_support::RECORDING_CLIENT client_{runtime_client()};
    DRIVER d_;
    // Members are built in the order they are declared: the fake VM takes env_ and d_.aid, so it
    // has to stay below both.
    FAKE_VM vm_{env_, d_.aid};
    std::vector<OUTCOME> outcomes_;
};

// No on_poll hook is set, so the fake never comes online and the time limit alone ends the wait.
TEST_F(StartupRules, OnlineWaitGivesUpAfterFiveMinutes) {
    OUTCOME o;
    std::string log = test_support::capture_stderr([&] { o = wait_until_online(d_); });
    EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
    EXPECT_EQ(o.delay, 86400);
    EXPECT_EQ(o.text, "VM Hypervisor failed to enter an online state in a timely fashion.");
    EXPECT_FALSE(o.notice);
    // One poll a second while now <= start + 300, then the poll that logs.
    EXPECT_DOUBLE_EQ(waited(), 301);
    // Polls at seconds 0 to 300 make 301, and the one at second 301 is the 302nd.
    EXPECT_EQ(vm_.count("poll"), 302u);
    // The last five operations hold the order of giving up: the final poll runs between lowering
    // and resetting the VM's priority, and the hypervisor logs are dumped after the power-off.
    std::vector<std::string> tail(vm_.ops.end() - 5, vm_.ops.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"lower_vm_priority", "poll", "reset_vm_priority",
                                              "poweroff", "dump_hypervisor_logs(true)"}));
    EXPECT_TRUE(
        Contains(log, "NOTE: VM failed to enter an online state within the timeout period.\n"));
    EXPECT_TRUE(Contains(log,
                         "  This might be a temporary problem and so this job will be rescheduled "
                         "for another time.\n"));
}

TEST_F(StartupRules, OnlineWaitEndsWhenTheVmIsOnlineAndNotRestoring) {
    // The hook derives the VM's state from the clock: not online before second 20, online but
    // still restoring from 20 to 41, running from 42. Each of the two conditions is thus seen to
    // hold the wait back by itself.
    vm_.on_poll = [this] {
        double t = waited();
        vm_.stay_online = t >= 20;
        vm_.set_state_for_test(t < 42 ? VM_STATE::RESTORING : VM_STATE::RUNNING);
    };
    OUTCOME o = wait_until_online(d_);
    EXPECT_TRUE(o.carries_on());
    // Ending at 20 would mean that being online was enough without the restore being over.
    EXPECT_DOUBLE_EQ(waited(), 42);
    EXPECT_EQ(vm_.count("poweroff"), 0u);
    EXPECT_EQ(vm_.ops.back(), "poll");
}

TEST_F(StartupRules, FailureTableIsCarriedOut) {
    const char* const cleanup_reason = "VM environment needed to be cleaned up.";
    // One row for each code given straight to handle_startup_failure. The defaults of the last two
    // fields let a row without advice or a missing image leave them out.
    struct Row {
        int code;
        bool host_out_of_memory;
        OUTCOME expected;
        // Compared as a whole, so an empty list demands that the failure records no operation on
        // the VM.
        std::vector<std::string> ops;
        const char* block_line;   // a line of the logged block, or ""
        const char* advice = "";  // the last line logged, or ""
        const char* image = "";   // the job's image, missing from the slot
    } rows[] = {
        {VBOX_CLEANUP_REQUESTED,
         false,
         OUTCOME::temporary_exit(86400, cleanup_reason, false),
         {},
         "    KELPA will be notified that it needs to clean up the environment.\n"},
        {VBOX_COMMAND_TIMED_OUT,
         false,
         OUTCOME::temporary_exit(86400, cleanup_reason, false),
         {},
         "    KELPA will be notified that it needs to clean up the environment.\n"},
        {VBOX_OUTPUT_TOO_LONG,
         false,
         OUTCOME::temporary_exit(86400, cleanup_reason, false),
         {},
         "    KELPA will be notified that it needs to clean up the environment.\n"},
        {-149,
         false,
         OUTCOME::temporary_exit(86400, cleanup_reason, false),
         {},
         "   NOTE: VM was already running.\n"},
        {-178,
         false,
         OUTCOME::temporary_exit(86400, "Please upgrade KELPA to the latest version.", false),
         {},
         ""},
        {VBOX_E_INVALID_OBJECT_STATE,
         false,
         OUTCOME::temporary_exit(86400, cleanup_reason, false),
         {},
         "   NOTE: VM session lock error encountered.\n"},
        {-182,
         true,
         OUTCOME::temporary_exit(
             86400, "VM Hypervisor was unable to allocate enough memory to start VM.", false),
         {},
         "   NOTE: VirtualBox has failed to allocate enough memory to start the configured",
         "NOTE: What to do: close other programs or let the KELPA client use less memory; the "
         "task is tried again later.\n"},
        {RPC_S_SERVER_UNAVAILABLE,
         false,
         OUTCOME::finish(-148),
         {},
         "    VboxSvc crashed while attempting to restore the current snapshot."},
        {-108, false, OUTCOME::finish(-108), {"cleanup", "dump_hypervisor_logs(true)"}, ""},
        // The image was missing when VirtualBox was to attach it.
        {VBOX_E_FILE_ERROR,
         false,
         OUTCOME::finish(VBOX_E_FILE_ERROR),
         {"cleanup", "dump_hypervisor_logs(true)"},
         "",
         "NOTE: What to do: the job's image 'vm_image.vdi' is not in the slot, so VirtualBox "
         "could not attach it; the project has to send it with the job (its operator can check "
         "a job with 'vmpilot --check').\n",
         "vm_image.vdi"},
        // Another task's VM holds the name: it is not cleaned up.
        {VBOX_FOREIGN_VM,
         false,
         OUTCOME::temporary_exit(
             86400, "Another task's VM of the same name is registered with VirtualBox.", false),
         {},
         ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        FAKE_VM vm(env_, d_.aid);
        vm.host_out_of_memory = r.host_out_of_memory;
        vm.process_id = 4242;
        vm.get_vm_process_id();
        vm.set_name_for_test(&VM_NAMES::image_filename, r.image);
        // The VM lives for one pass of the loop while d_ is shared by the rows, so the pointer is
        // set anew before each call.
        d_.vm = &vm;
        // A recognisable value to look for in the checkpoint that a finish writes.
        d_.state.elapsed_time = 1234;
        ::unlink("vbox_checkpoint.xml");
        // The environment is shared by the rows: without this, the sleeps of earlier rows would
        // still be in the list compared below.
        env_.clear_records();
        OUTCOME o;
        std::string log =
            test_support::capture_stderr([&] { o = handle_startup_failure(d_, r.code); });
        EXPECT_EQ(o.kind, r.expected.kind);
        EXPECT_EQ(o.status, r.expected.status);
        EXPECT_EQ(o.delay, r.expected.delay);
        EXPECT_EQ(o.text, r.expected.text);
        EXPECT_EQ(o.notice, r.expected.notice);
        EXPECT_EQ(vm.ops, r.ops);
        // An empty string means that the row makes no claim about the block; it does not demand
        // that nothing was logged.
        if (*r.block_line) {
            EXPECT_TRUE(Contains(log, r.block_line));
        }
        if (*r.advice) {
            // Fatal on purpose: with a log shorter than the advice, the unsigned subtraction below
            // would wrap and substr would throw.
            ASSERT_GE(log.size(), strlen(r.advice)) << log;
            EXPECT_EQ(log.substr(log.size() - strlen(r.advice)), r.advice) << log;
        }
        if (o.kind == OUTCOME::TEMPORARY_EXIT) {
            // A temporary exit waits five seconds and leaves the checkpoint alone.
            EXPECT_EQ(env_.sleeps(), std::vector<double>{5});
            // The file was unlinked before the call, so finding it here would mean that this row
            // wrote it.
            EXPECT_FALSE(test_support::file_exists("vbox_checkpoint.xml"));
        } else {
            // A finish writes the checkpoint at once.
            EXPECT_TRUE(env_.sleeps().empty());
            // The closing tag is left out of the search, so a value written with decimals matches
            // too.
            EXPECT_TRUE(
                Contains(test_support::read_file("vbox_checkpoint.xml"), "<elapsed_time>1234"));
        }
    }
}

// The VM steps stop at the first step that fails and hand its code to the
// failure table; otherwise they end with the start.
TEST_F(StartupRules, VmStepsHandTheFirstFailureToTheTable) {
    const char* const cleanup_reason = "VM environment needed to be cleaned up.";
    struct Row {
        const char* name;
        // The fake's answer to is_registered. It still says 0 after deregister_vm, which is why
        // the row for an unfinished creation goes on to the restore without a create_vm.
        int registered;
        // Tells the job's own registered VM from one left by an unfinished creation.
        bool checkpoint_file;
        bool register_only;
        // The quit request is looked at after the restore and before the start, so that row's
        // operations end with restore_snapshot.
        bool quit;
        OUTCOME expected;
        // The exact order of operations. In the unfinished creation's row the first poll comes
        // from the removal and the second from restore_and_start_vm, as both check for a running
        // VM.
        std::vector<std::string> ops;
    } rows[] = {
        {"registration query timed out",
         ERR_TIMEOUT,
         true,
         false,
         false,
         OUTCOME::temporary_exit(86400, cleanup_reason, false),
         {}},
        {"register only",
         ERR_NOT_FOUND,
         false,
         true,
         false,
         OUTCOME::finish(0),
         {"create_vm", "deregister_vm"}},
        {"the job's own VM",
         0,
         true,
         false,
         false,
         OUTCOME::carry_on(),
         {"poll", "restore_snapshot", "start"}},
        {"left by an unfinished creation",
         0,
         false,
         false,
         false,
         OUTCOME::carry_on(),
         {"poll", "deregister_vm", "poll", "restore_snapshot", "start"}},
        {"the client quits",
         0,
         true,
         false,
         true,
         OUTCOME::temporary_exit(86400, cleanup_reason, false),
         {"poll", "restore_snapshot"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FAKE_VM vm(env_, d_.aid);
        vm.registered_result = r.registered;
        // Set for each row because d_ outlives the pass; otherwise the register-only row would
        // stop the rows after it.
        d_.options.register_only = r.register_only;
        d_.vm = &vm;
        ::unlink("vbox_checkpoint.xml");
        // The steps ask only whether the file exists, so its content does not matter.
        if (r.checkpoint_file) test_support::write_file("vbox_checkpoint.xml", "<checkpoint/>\n");
        client_.status().quit_request = r.quit;
        OUTCOME o;
        // Asks for the restore in every row, so restore_snapshot shows up wherever the last step
        // is reached.
        test_support::capture_stderr([&] { o = run_vm_startup(d_, true); });
        client_.status().quit_request = 0;
        EXPECT_EQ(o.kind, r.expected.kind);
        EXPECT_EQ(o.status, r.expected.status);
        EXPECT_EQ(o.text, r.expected.text);
        EXPECT_EQ(vm.ops, r.ops);
    }
}

}  // namespace
