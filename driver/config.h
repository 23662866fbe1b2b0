// How the command line, the job file and the client's init data become the
// VM's configuration: options, names and files, CPU count, checkpoint
// interval and throttles. The pure rules are separate from the parts that
// log or touch the VM so that they can be checked on their own.
#ifndef VMPILOT_DRIVER_CONFIG_H
#define VMPILOT_DRIVER_CONFIG_H

#include <string>
#include <vector>

#include "driver/wrapper_state.h"

struct APP_INIT_DATA;
class Env;
class VBOX_BASE;

// A number from outside cut toward zero to an int: values beyond the int
// range give its bound, NaN gives nan_value.
int saturating_int(double value, int nan_value);

enum class INFO_REQUEST { NONE, HELP, VERSION, CHECK, CHECK_HOST };

// The first "--help" (or "-h"), "--version", "--check" or "--check-host"
// among the options,
// read by the same rule as the other options (a value taken by an option is
// never one). These only print; the client never passes them. For "--check"
// check_dir gets the argument after it when that does not start with "-",
// else ".".
INFO_REQUEST informational_request(int argc, const char* const* argv,
                                   std::string* check_dir = nullptr);

// Reads the options; sets register_only when "--register_only" is given.
// An option that needs a value but comes last is ignored. A "--trickle"
// value that is not a finite number of 0 or more is logged and read as 0. An
// argument that starts with "-" and is no option is skipped and, when
// unknown is given, added to it once.
void parse_command_line(int argc, const char* const* argv, WRAPPER_OPTIONS& options,
                        bool& register_only, std::vector<std::string>* unknown = nullptr);

// Whole seconds 0..599 from a draw r in [0, 1].
int checkpoint_offset_from_draw(double r);

// Seeds rand() from vm_image.vdi's modification time (or the clock), draws
// the offset and logs it.
double choose_checkpoint_offset(Env& env);

struct VM_NAMES {
    std::string vm_name;
    std::string vm_description;
    std::string image_filename;
    std::string floppy_image_filename;
    std::string cache_disk_filename;
    std::string iso_image_filename;
};

struct VM_NAME_INPUTS {
    bool standalone = false;
    std::string result_name;
    int slot = 0;
    int vm_image_index = 0;
    bool enable_floppyio = false;
    bool enable_cache_disk = false;
    bool enable_isocontextualization = false;
};

VM_NAMES compute_vm_names(const VM_NAME_INPUTS& in);

// "1", or the ceiling of nthreads (when given) else of ncpus, when either
// asks for more than one CPU.
std::string vm_cpu_count_text(double ncpus, double nthreads);

// The init data's checkpoint period raised to the job's minimum.
double effective_checkpoint_interval(double checkpoint_period, double minimum_interval);

// CPU cap in percent from the preference cpu_usage_limit.
int cpu_usage_cap(double cpu_usage_limit);

// Network cap in KB/s from the two byte rates; false when neither is set.
bool network_usage_cap(double max_bytes_sec_up, double max_bytes_sec_down, int& kilobytes);

// Logs the detection messages and clears the VM's headless flag when the
// client asks for a window or runs without a client.
void log_detection_messages(VBOX_BASE& vm, const APP_INIT_DATA& aid, const WRAPPER_OPTIONS& options,
                            bool standalone);

// Fills the VM's names, files, CPU count and headless flag.
void configure_vm_names_and_files(VBOX_BASE& vm, const APP_INIT_DATA& aid,
                                  const WRAPPER_OPTIONS& options, bool standalone);

// Recomputes the checkpoint interval and applies the CPU and network caps
// from the preferences; logs the chosen interval.
void apply_preferences(VBOX_BASE& vm, const APP_INIT_DATA& aid, WRAPPER_STATE& state);

#endif
