// A VM model for the driver's tests: every operation is recorded in order
// and answers what the test set. It stands for the VM layer so that the
// driver's rules can be run pass by pass on a virtual clock; the VM layer's
// own behaviour is proved against the VBoxManage stand-in elsewhere.
#ifndef VMPILOT_TESTS_SUPPORT_FAKE_VM_H
#define VMPILOT_TESTS_SUPPORT_FAKE_VM_H

#include <functional>
#include <string>
#include <vector>

#include "vm/vbox_base.h"

class FAKE_VM : public VBOX_BASE {
  public:
    FAKE_VM(Env& env, const APP_INIT_DATA& aid) : VBOX_BASE(env, aid) {}

    std::vector<std::string> ops;  // operations in the order asked

    // What the operations answer.
    int initialize_result = 0;
    int poll_result = 0;
    bool stay_online = false;  // poll's verdict on the VM
    int pause_result = 0;
    int resume_result = 0;
    int snapshot_result = 0;
    int restore_result = 0;        // restore_snapshot's answer (-161: no snapshot)
    std::string current_snapshot;  // empty: the VM has no snapshot
    int registered_result = 0;     // is_registered's answer
    double vm_cpu_time = 0;
    double bytes_sent_total = 0;
    double bytes_received_total = 0;
    bool host_out_of_memory = false;
    bool guest_out_of_memory = false;
    int process_id = 0;             // the VM process that get_vm_process_id finds
    std::function<void()> on_poll;  // run inside every poll (a pass's cost, say)
    // pause runs "controlvm fake pause" through the runner (a state change)
    // and answers its result, so that the environment's scripted command and
    // the runner's interruption check decide it.
    bool pause_runs_command = false;

    // The count of operations named `name`.
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const std::string& op : ops) n += op == name;
        return n;
    }

    int initialize() override { return record("initialize", initialize_result); }
    int create_vm() override { return record("create_vm", 0); }
    int register_vm() override { return record("register_vm", 0); }
    int deregister_vm(bool) override { return record("deregister_vm", 0); }
    int deregister_stale_media() override { return record("deregister_stale_media", 0); }
    int poll(bool) override {
        if (on_poll) on_poll();
        // The verdict moves the VM on or off; a paused, saving, restoring
        // or crashed state the test set stays while it agrees.
        if (stay_online != is_online() && !(is_crashed() && !stay_online)) {
            change_state(VM_EVENT::OBSERVED, stay_online ? VM_STATE::RUNNING : VM_STATE::OFF);
        }
        return record("poll", poll_result);
    }
    int start() override { return record("start", 0); }
    int stop() override {
        stay_online = false;
        change_state(VM_EVENT::OBSERVED, VM_STATE::OFF);
        return record("stop", 0);
    }
    int poweroff() override {
        stay_online = false;
        change_state(VM_EVENT::OBSERVED, VM_STATE::OFF);
        return record("poweroff", 0);
    }
    int pause() override {
        int rc = pause_result;
        if (pause_runs_command) {
            std::string command = "controlvm fake pause", output;
            rc = runner().popen(command, output, VBM_OPTIONS("pause VM").control());
        }
        if (rc == 0) change_state(VM_EVENT::PAUSE_DONE);
        return record("pause", rc);
    }
    int resume() override {
        if (resume_result == 0) change_state(VM_EVENT::RESUME_DONE);
        return record("resume", resume_result);
    }
    int create_snapshot(double elapsed) override {
        snapshots.push_back(elapsed);
        return record("create_snapshot", snapshot_result);
    }
    int cleanup_snapshots(bool) override { return record("cleanup_snapshots", 0); }
    int restore_snapshot() override { return record("restore_snapshot", restore_result); }
    int get_current_snapshot_name(std::string& name) override {
        if (current_snapshot.empty()) return record("get_current_snapshot_name", -161);
        name = current_snapshot;
        return record("get_current_snapshot_name", 0);
    }
    void cleanup() override {
        stay_online = false;
        change_state(VM_EVENT::OBSERVED, VM_STATE::OFF);
        record("cleanup", 0);
    }
    void dump_hypervisor_logs(bool include_logs) override {
        record(include_logs ? "dump_hypervisor_logs(true)" : "dump_hypervisor_logs(false)", 0);
    }
    void report_vm_state() override { record("report_vm_state", 0); }
    int is_registered() override { return registered_result; }
    bool is_system_ready(std::string&) override { return true; }
    bool is_disk_registered() override { return false; }
    bool is_extpack_installed() override { return false; }
    bool log_shows_host_out_of_memory() override { return host_out_of_memory; }
    bool log_shows_guest_out_of_memory() override { return guest_out_of_memory; }
    int get_guest_additions_path(std::string&) override { return -161; }
    int get_default_bridged_interface(std::string&) override { return -161; }
    int get_network_bytes_sent(double& bytes) override {
        bytes = bytes_sent_total;
        return record("get_network_bytes_sent", 0);
    }
    int get_network_bytes_received(double& bytes) override {
        bytes = bytes_received_total;
        return record("get_network_bytes_received", 0);
    }
    // The process lookup finds process_id (0: it finds none).
    int get_vm_process_id() override {
        if (process_id != 0) vm_pid_ = process_id;
        return 0;
    }
    double get_vm_cpu_time() override {
        record("get_vm_cpu_time", 0);
        return vm_cpu_time;
    }
    int read_vm_log(std::string& text, bool, unsigned) override {
        text.clear();
        return 0;
    }
    int set_network_access(bool enabled) override {
        set_network_suspended(!enabled);
        return record(enabled ? "set_network_access(true)" : "set_network_access(false)", 0);
    }
    int set_cpu_usage(int percent) override {
        return record("set_cpu_usage(" + std::to_string(percent) + ")", 0);
    }
    int set_network_usage(int kilobytes) override {
        return record("set_network_usage(" + std::to_string(kilobytes) + ")", 0);
    }
    int lower_vm_priority() override { return record("lower_vm_priority", 0); }
    int reset_vm_priority() override { return record("reset_vm_priority", 0); }

    std::vector<double> snapshots;  // the elapsed time of every create_snapshot

  private:
    int record(const std::string& op, int result) {
        ops.push_back(op);
        return result;
    }
};

#endif
