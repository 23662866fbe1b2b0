// The loop's exits that no VBoxManage-started VM can produce, on a VM model
// whose operations are scripted by the test: VirtualBox's VM process is never
// a child of vmpilot, so its exit code cannot be read there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "driver/driver.h"
#include "driver/supervision_loop.h"
#include "runtime/kelpa_api.h"
#include "tests/support/slot_dir_test.h"
#include "tests/support/test_env.h"
#include "vm/vbox_base.h"

namespace {

class FAKE_VM : public VBOX_BASE {
  public:
    FAKE_VM(Env& env, const APP_INIT_DATA& aid) : VBOX_BASE(env, aid) {}
    unsigned long exit_code = 0;
    bool stay_online = false;

    int initialize() override { return 0; }
    int create_vm() override { return 0; }
    int register_vm() override { return 0; }
    int deregister_vm(bool) override { return 0; }
    int deregister_stale_media() override { return 0; }
    int poll(bool) override {
        online = stay_online;
        return 0;
    }
    int start() override { return 0; }
    int stop() override { return 0; }
    int poweroff() override { return 0; }
    int pause() override { return 0; }
    int resume() override { return 0; }
    int create_snapshot(double) override { return 0; }
    int cleanup_snapshots(bool) override { return 0; }
    int restore_snapshot() override { return 0; }
    void report_vm_state() override {}
    int is_registered() override { return 0; }
    bool is_system_ready(std::string&) override { return true; }
    bool is_disk_registered() override { return false; }
    bool is_extpack_installed() override { return false; }
    int get_guest_additions_path(std::string&) override { return -161; }
    int get_default_bridged_interface(std::string&) override { return -161; }
    int get_network_bytes_sent(double& bytes) override {
        bytes = 0;
        return 0;
    }
    int get_network_bytes_received(double& bytes) override {
        bytes = 0;
        return 0;
    }
    int get_vm_process_id() override { return 0; }
    int get_vm_exit_code(unsigned long& code) override {
        code = exit_code;
        return 0;
    }
    double get_vm_cpu_time() override { return 0; }
    int set_network_access(bool) override { return 0; }
    int set_cpu_usage(int) override { return 0; }
    int set_network_usage(int) override { return 0; }
    int lower_vm_priority() override { return 0; }
    int reset_vm_priority() override { return 0; }
};

class FakeVmLoop : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        if (HasFatalFailure()) return;
        d_.vm = &vm_;
    }
    // The VM layer's waits (clean-up's) pass on a virtual clock.
    test_support::TEST_ENV env_;
    DRIVER d_;
    FAKE_VM vm_{env_, d_.aid};
};

TEST_F(FakeVmLoop, PrematureShutdownFinishesWithTheVmExitCode) {
    vm_.job_duration = 100;
    vm_.exit_code = 3;
    EXPECT_EXIT(supervision_pass(d_), ::testing::ExitedWithCode(3),
                "VM Premature Shutdown Detected.");
}

TEST_F(FakeVmLoop, PrematureShutdownWithoutExitCodeFinishesWith194) {
    vm_.job_duration = 100;
    EXPECT_EXIT(supervision_pass(d_), ::testing::ExitedWithCode(194),
                "VM Premature Shutdown Detected.");
}

TEST_F(FakeVmLoop, ElapsedTimeStandsStillWhileTheClientSuspends) {
    vm_.stay_online = true;
    kelpa_status.reread_init_data_file = 0;
    supervision_pass(d_);
    EXPECT_EQ(d_.state.elapsed_time, 1);
    kelpa_status.suspended = 1;
    supervision_pass(d_);
    supervision_pass(d_);
    kelpa_status.suspended = 0;
    EXPECT_EQ(d_.state.elapsed_time, 1);
    EXPECT_EQ(d_.state.iteration, 3);
    supervision_pass(d_);
    EXPECT_EQ(d_.state.elapsed_time, 2);
}

}  // namespace
