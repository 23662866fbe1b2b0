// VBOX_JOB: the job description that a project ships as vbox_job.xml. It
// says what VM to build and how to run the job; the VM model holds the one
// the start-up read.
#ifndef VMPILOT_JOB_VBOX_JOB_H
#define VMPILOT_JOB_VBOX_JOB_H

#include <string>
#include <vector>

class XML_PARSER;

// What VirtualBox 7.2 accepts (its modifyvm refuses anything else: "Invalid
// RAM size: 3 MB (must be in range [4, 2097152] MB)", "Invalid virtual CPU
// count: 65 (must be in range [1, 64])").
constexpr double kMinMemorySizeMb = 4;
constexpr double kMaxMemorySizeMb = 2097152;
constexpr int kMaxCpuCount = 64;
constexpr int kHighestPort = 65535;
// Port forwards a job may have, the web application's included: each is one
// VBoxManage call while the VM is built and one listening socket of the VM
// process on the host.
constexpr int kMaxPortForwards = 100;
constexpr double kDefaultMinimumCheckpointInterval = 600;

// True when VirtualBox accepts a VM of this many MB once it is cut to a
// whole number (4 to 2097152).
bool usable_memory_mb(double mb);

// The VM's memory in MB: the command line's --memory_size_mb when it is
// given (not 0) and usable, else the job file's memory_size_mb. The start-up
// and the job check both take the size from here.
double effective_memory_mb(double job_memory_mb, double option_memory_mb);

// One port forward from the host to the guest.
struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    bool is_remote;  // listen on every host address, not only the loopback
    int nports;      // consecutive ports; 0 = a single forward

    VBOX_PORT_FORWARD();
    void clear();
    // Reads the children of <port_forward> up to its end tag. 0, or -112
    // when a port is missing or the input ends; the values read are kept.
    int parse(XML_PARSER& xp);
};

// One file in the shared folder to upload while the job runs (the driver
// keeps how far its upload got).
struct INTERMEDIATE_UPLOAD_FILE {
    std::string file_name;
};

class VBOX_JOB {
  public:
    std::string os_name;
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    double memory_size_mb;
    bool enable_alto_dataformat;
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_scratch_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_gbac;
    bool enable_graphics_support;
    bool enable_vm_savestate_usage;
    bool disable_automatic_checkpoints;
    double job_duration;  // seconds; 0 = no limit
    std::string fraction_done_filename;
    int pf_guest_port;  // web application forward; 0 = none
    int pf_host_port;   // 0 = pick a free port when the VM is created
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval;  // seconds
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::vector<INTERMEDIATE_UPLOAD_FILE> intermediate_upload_files;
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;

    VBOX_JOB();

    // Sets the defaults; empties port_forwards and intermediate_upload_files
    // (copy_to_shared and trickle_trigger_files are left as they are).
    void clear();

    // Reads vbox_job.xml of the current (slot) directory, through a
    // soft-link file when there is one (only a regular file is read). 0,
    // -108 when the file cannot be opened, -112 when it is malformed.
    int parse();
    // The same on the file's text, already read. Numbers that cannot be
    // meant (not finite, out of range) are replaced as the job check
    // (job_check.h) says: memory 0, job_duration 0 (no limit),
    // minimum_checkpoint_interval 600, a web-application port 0 (none, or a
    // free one), a forward with a port outside 0..65535 is dropped; at most
    // kMaxPortForwards forwards are kept.
    int parse_text(const std::string& text);

  private:
    int parse_items(const std::string& text);
    // Offers the current tag to the element parsers; true when one took it.
    bool parse_element(XML_PARSER& xp);
    void add_port_forwards(const VBOX_PORT_FORWARD& pf);
};

#endif
