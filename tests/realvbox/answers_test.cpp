// What vmpilot reads from the real VirtualBox where it once read it wrong:
// the result of a start without the kernel driver, commands refused without
// a result code and the answers that still count as done, the version and
// readiness behind Debian's driver warning, the audio option of 7.x and the
// bridged interface. (The audio option of 7.x is checked with the other job
// options in vm_options_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/realvbox/realvbox_vm_fixture.h"
#include "tests/support/job_edit.h"
#include "vm/vbox_codes.h"
#include "vm/vboxmanage.h"

using test_support::edit_job;

namespace {

using realvbox::ENTRY;
using realvbox::RealVboxVmTest;
using realvbox::TRACE_RECORD;

constexpr int kTimeout = 300;

class RealVboxAnswers : public RealVboxVmTest {
  protected:
    void create() {
        vm.address_by_name();
        ASSERT_EQ(vm.create_vm(), 0) << realvbox::describe(trace());
    }
    // The trace records whose command line holds piece.
    std::vector<TRACE_RECORD> records_of(const std::string& piece) const {
        std::vector<TRACE_RECORD> found;
        for (const TRACE_RECORD& record : trace()) {
            if (record.command.find(piece) != std::string::npos) found.push_back(record);
        }
        return found;
    }
    void expect_registry_empty() const {
        realvbox::REGISTRY left = service->registry();
        EXPECT_TRUE(left.empty()) << left.describe();
    }
};

class RealVboxDebianScript : public RealVboxAnswers {
  protected:
    ENTRY entry() const override { return ENTRY::DEBIAN_SCRIPT; }
};

// The message quotes the VM process's exit code (0x1) first; the result is
// the call's code on the Details line.
TEST_F(RealVboxAnswers, StartWithoutTheKernelDriverFailsWithTheDetailsCode) {
    create();
    clear_trace();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.start(), NS_ERROR_FAILURE);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error in start VM for VM: -2147467259\n"), std::string::npos) << log;
    EXPECT_NE(log.find("has terminated unexpectedly during startup with exit code 1 (0x1)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VM failed to start."), std::string::npos);
    EXPECT_EQ(replay_count("startvm"), 1u);
    vm.cleanup();
    expect_registry_empty();
}

TEST_F(RealVboxAnswers, UnknownOsTypeStopsCreationAtOnce) {
    edit_job(vm)->os_name = "Linux2_6";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), VBOX_REFUSED_WITHOUT_CODE);
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<TRACE_RECORD> records = trace();
    ASSERT_EQ(records.size(), 1u) << realvbox::describe(records);
    EXPECT_NE(records[0].output.find("Unknown or invalid guest OS type given."), std::string::npos);
    EXPECT_EQ(records[0].result, ERR_RESULT_START);
    EXPECT_NE(log.find("Error in create for VM: -185\n"), std::string::npos) << log;
    expect_registry_empty();
}

// A version vmpilot could not read gives the pre-4.3 port-count option,
// which 7.2 refuses as an unknown option: creation stops there.
TEST_F(RealVboxAnswers, RefusedControllerOptionStopsCreation) {
    vm.install_for_test().version = "Unknown";
    edit_job(vm)->vm_disk_controller_type = "sata";
    edit_job(vm)->vm_disk_controller_model = "IntelAHCI";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), VBOX_REFUSED_WITHOUT_CODE);
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<TRACE_RECORD> records = trace();
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().command.find("--sataportcount 3"), std::string::npos)
        << realvbox::describe(records);
    EXPECT_NE(records.back().output.find("VBoxManage: error: Unknown option: --sataportcount"),
              std::string::npos);
    EXPECT_EQ(records_of("storagectl").size(), 1u);  // not retried
    EXPECT_TRUE(records_of("storageattach").empty());
    EXPECT_NE(log.find("Error in add storage controller (fixed disk) for VM: -185\n"),
              std::string::npos)
        << log;
    vm.cleanup();
    expect_registry_empty();
}

TEST_F(RealVboxAnswers, AttachToAMissingControllerIsRefused) {
    int status = -1;
    service->run("createvm --name kelpa_test --register --basefolder '" + slot_dir + "'", &status);
    ASSERT_EQ(status, 0);
    std::string command =
        "storageattach \"kelpa_test\" --storagectl \"Hard Disk Controller\" "
        "--port 0 --device 0 --type hdd --medium \"" +
        slot_dir + "/vm_image.vdi\" ";
    std::string output;
    EXPECT_EQ(vm.runner().popen(command, output,
                                VBM_OPTIONS("storage attach (fixed disk)").report(false)),
              VBOX_REFUSED_WITHOUT_CODE);
    EXPECT_NE(output.find("Could not find a controller named 'Hard Disk Controller'"),
              std::string::npos)
        << output;
    EXPECT_EQ(trace().size(), 1u);
}

// VirtualBox answers these with exit status 1 and no code; the flows go on
// after them, so they stay done: a control command on a VM that has just
// stopped, and the snapshot list of a VM without snapshots.
TEST_F(RealVboxAnswers, AnswersThatTheFlowsGoOnAfterCountAsDone) {
    create();
    clear_trace();
    vm.set_state_for_test(VM_STATE::RUNNING);  // the VM stopped after the last poll
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poweroff(), 0);
    vm.set_state_for_test(VM_STATE::RUNNING);
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_EQ(vm.pause(), 0);
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_EQ(vm.set_cpu_usage(50), 0);
    double bytes = -1;
    EXPECT_EQ(vm.get_network_bytes_sent(bytes), 0);
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bytes, 0.0);
    EXPECT_EQ(log.find("Error in "), std::string::npos) << log;
    EXPECT_EQ(log.find("VM did not"), std::string::npos) << log;
    EXPECT_FALSE(vm.is_online());
    for (const char* piece : {"controlvm \"kelpa_test\" poweroff", "savestate", " pause", " resume",
                              "cpuexecutioncap", "debugvm", "snapshot"}) {
        std::vector<TRACE_RECORD> records = records_of(piece);
        ASSERT_EQ(records.size(), 1u) << piece;  // neither retried nor repeated
        EXPECT_EQ(records[0].result, 0) << piece;
        bool answered = records[0].output.find("is not currently running.") != std::string::npos ||
                        records[0].output.find("does not have any snapshots") != std::string::npos;
        EXPECT_TRUE(answered) << piece << ": " << records[0].output;
    }
    vm.cleanup();
    expect_registry_empty();
}

TEST_F(RealVboxAnswers, BridgedModeTakesTheFirstListedInterface) {
    std::string name;
    if (vm.get_default_bridged_interface(name) != 0) {
        // A host without one: nothing is built.
        edit_job(vm)->network_bridged_mode = true;
        EXPECT_EQ(vm.create_vm(), VBOX_NO_BRIDGED_INTERFACE);
        expect_registry_empty();
        return;
    }
    clear_trace();
    edit_job(vm)->network_bridged_mode = true;
    create();
    EXPECT_EQ(replay_count("list bridgedifs"), 1u);
    std::vector<TRACE_RECORD> adapter = records_of("--bridgeadapter1");
    ASSERT_EQ(adapter.size(), 1u);
    EXPECT_NE(adapter[0].command.find("\"" + name + "\""), std::string::npos);
    EXPECT_EQ(adapter[0].output, "");  // no warning: VirtualBox sees the interface
    EXPECT_EQ(vm_settings()["bridgeadapter1"], name);

    // As vmpilot once sent it, an empty name right after the switch to
    // bridged mode is taken with a warning and exit status 0, so vmpilot
    // must never send one; over a set name it is refused.
    vm.cleanup();
    int status = -1;
    service->run("createvm --name probe --register --basefolder '" + slot_dir + "'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(service->run("modifyvm probe --nic1 bridged --cableconnected1 off", &status), "");
    std::string out = service->run("modifyvm probe --bridgeadapter1 ''", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "VBoxManage: warning: Interface \"\" doesn't seem to exist\n");
    service->run("modifyvm probe --bridgeadapter1 '" + name + "'", &status);
    ASSERT_EQ(status, 0);
    out = service->run("modifyvm probe --bridgeadapter1 ''", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("VBoxManage: error: Empty or null bridged interface name is not valid\n"),
              std::string::npos)
        << out;
}

TEST_F(RealVboxAnswers, BinaryNeedsNoDriverToAnswerTheHostQuery) {
    EXPECT_EQ(vm.install().version, "7.2.22");
    std::string message = "untouched";
    EXPECT_TRUE(vm.is_system_ready(message));
    EXPECT_EQ(message, "untouched");
}

// Debian's script puts five warning lines before every output.
TEST_F(RealVboxDebianScript, VersionAndReadinessBehindTheDriverWarning) {
    EXPECT_EQ(vm.install().version, "7.2.22");
    EXPECT_EQ(vm.install().version_display, "VirtualBox VboxManage Interface (Version: 7.2.22)");
    EXPECT_TRUE(vm.is_version_newer(4, 3, 0));
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_system_ready(message));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");
    EXPECT_NE(log.find("WARNING: The VirtualBox kernel modules are not loaded.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING: Please update/recompile VirtualBox kernel drivers.\n"),
              std::string::npos);
}

// A VDI made and released again by the slot's own VirtualBox.
void make_slot_disk(realvbox::SLOT& slot) {
    int status = -1;
    std::string path = slot.path("vm_image.vdi");
    std::string out = slot.service().run(
        "createmedium disk --filename '" + path + "' --size 4 --format VDI", &status);
    ASSERT_EQ(status, 0) << out;
    out = slot.service().run("closemedium disk '" + path + "'", &status);
    ASSERT_EQ(status, 0) << out;
}

// The whole program (jobs_test.cpp runs the start without the driver and
// the detection through Debian's script).
// A job whose OS type VirtualBox does not know ends at the refused
// creation, not at a start of a VM without controller and disk.
TEST(RealVboxJob, RefusedCreationFinishesWithoutStarting) {
    REALVBOX_REQUIRE();
    realvbox::SLOT slot(ENTRY::BINARY);
    slot.write_job(
        "<os_name>Linux2_6</os_name>\n"
        "<memory_size_mb>64</memory_size_mb>\n"
        "<completion_trigger_file>finished</completion_trigger_file>\n");
    make_slot_disk(slot);
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    std::string log = slot.log();
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(slot.read("kelpa_finish_called"), "-185\n") << log;
    EXPECT_NE(log.find("Error in create for VM: -185\n"), std::string::npos) << log;
    EXPECT_EQ(slot.replay_count("startvm"), 0);
    EXPECT_EQ(slot.replay_count("createvm"), 1);
    EXPECT_TRUE(slot.registry().empty()) << slot.registry().describe();
}

}  // namespace
