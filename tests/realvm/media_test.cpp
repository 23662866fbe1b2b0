// What VirtualBox's media registry keeps of a job's disk on a VirtualBox that
// really runs VMs: two tasks under one service whose disks are copies of one
// image, and a task restarted under the same service after its creation was
// interrupted once its disk was attached. After the clean-up nothing of the
// job may be known to VirtualBox.
#include <gtest/gtest.h>

#include <string>

#include "lib/md5.h"
#include "tests/realvm/realvm_support.h"

namespace {

const int kRunTimeout = 240;
// Runs of each case: the order in which two tasks' commands meet differs
// from run to run.
const int kRuns = 3;

using realvm::job;

// The machine vmpilot names after the client's result name.
std::string vm_name_of(const std::string& result_name) {
    return "kelpa_" + md5_string(result_name).substr(0, 16);
}

std::vector<std::string> options(const std::string& result_name, int slot_number) {
    return client_options(200, {"--init", "result_name=" + result_name, "--init",
                                "slot=" + std::to_string(slot_number)});
}

// The guest runs a few steps and powers off: a premature shutdown, which
// ends the job with its clean-up.
void expect_cleaned_up(realvm::SLOT& slot, const RUN_RESULT& r) {
    ASSERT_TRUE(r.exited) << slot.run_output();
    EXPECT_EQ(r.status, 194) << slot.log();
    std::string log = slot.log();
    EXPECT_NE(log.find("Guest Log: guest: power off"), std::string::npos) << log;
    EXPECT_NE(log.find("Removing VM from VirtualBox."), std::string::npos) << log;
    EXPECT_EQ(log.find("refuses to close it"), std::string::npos) << log;
    EXPECT_FALSE(slot.exists("vm_image.vdi"));
}

// Two tasks of one volunteer under one service, their disks copies of one
// image (one UUID), started together.
TEST(RealVmMedia, TwoTasksUnderOneServiceLeaveNothing) {
    REALVM_REQUIRE();
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        realvm::SLOT first;
        first.hold();
        realvm::SLOT second(first);
        realvm::SLOT* slots[] = {&first, &second};
        first.write_guest_job("steps 4\noff\n");
        second.write("vm_image.vdi", first.read("vm_image.vdi"));
        for (int i = 0; i < 2; ++i) {
            slots[i]->write_job(job("<job_duration>600</job_duration>"));
            slots[i]->start(client_binary(),
                            slots[i]->client_args(options("task_" + std::to_string(i), i)));
        }
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("task " + std::to_string(i));
            expect_cleaned_up(*slots[i], slots[i]->finish(kRunTimeout));
        }
        first.expect_nothing_left();
        second.expect_nothing_left();
    }
}

// The creation was interrupted after the disk was attached (the commands
// vmpilot runs up to there, without the checkpoint file that a creation
// that came through writes); the task restarts under the same service.
TEST(RealVmMedia, InterruptedCreationRestartedUnderOneServiceLeavesNothing) {
    REALVM_REQUIRE();
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        realvm::SLOT slot;
        slot.hold();
        slot.write_guest_job("steps 4\noff\n");
        slot.write_job(job("<job_duration>600</job_duration>"));
        const std::string vm = vm_name_of("task_0");
        const std::string disk = slot.path("vm_image.vdi");
        for (const std::string& args :
             {"createvm --name \"" + vm + "\" --basefolder \"" + slot.dir() +
                  "\" --ostype \"Linux26\" --register",
              "storagectl \"" + vm +
                  "\" --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" ",
              std::string("list hdds "), "internalcommands sethduuid \"" + disk + "\" ",
              "storageattach \"" + vm +
                  "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                  "--medium \"" +
                  disk + "\" "}) {
            int status = -1;
            std::string out = slot.vboxmanage(args, &status);
            ASSERT_EQ(status, 0) << args << "\n" << out;
        }
        RUN_RESULT r = slot.run_client(slot.client_args(options("task_0", 0)), kRunTimeout);
        EXPECT_NE(slot.log().find("Removing VM left by an unfinished creation. (" + vm + ")"),
                  std::string::npos)
            << slot.log();
        expect_cleaned_up(slot, r);
        slot.expect_nothing_left();
    }
}

}  // namespace
