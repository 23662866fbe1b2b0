// What vmpilot learns of a real running VM without asking VirtualBox for its
// state: changes made from outside while it supervises are acted on within a
// few passes, long before the full query's safety net (300 s) would find
// them. A pause and a resume write their lines into VBox.log; a VM process
// killed outright writes nothing, but its process ends; VirtualBox's service
// killed outright writes nothing either, but it is the VM process's parent,
// whose end the watch follows.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/realvm/realvm_support.h"

namespace {

using realvm::put_guest_file;

// Well below the safety net: a change found within this bound was found by
// the log or by a process's end, not by the periodic query.
const int kFoundWithin = 60;
const int kRunTimeout = 240;

std::vector<std::string> options() {
    return client_options(200);
}

void start_job(realvm::SLOT& slot) {
    slot.write_job(realvm::job("<job_duration>3600</job_duration>"));
    slot.write_guest_job("steps 3000\n");
    slot.start(client_binary(), slot.client_args(options()));
    ASSERT_TRUE(slot.wait_for_guest("step 3", 120)) << slot.log() << slot.run_output();
    // The start-up's own queries are over once a few passes have run.
    ASSERT_TRUE(slot.wait_for_guest("step 8", 60)) << slot.log();
}

TEST(RealVmStateWatch, PauseAndResumeFromOutsideAreSeenInTheLog) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    start_job(slot);
    if (HasFatalFailure()) return;
    std::string name = slot.vm_name();
    slot.vboxmanage("controlvm \"" + name + "\" pause");
    EXPECT_TRUE(slot.wait_for_log("VM state change detected. (old = 'running', new = 'paused')",
                                  kFoundWithin))
        << slot.log();
    slot.vboxmanage("controlvm \"" + name + "\" resume");
    EXPECT_TRUE(slot.wait_for_log("VM state change detected. (old = 'paused', new = 'running')",
                                  kFoundWithin))
        << slot.log();
    put_guest_file(slot, "finished", "0\n");
    RUN_RESULT r = slot.finish(kRunTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 0) << slot.log();
    slot.expect_nothing_left();
}

TEST(RealVmStateWatch, KilledVmProcessIsAPrematureShutdownAtOnce) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    start_job(slot);
    if (HasFatalFailure()) return;
    std::vector<pid_t> vms = slot.vm_processes();
    ASSERT_EQ(vms.size(), 1u);
    ASSERT_EQ(kill(vms[0], SIGKILL), 0);
    EXPECT_TRUE(slot.wait_for_log("VM Premature Shutdown Detected.", kFoundWithin)) << slot.log();
    RUN_RESULT r = slot.finish(kRunTimeout);
    ASSERT_TRUE(r.exited) << slot.run_output();
    std::string log = slot.log();
    EXPECT_NE(log.find("Status Report: virtualbox/vboxheadless is no longer running."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VM state change detected. (old = 'running', new = 'aborted')"),
              std::string::npos)
        << log;
}

TEST(RealVmStateWatch, ServiceKilledUnderTheVmIsAskedAboutAtOnce) {
    REALVM_REQUIRE();
    realvm::SLOT slot;
    start_job(slot);
    if (HasFatalFailure()) return;
    size_t before = slot.log().size();
    pid_t service = 0;
    for (const realvm::VBOX_PROCESS& p : slot.processes()) {
        if (p.name == "VBoxSVC") service = p.pid;
    }
    ASSERT_GT(service, 0);
    ASSERT_EQ(kill(service, SIGKILL), 0);
    // The service that the next query starts no longer runs the VM: the
    // loop's query at once sees a state other than "running".
    EXPECT_TRUE(
        slot.wait_for_log("VM state change detected. (old = 'running', new = '", kFoundWithin))
        << slot.log().substr(before);
    RUN_RESULT r = slot.finish(kRunTimeout);
    EXPECT_TRUE(r.exited) << slot.run_output();
}

}  // namespace
