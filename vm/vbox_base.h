// The VM model: the VM of one job, with every VirtualBox operation as a
// virtual member function. It holds the job description the start-up read
// and the client's init data it was given; its commands go through the
// runner (vm/vbox_runner.h).
#ifndef VMPILOT_VM_VBOX_BASE_H
#define VMPILOT_VM_VBOX_BASE_H

#include <cstdint>
#include <memory>
#include <string>

#include "job/vbox_job.h"
#include "lib/env.h"
#include "runtime/app_init_data.h"
#include "vm/vbox_log_copy.h"
#include "vm/vbox_runner.h"
#include "vm/vbox_state.h"

namespace FloppyIO {
class FloppyIO;
}

// Time stamp at the start of a VBox.log line ("%d:%d:%d.%d"), ordered
// lexicographically by hours, minutes, seconds, fraction.
struct VBOX_TIMESTAMP {
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    int32_t fraction = 0;
};

bool operator<(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b);
bool operator>(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b);
bool operator==(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b);
bool operator!=(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b);

// The VM's names and files and its CPU count, as the start-up computes them
// from the client's init data and the command line.
struct VM_NAMES {
    std::string vm_name;
    std::string vm_description;
    std::string image_filename;
    std::string floppy_image_filename;
    std::string cache_disk_filename;
    std::string iso_image_filename;
    std::string vm_cpu_count;
    double memory_size_mb = 0;  // 0: the job file's
};

// The VirtualBox installation that initialize detects.
struct VBOX_INSTALL {
    std::string home_directory;     // VirtualBox's home (VBOX_USER_HOME)
    std::string scratch_directory;  // the project's scratch directory; empty: none
    std::string install_directory;
    std::string guest_additions;  // the Guest Additions image; empty: none
    std::string version;          // "7.0.14", say
    std::string version_display;  // the line the start-up logs
};

class VBOX_BASE {
  public:
    // env runs every command and every wait; aid is the driver's copy of the
    // client's init data (re-read on a preference change). Both outlive the
    // object.
    VBOX_BASE(Env& env, const APP_INIT_DATA& aid);
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;
    virtual ~VBOX_BASE();

    // The job description, read-only for everyone once it is given: the
    // start-up hands in the one it read from vbox_job.xml before any VM step
    // (set_job replaces it whole). What changes while the job runs is the
    // model's (the ports below) or the driver's (the upload progress).
    const VBOX_JOB& job() const { return job_; }
    void set_job(const VBOX_JOB& job) { job_ = job; }

    // What the driver configures before the start-up's VM steps: a VM
    // started with a window (headless false), and a plan, whose commands go
    // to a planning environment and which creates nothing on disk (no
    // floppy image, no directory).
    void set_headless(bool headless) { headless_ = headless; }
    bool headless() const { return headless_; }
    void set_plan_only(bool plan_only) { plan_only_ = plan_only; }
    bool plan_only() const { return plan_only_; }

    // The VirtualBox installation, as initialize found it.
    const VBOX_INSTALL& install() const { return install_; }

    // The host ports of the web application's forward and of the remote
    // desktop: those a checkpoint kept (restore_ports; 0 keeps the one the
    // model has), else for the web application the job file's; the VM's
    // creation picks a free one where none is given.
    void restore_ports(int web_application_port, int remote_desktop_port) {
        if (web_application_port) web_application_port_ = web_application_port;
        if (remote_desktop_port) remote_desktop_port_ = remote_desktop_port;
    }
    int web_application_port() const {
        return web_application_port_ != 0 ? web_application_port_ : job_.pf_host_port;
    }
    int remote_desktop_port() const { return remote_desktop_port_; }

    // The floppy channel, created by create_vm (null before, and in a plan).
    const FloppyIO::FloppyIO* floppy() const { return floppy_.get(); }
    // The tail of VBox.log that the log_shows_* readers look at: poll keeps
    // it current while the VM is online; read_vm_log_tail reads it anew.
    const std::string& vm_log() const { return vm_log_; }
    // The time stamp of the last guest log line echoed.
    const VBOX_TIMESTAMP& last_guest_log_time() const { return last_guest_log_time_; }
    // The VM process's CPU time, as get_vm_cpu_time last found it (never
    // less than before).
    double current_cpu_time() const { return current_cpu_time_; }
    // The VM process, as the process lookup found it (0: not known), and
    // whether the start of this run found it (a process that then ends
    // means the VM stopped).
    int vm_pid() const { return vm_pid_; }
    bool vm_pid_valid() const { return vm_pid_valid_; }

    // Only for tests: what initialize would have found.
    VBOX_INSTALL& install_for_test() { return install_; }
    // Only for tests: the next log read copies the logs anew.
    void forget_log_copies_for_test() { log_copies_.forget(); }

    // The VM's names and files, as the names step gave them (set_names).
    const std::string& vm_name() const { return vm_name_; }
    const std::string& vm_description() const { return vm_description_; }
    const std::string& vm_cpu_count() const { return vm_cpu_count_; }
    const std::string& image_filename() const { return image_filename_; }
    const std::string& iso_image_filename() const { return iso_image_filename_; }
    const std::string& cache_disk_filename() const { return cache_disk_filename_; }
    const std::string& floppy_image_filename() const { return floppy_image_filename_; }
    // The VM's memory: the names step's (--memory_size_mb), else the job
    // file's.
    double memory_size_mb() const {
        return memory_size_mb_ != 0 ? memory_size_mb_ : job_.memory_size_mb;
    }
    // The name or UUID every command addresses.
    const std::string& vm_identifier() const { return vm_identifier_; }

    // The names step: the VM's names, files and CPU count. A file name left
    // empty keeps the one the model has (the VM does not use that file).
    void set_names(const VM_NAMES& names);
    // From now on the commands address the VM by its name (as creating or
    // registering it does), for the steps that ask VirtualBox about a VM
    // that may be registered before this run builds it.
    void address_by_name() { vm_identifier_ = vm_name_; }
    // The names and files the model has, in the form set_names takes.
    VM_NAMES names() const;
    // Only for tests: one of the names changed (a file name may not become
    // empty but the disk's), and commands that address `identifier`.
    void set_name_for_test(std::string VM_NAMES::*field, const std::string& value) {
        VM_NAMES n = names();
        n.*field = value;
        set_names(n);
    }
    // Only for tests: commands address `identifier`.
    void set_identifier_for_test(const std::string& identifier) { vm_identifier_ = identifier; }

    // The VM's state, as the model's own operations and the state watch of
    // poll left it (vm/vbox_state.h has its transitions).
    VM_STATE state() const { return state_; }
    bool is_online() const { return vm_state_online(state_); }
    bool is_suspended() const { return state_ == VM_STATE::PAUSED; }
    bool is_saving() const { return state_ == VM_STATE::SAVING; }
    bool is_restoring() const { return state_ == VM_STATE::RESTORING; }
    bool is_crashed() const { return state_ == VM_STATE::CRASHED; }
    // The VM's network is cut (set_network_access(false) took effect).
    bool is_network_suspended() const { return network_suspended_; }
    // Only for tests: puts the model in a state without VirtualBox saying so.
    void set_state_for_test(VM_STATE s) { state_ = s; }

    // The operations, by the file of vm/ that implements them. The virtual
    // ones are the VM model's interface, which the VBoxManage implementation
    // (vm/vboxmanage.h) and the driver's test model provide; the others work
    // on what the model holds (its log copy, floppy, names) and are shared.

    // The host and VirtualBox (vbox_environment.cpp).
    virtual int initialize() = 0;
    virtual bool is_system_ready(std::string& message) = 0;
    virtual bool is_extpack_installed() = 0;
    virtual int get_guest_additions_path(std::string& path) = 0;
    virtual int get_default_bridged_interface(std::string& name) = 0;
    bool is_version_newer(int major, int minor, int release);

    // Building the VM (vbox_create.cpp) and its registration
    // (vbox_register.cpp; has_machine_config_file in vbox_base.cpp).
    virtual int create_vm() = 0;
    virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    virtual int deregister_stale_media() = 0;
    virtual int is_registered() = 0;
    virtual bool is_disk_registered() = 0;
    bool has_machine_config_file();

    // Its life (vbox_lifecycle.cpp; report_vm_state in vboxmanage.cpp,
    // cleanup in vbox_base.cpp).
    virtual int poll(bool log_state) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int poweroff() = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual void report_vm_state() = 0;
    // The tear-down after a failed start-up: the VM and its media are removed.
    virtual void cleanup();

    // Checkpoints (vbox_snapshot.cpp).
    virtual int create_snapshot(double elapsed_time) = 0;
    virtual int cleanup_snapshots(bool delete_active) = 0;
    virtual int restore_snapshot() = 0;
    // The name of the VM's current snapshot (vm_identifier): 0, VBOX_NO_SNAPSHOT
    // when VirtualBox lists none as current, or the list command's failure.
    virtual int get_current_snapshot_name(std::string& name) = 0;

    // What the VM uses and how much it may (vbox_metrics.cpp).
    virtual int get_network_bytes_sent(double& bytes) = 0;
    virtual int get_network_bytes_received(double& bytes) = 0;
    virtual int get_vm_process_id() = 0;
    virtual double get_vm_cpu_time() = 0;
    virtual int set_network_access(bool enabled) = 0;
    virtual int set_cpu_usage(int percent) = 0;
    virtual int set_network_usage(int kilobytes_per_second) = 0;
    virtual int lower_vm_priority() = 0;
    virtual int reset_vm_priority() = 0;

    // The logs and what they tell (vbox_diagnosis.cpp).
    virtual void dump_hypervisor_logs(bool include_logs);
    virtual int read_vm_log(std::string& text, bool tail, unsigned max_bytes);
    // read_vm_log's last max_bytes into vm_log.
    int read_vm_log_tail(unsigned max_bytes);
    virtual bool log_shows_host_out_of_memory();
    virtual bool log_shows_guest_out_of_memory();
    bool log_shows_vm_extensions_disabled();
    bool log_shows_vm_extensions_in_use();
    bool log_shows_vm_extensions_unsupported();
    bool log_shows_power_up_failure();
    void dump_guest_log_entries();
    int read_service_log(std::string& text, bool tail, unsigned max_bytes);
    int read_trace_log(std::string& text, bool tail, unsigned max_bytes);
    int read_startup_log(std::string& text, bool tail, unsigned max_bytes);

    // The slot and the floppy channel (vbox_base.cpp).
    bool get_slot_directory(std::string& dir);
    int read_floppy(std::string& data);
    int write_floppy(const std::string& data);

    // Runs every VBoxManage command of the VM.
    VBOX_RUNNER& runner() { return runner_; }

    // dump_guest_log_entries over the whole VBox.log: once the VM has
    // stopped, VirtualBox's closing statistics (tens to hundreds of
    // kilobytes) push the guest's last lines out of the tail it reads.
    void dump_final_guest_log_entries();

  protected:
    // The state's only writers: the model's operations and its state watch.
    void change_state(VM_EVENT event, VM_STATE observed = VM_STATE::OFF) {
        state_ = vm_state_after(state_, event, observed);
    }
    void set_network_suspended(bool suspended) { network_suspended_ = suspended; }

    Env& env() const { return runner_.env(); }
    const APP_INIT_DATA& init_data() const { return *aid_; }

    // The pieces of read_vm_log and dump_guest_log_entries, so that a poll
    // brings the slot's VBox.log copy up to date once and reads it after:
    // refreshes the copy and returns what it gained since the last refresh;
    // reads the copy as read_vm_log does, without refreshing it; echoes the
    // guest's new lines of the copy's tail.
    LOG_GROWTH refresh_vm_log_copy();
    void read_vm_log_copy(std::string& text, bool tail, unsigned max_bytes);
    // The first max_bytes of the VM log (the log itself where it exists, else
    // the slot copy), after the copy is brought up to date.
    int read_vm_log_head(std::string& text, unsigned max_bytes);
    void echo_guest_log_copy();

    std::string vm_name_;
    std::string vm_description_;
    std::string vm_identifier_;
    std::string vm_cpu_count_;
    std::string image_filename_;
    std::string iso_image_filename_;
    std::string cache_disk_filename_;
    std::string floppy_image_filename_;
    double memory_size_mb_ = 0;

    // What the operations find and keep (see the accessors above).
    VBOX_INSTALL install_;
    std::unique_ptr<FloppyIO::FloppyIO> floppy_;
    std::string vm_log_;
    VBOX_TIMESTAMP last_guest_log_time_;
    double current_cpu_time_ = 0;
    int vm_pid_ = 0;
    bool vm_pid_valid_ = false;
    int web_application_port_ = 0;  // 0: the job file's
    int remote_desktop_port_ = 0;
    bool headless_ = true;
    bool plan_only_ = false;
    LOG_COPIES log_copies_;  // the slot's copies of the VirtualBox logs

  private:
    void echo_guest_log_entries(const std::string& log);

    VBOX_JOB job_;
    VBOX_RUNNER runner_;
    const APP_INIT_DATA* aid_;
    VM_STATE state_ = VM_STATE::OFF;
    bool network_suspended_ = false;
};

#endif
