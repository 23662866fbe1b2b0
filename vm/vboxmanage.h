// The VM model implemented through VBoxManage command lines.
#ifndef VMPILOT_VM_VBOXMANAGE_H
#define VMPILOT_VM_VBOXMANAGE_H

#include <string>
#include <vector>

#include "vm/vbox_base.h"
#include "vm/vbox_output.h"
#include "vm/vbox_state_watch.h"

namespace vboxmanage {

// Escapes a value for use between double quotes in a POSIX shell command: a
// backslash goes before each double quote, backslash, dollar sign and
// backquote, so that VBoxManage receives the value as one literal argument.
std::string shell_escape(const std::string& value);

// "\"" + shell_escape(value) + "\"".
std::string shell_quote(const std::string& value);

// Default limit of bounded queries given a timeout of 0.
constexpr unsigned int kDefaultQueryTimeout = 45;

class VBOX_VM : public VBOX_BASE {
  public:
    VBOX_VM(Env& env, const APP_INIT_DATA& aid);
    ~VBOX_VM() override;

    // vbox_environment.cpp
    int initialize() override;
    bool is_system_ready(std::string& message) override;
    bool is_extpack_installed() override;
    int get_guest_additions_path(std::string& path) override;
    int get_default_bridged_interface(std::string& name) override;

    // vbox_create.cpp, vbox_register.cpp
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int deregister_stale_media() override;
    int is_registered() override;
    bool is_disk_registered() override;

    // vbox_lifecycle.cpp, vboxmanage.cpp
    int poll(bool log_state) override;
    int start() override;
    int stop() override;
    int poweroff() override;
    int pause() override;
    int resume() override;
    void report_vm_state() override;

    // vbox_snapshot.cpp
    int create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    int restore_snapshot() override;
    int get_current_snapshot_name(std::string& name) override;

    // vbox_metrics.cpp
    int get_network_bytes_sent(double& bytes) override;
    int get_network_bytes_received(double& bytes) override;
    int get_vm_process_id() override;
    double get_vm_cpu_time() override;
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percent) override;
    int set_network_usage(int kilobytes_per_second) override;
    int lower_vm_priority() override;
    int reset_vm_priority() override;

    // poll(true), the supervision loop's call, runs the full state query only
    // when the state watch says the state may have changed (see
    // vm/vbox_state_watch.h); set this to query on every call instead, as
    // before the watch existed (for measurements). poll(false) always
    // queries: the operations that call it wait for a state.
    bool query_state_every_poll = false;

    // Environment detection helpers.
    int get_version_information();
    int get_install_directory(std::string& dir);
    bool get_scratch_directory(std::string& dir);

  private:
    // The full query of poll: "showvminfo" and the state flags.
    int query_state(bool log_state);

    vbox_watch::VBOX_STATE_WATCH state_watch_;
    // The VM process and its descendants as get_vm_cpu_time last found
    // them (the VM process first), and its calls since the last walk of the
    // whole process table.
    struct CPU_TREE_MEMBER {
        int pid;
        unsigned long long start;
    };
    std::vector<CPU_TREE_MEMBER> cpu_tree_;
    int cpu_tree_calls_ = 0;
    // Whether the log copy changed since poll last read its tail into vm_log.
    bool vm_log_stale_ = true;

    // create_vm pieces.
    int configure_hardware();
    int configure_network(const std::string& interface_name);
    // From VirtualBox 7.0 on audio is switched off with --audio-enabled.
    bool audio_option_renamed();
    int decide_acceleration();
    int add_storage();
    int find_bridged_interface(std::string& interface_name);
    void remove_bandwidth_group_and_controllers();
    void close_job_media(const std::string& slot_dir, bool delete_media);
    // ISO contextualisation replaces a PIIX4 disk controller (see add_storage_controllers).
    bool disk_controller_replaced() const;
    int add_storage_controllers();
    std::string disk_attach_prefix() const;
    int attach_iso_media(const std::string& slot_dir);
    int attach_disk_image(const std::string& slot_dir);
    void disable_unused_devices();
    int add_bandwidth_group();
    int attach_floppy(const std::string& slot_dir);
    int add_port_forwards();
    int enable_remote_desktop();
    int add_shared_folders(const std::string& slot_dir);

    // deregister_vm pieces. The slot paths of the job's media (disk, ISO,
    // cache disk, floppy) that are named.
    std::vector<std::string> job_media_paths(const std::string& slot_dir) const;
    // Detaches the job's media from every controller of vm_identifier; true
    // when VirtualBox then shows none of them attached.
    bool detach_job_media(const std::string& slot_dir);
    // Closes whatever media registry entries still name the job's media.
    void close_leftover_media(const std::string& slot_dir, bool delete_media);

    // Snapshot pieces: the list command (never retried; reported when
    // `report`), and the deletes of snapshot_uuids_to_delete's answer for a
    // list, ending at the first failure.
    int list_snapshots(std::string& output, bool report);
    int delete_stale_snapshots(const std::string& list, bool delete_active, bool report);
    // Media registry helpers. The entries of "list hdds|dvds|floppies" at one
    // of paths (nothing is opened); false when the list could not be read.
    bool registered_at(const char* list, const std::vector<std::string>& paths,
                       std::vector<REGISTERED_MEDIUM>& found, const char* item);
    // Closes one registered entry by its location, then by its UUID; false
    // when VirtualBox refused both.
    bool close_registered(const char* kind, const REGISTERED_MEDIUM& md, bool delete_file);
    // True when the settings file of VM vm lies in a folder directly in
    // slot_dir; folder receives that folder (empty when VirtualBox did not
    // name the settings file).
    bool vm_folder_in_slot(const std::string& vm, const std::string& slot_dir, std::string& folder);
    // The --setuuid option of the attach of a hard disk at path: empty when
    // the disk is registered already or got a new UUID in its header here.
    std::string new_uuid_option(const std::string& path);

    // stop/poweroff share one procedure.
    int stop_or_poweroff(bool save_state);
    // Kills vm_pid (never pid 0); returns 0 or the kill result.
    int kill_vm_process();

    // "modifyvm \"V\" " etc.
    std::string modify_prefix() const;
    std::string slot_path(const std::string& slot_dir, const std::string& name) const;

    // The last machine state that poll(true) saw.
    std::string last_vm_state = "poweroff";
    // The machine state that the newest poll read, whether it logged it or not.
    std::string polled_vm_state;
};

}  // namespace vboxmanage

#endif
