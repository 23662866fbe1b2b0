// Snapshots of a powered-off machine through the VM layer against the real
// VirtualBox: restore of the current one, clean-up that keeps or removes it,
// and the list reader on what VirtualBox prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/realvbox/realvbox_vm_fixture.h"
#include "vm/vbox_codes.h"
#include "vm/vbox_output.h"
#include "vm/vboxmanage.h"

namespace {

using realvbox::RealVboxVmTest;

class VmSnapshots : public RealVboxVmTest {
  protected:
    // Takes a snapshot the way a checkpoint names it; returns its UUID.
    std::string take(const std::string& name) {
        int status = -1;
        std::string out = service->run("snapshot '" + vm.vm_name() + "' take " + name, &status);
        EXPECT_EQ(status, 0) << out;
        std::string info = service->run("snapshot '" + vm.vm_name() + "' list");
        size_t at = info.find("Name: " + name + " (UUID: ");
        if (at == std::string::npos) return "";
        at = info.find("(UUID: ", at) + 7;
        return info.substr(at, info.find(')', at) - at);
    }
    std::string list() { return service->run("snapshot '" + vm.vm_name() + "' list"); }
};

TEST_F(VmSnapshots, CleanupKeepsOrRemovesTheCurrentSnapshot) {
    ASSERT_EQ(vm.create_vm(), 0);
    vm.address_by_name();
    std::string first = take("kelpa_10");
    std::string second = take("kelpa_20");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());

    // The reader picks the older snapshot only: the newer one is current.
    EXPECT_EQ(vboxmanage::snapshot_uuids_to_delete(list(), false), std::vector<std::string>{first});
    EXPECT_EQ(vboxmanage::snapshot_uuids_to_delete(list(), true),
              (std::vector<std::string>{second, first}));

    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    std::string left = list();
    EXPECT_EQ(left.find("kelpa_10"), std::string::npos) << left;
    EXPECT_NE(left.find("kelpa_20"), std::string::npos) << left;

    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_EQ(vm_settings()["VMState"], "poweroff");

    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
    EXPECT_NE(list().find("does not have any snapshots"), std::string::npos) << list();
    // A machine without snapshots: VirtualBox answers with exit code 1, the
    // clean-up still succeeds.
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);

    std::vector<realvbox::TRACE_RECORD> refused =
        realvbox::refusals(trace(), {"showvminfo", "showhdinfo", "--audio none"});
    EXPECT_TRUE(refused.empty()) << realvbox::describe(refused);

    vm.cleanup();
    EXPECT_TRUE(service->registry().empty()) << service->registry().describe();
    EXPECT_FALSE(
        vbox_test::read_file(slot_dir + "/" + vm.vm_name() + "/" + vm.vm_name() + ".vbox").size());
}

// What real VirtualBox answers decides whether a checkpoint counts and
// whether a restore restored: restorecurrent of a VM without snapshots
// exits 1 with "This machine does not have any snapshots" and no code,
// which is no restore; a checkpoint counts once the list shows its snapshot
// as current, with the UUID the take printed.
TEST_F(VmSnapshots, RestoreFindsNoSnapshotAndACheckpointIsListed) {
    ASSERT_EQ(vm.create_vm(), 0);
    vm.address_by_name();
    std::string name = "unset";
    EXPECT_EQ(vm.get_current_snapshot_name(name), VBOX_NO_SNAPSHOT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.restore_snapshot(), VBOX_NO_SNAPSHOT);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Restore completed."), std::string::npos) << log;
    EXPECT_EQ(log.find("Error in "), std::string::npos) << log;

    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_snapshot(42.5), 0);
    EXPECT_EQ(vm.create_snapshot(99), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vbox_test::count_of(log, "Checkpoint completed."), 2) << log;
    EXPECT_EQ(log.find("ERROR: "), std::string::npos) << log;
    EXPECT_EQ(vm.get_current_snapshot_name(name), 0);
    EXPECT_EQ(name, "kelpa_99");
    EXPECT_EQ(list().find("kelpa_42"), std::string::npos) << list();

    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.restore_snapshot(), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Restore completed."), std::string::npos) << log;

    vm.cleanup();
    EXPECT_TRUE(service->registry().empty()) << service->registry().describe();
}

// deregister_vm on a machine with a snapshot: the snapshot goes first, then
// the machine; the job's disk (and its differencing child) leave the
// registry.
TEST_F(VmSnapshots, DeregisterRemovesMachineWithSnapshot) {
    ASSERT_EQ(vm.create_vm(), 0);
    vm.address_by_name();
    ASSERT_FALSE(take("kelpa_30").empty());
    EXPECT_EQ(service->registry().hdds.size(), 2u) << service->registry().describe();
    EXPECT_EQ(vm.deregister_vm(false), 0);
    realvbox::REGISTRY left = service->registry();
    EXPECT_TRUE(left.empty()) << left.describe();
    struct stat info;
    EXPECT_EQ(stat((slot_dir + "/vm_image.vdi").c_str(), &info), 0) << "media kept";
}

}  // namespace
