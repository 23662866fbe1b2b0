// What the real VirtualBox's media registry holds across tasks of one slot:
// a stale entry of an earlier task's disk, a stale VM holding the slot's disk
// on a controller of another name, media left registered after a clean-up;
// and the network throttle group and the scratch folder of a new VM.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/realvbox/realvbox_vm_fixture.h"
#include "tests/support/job_edit.h"
#include "tests/support/vm_startup.h"
#include "vm/vbox_codes.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

using test_support::edit_job;

namespace {

using realvbox::RealVboxVmTest;

class MediaRegistry : public RealVboxVmTest {
  protected:
    std::string slot(const std::string& name) const { return slot_dir + "/" + name; }
    bool exists(const std::string& name) const {
        struct stat info;
        return stat(slot(name).c_str(), &info) == 0;
    }
    // Runs a command of the test's own set-up; it must be accepted.
    std::string vbox(const std::string& args) const {
        int status = -1;
        std::string out = service->run(args, &status);
        EXPECT_EQ(status, 0) << args << "\n" << out;
        return out;
    }
    // An earlier task's VM in the slot holding the slot's disk on a SATA
    // controller named "SATA"; returns its UUID.
    std::string make_old_vm(const char* uuid_option) const {
        std::string out = vbox("createvm --name kelpa_old --basefolder '" + slot_dir +
                               "' --ostype Linux26_64 --register");
        size_t at = out.find("UUID: ");
        EXPECT_NE(at, std::string::npos) << out;
        vbox("storagectl kelpa_old --name SATA --add sata --controller IntelAHCI");
        vbox(std::string(
                 "storageattach kelpa_old --storagectl SATA --port 0 --device 0 --type hdd ") +
             uuid_option + " --medium '" + slot("vm_image.vdi") + "'");
        return at == std::string::npos ? "" : out.substr(at + 6, 36);
    }
    // The UUID in a VDI's header, as VirtualBox reads the file now.
    std::string header_uuid(const std::string& name) const {
        std::string out = vbox("showhdinfo '" + slot(name) + "'");
        return out.substr(out.find("UUID:") + 16, 36);
    }
    // Nothing of the job may stay in VirtualBox's registry, and no machine
    // folder in the slot.
    void expect_nothing_left() {
        realvbox::REGISTRY left = service->registry();
        EXPECT_TRUE(left.empty()) << left.describe() << realvbox::describe(trace());
        EXPECT_FALSE(exists("kelpa_old")) << "stale machine folder left in the slot";
        EXPECT_FALSE(exists(vm.vm_name())) << "machine folder left in the slot";
    }
};

// The client wiped the slot of an earlier task whose VM was never removed,
// and copied a new disk image (another UUID) to the same path. VirtualBox
// then answers for the path with the earlier entry, inaccessible, held by
// the earlier VM; attaching fails with VBOX_E_INVALID_OBJECT_STATE until that
// VM is removed and the entry closed.
TEST_F(MediaRegistry, StaleEntryOfTheEarlierTasksDiskIsRemovedBeforeAttaching) {
    const std::string old_uuid = make_old_vm("--setuuid ''");
    std::filesystem::remove_all(slot("kelpa_old"));
    make_disk("fresh.vdi");
    ASSERT_EQ(rename(slot("fresh.vdi").c_str(), slot("vm_image.vdi").c_str()), 0);
    std::string stale = vbox("showhdinfo '" + slot("vm_image.vdi") + "'");
    ASSERT_NE(stale.find("State:          inaccessible"), std::string::npos) << stale;
    ASSERT_NE(stale.find("does not match the value"), std::string::npos) << stale;
    ASSERT_NE(stale.find("(UUID: " + old_uuid + ")"), std::string::npos) << stale;
    clear_trace();

    // The start itself fails on these machines (no kernel driver); all that
    // comes before it must have been accepted.
    int result = 0;
    std::string log =
        vbox_test::capture_stderr([&] { result = test_support::run_vm_steps(vm, env, false); });
    EXPECT_NE(result, 0);
    EXPECT_NE(result, VBOX_E_INVALID_OBJECT_STATE) << log;
    EXPECT_EQ(replay_count("startvm \"kelpa_test\""), 1u);
    EXPECT_NE(log.find("Removing stale media registry entry. (" + slot("vm_image.vdi") + ")"),
              std::string::npos)
        << log;
    std::vector<realvbox::TRACE_RECORD> refused = realvbox::refusals(
        trace(), {"showvminfo", "showhdinfo", "--audio none", "startvm", old_uuid});
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    EXPECT_EQ(replay_count("internalcommands sethduuid \"" + slot("vm_image.vdi") + "\""), 1u);
    EXPECT_EQ(replay_count("storageattach \"kelpa_test\" --storagectl \"Hard Disk Controller\" "
                           "--port 0 --device 0 --type hdd --medium \"" +
                           slot("vm_image.vdi") + "\""),
              1u);
    EXPECT_EQ(vm_settings()["Hard Disk Controller-0-0"], slot("vm_image.vdi"));
    EXPECT_EQ(replay_count("unregistervm \"" + old_uuid + "\" --delete"), 0u);

    vm.cleanup();
    expect_nothing_left();
    EXPECT_FALSE(exists("vm_image.vdi"));
}

// A stale VM whose controller is not called "Hard Disk Controller": its
// removal must leave the slot's disk, which the new VM then attaches.
TEST_F(MediaRegistry, StaleVmOnAnotherControllerLeavesTheDisk) {
    const std::string old_uuid = make_old_vm("");
    const std::string disk_uuid = header_uuid("vm_image.vdi");
    ASSERT_TRUE(vm.is_disk_registered());
    EXPECT_EQ(vm.deregister_stale_media(), 0);
    // The stale VM has neither the throttle group nor the controller that
    // the job's own VM would have.
    std::vector<realvbox::TRACE_RECORD> refused =
        realvbox::refusals(trace(), {"bandwidthctl", "--name \"Hard Disk Controller\" --remove"});
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    EXPECT_GE(replay_count("storageattach \"" + old_uuid +
                           "\" --storagectl \"SATA\" --port 0 --device 0 --medium none"),
              1u);
    EXPECT_TRUE(exists("vm_image.vdi"));
    EXPECT_FALSE(exists("kelpa_old")) << "the stale VM's files were kept";
    EXPECT_TRUE(service->registry().empty()) << service->registry().describe();
    EXPECT_EQ(header_uuid("vm_image.vdi"), disk_uuid);
    vbox("closemedium disk '" + slot("vm_image.vdi") + "'");

    ASSERT_EQ(vm.create_vm(), 0) << realvbox::describe(trace());
    vm.cleanup();
    expect_nothing_left();
}

// With ISO contextualisation the slot's disk image is never attached, and
// the look-up of run no longer registers it; the ISO, the cache disk and the
// floppy are attached. After the clean-up none of them is registered; the
// unused image is kept.
TEST_F(MediaRegistry, CleanupLeavesNoMediumRegistered) {
    edit_job(vm)->enable_isocontextualization = true;
    edit_job(vm)->enable_cache_disk = true;
    edit_job(vm)->enable_floppyio = true;
    make_disk("vm_cache.vdi");
    vbox_test::write_file(slot("vm_isocontext.iso"), std::string(2048 * 20, '\0'));
    std::string log = vbox_test::capture_stderr(
        [&] { EXPECT_NE(test_support::run_vm_steps(vm, env, false), 0); });
    EXPECT_EQ(replay_count("startvm \"kelpa_test\""), 1u) << log;
    realvbox::REGISTRY built = service->registry();
    EXPECT_EQ(built.hdds.size(), 1u) << built.describe();
    EXPECT_EQ(built.dvds.size(), 1u) << built.describe();
    EXPECT_EQ(built.floppies.size(), 1u) << built.describe();

    vm.cleanup();
    expect_nothing_left();
    for (const char* name : {"vm_cache.vdi", "vm_isocontext.iso", "floppy.img"}) {
        EXPECT_FALSE(exists(name)) << name;
    }
    EXPECT_TRUE(exists("vm_image.vdi"));
}

// A task whose creation was interrupted after its disk was attached, then
// restarted under the same service: the VM left by the unfinished creation
// is removed, the VM built again on the same disk, and after the clean-up
// nothing is left in VirtualBox's registry. Repeated: what VirtualBox keeps
// of a disk opened twice under one service differed from run to run.
TEST_F(MediaRegistry, InterruptedCreationRestartedUnderOneServiceLeavesNothing) {
    const int kRuns = 5;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run > 0) make_disk("vm_image.vdi");
        ASSERT_EQ(vm.create_vm(), 0) << realvbox::describe(trace());
        clear_trace();
        std::string log = vbox_test::capture_stderr(
            [&] { EXPECT_NE(test_support::run_vm_steps(vm, env, false), 0); });
        EXPECT_NE(log.find("Removing VM left by an unfinished creation. (kelpa_test)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(replay_count("startvm \"kelpa_test\""), 1u) << log;
        // The disk the removed VM held was closed; the new VM's disk got a new
        // UUID before VirtualBox opened it again.
        EXPECT_EQ(replay_count("internalcommands sethduuid"), 1u);
        EXPECT_EQ(replay_count("--setuuid"), 0u);
        std::vector<realvbox::TRACE_RECORD> refused =
            realvbox::refusals(trace(), {"showvminfo", "startvm", "--audio none"});
        EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
        vm.cleanup();
        expect_nothing_left();
        EXPECT_FALSE(exists("vm_image.vdi"));
    }
}

// The throttle group holds the network adapter, so a limit set on it acts;
// the adapter leaves it before it is removed.
TEST_F(MediaRegistry, NetworkAdapterIsInTheThrottleGroup) {
    ASSERT_EQ(vm.create_vm(), 0) << realvbox::describe(trace());
    std::string info = vbox("showvminfo kelpa_test");
    EXPECT_NE(info.find("Bandwidth group: kelpa_test_net"), std::string::npos) << info;
    ASSERT_EQ(vm.set_network_usage(500), 0);
    EXPECT_EQ(vm_settings()["BandwidthGroup0"], "\"kelpa_test_net\",Network,512000");

    clear_trace();
    EXPECT_EQ(vm.deregister_vm(true), 0);
    std::vector<realvbox::TRACE_RECORD> refused = realvbox::refusals(trace(), {"snapshot"});
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);
    expect_nothing_left();
}

// A scratch directory that does not exist yet is made and shared.
TEST_F(MediaRegistry, MissingScratchFolderIsMadeAndShared) {
    edit_job(vm)->enable_scratch_directory = true;
    vm.install_for_test().scratch_directory = slot("project/scratch");
    ASSERT_EQ(mkdir(slot("project").c_str(), 0755), 0);
    ASSERT_EQ(vm.create_vm(), 0) << realvbox::describe(trace());
    EXPECT_TRUE(exists("project/scratch"));
    EXPECT_EQ(vm_settings()["SharedFolderPathMachineMapping1"], slot("project/scratch"));
    vm.cleanup();
    expect_nothing_left();
}

// Without a project directory no scratch folder is shared.
TEST_F(MediaRegistry, NoScratchFolderWithoutAProjectDirectory) {
    edit_job(vm)->enable_scratch_directory = true;
    vm.install_for_test().scratch_directory.clear();
    ASSERT_EQ(vm.create_vm(), 0) << realvbox::describe(trace());
    EXPECT_EQ(vm_settings().count("SharedFolderNameMachineMapping1"), 0u);
    vm.cleanup();
    expect_nothing_left();
}

}  // namespace
