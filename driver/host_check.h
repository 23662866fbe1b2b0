// `vmpilot --check-host`: what this computer offers a job (VirtualBox on
// PATH, its version, kernel driver, hardware virtualisation, extension pack,
// home, free disk space, leftovers of ended tasks in VirtualBox's registry),
// each finding with what fixes it. It only reads: VirtualBox is asked
// queries, never told to change anything, and no file is written.
//
// The advice texts are shared with the job's log, where a postponed or
// failed start-up says what the volunteer can do about it.
#ifndef VMPILOT_DRIVER_HOST_CHECK_H
#define VMPILOT_DRIVER_HOST_CHECK_H

#include <cstdio>
#include <string>
#include <vector>

class Env;

// The host's own files the check reads (the real ones by default).
struct HOST_FILES {
    std::string cpuinfo = "/proc/cpuinfo";
    std::string modules = "/proc/modules";
    std::string vbox_device = "/dev/vboxdrv";
};

// What VirtualBox's home is for a job started here: VBOX_USER_HOME, else
// HOME + "/.VirtualBox"; a client run as a service (or without HOME) uses
// project_dir + "/../virtualbox". Empty when none can be told.
struct HOME_INPUTS {
    const char* vbox_user_home = nullptr;
    const char* home = nullptr;
    bool using_sandbox = false;
    std::string project_dir;
};
std::string virtualbox_home_for(const HOME_INPUTS& in);

// The first executable regular file `name` in the colon-separated list
// (an empty entry is the working directory, as the shell reads it); empty
// when there is none.
std::string find_on_path(const std::string& name, const char* path_list);

// The driver's device exists as a character device.
bool vbox_device_present(const std::string& device);

// VBoxManage's output holds one of the launchers' warnings that the kernel
// driver is missing (Oracle's launcher, Debian's and Ubuntu's script).
bool output_shows_driver_missing(const std::string& output);

// What to do, one line each, for the log and the host check.
enum class ADVICE {
    NO_VBOXMANAGE,
    VBOXMANAGE_SILENT,
    KERNEL_DRIVER,
    NO_SERVICE,
    SERVICE_AND_WINDOW,
    OLD_VERSION,
    VT_DISABLED,
    VT_MISSING,
    VT_IN_USE,
    HOST_MEMORY,
    DISK_FULL,
};
const char* advice_text(ADVICE advice);
// The log line: "NOTE: What to do: " and the advice.
void log_advice(ADVICE advice);

enum class HOST_LEVEL { OK, WARNING, PROBLEM };

struct HOST_FINDING {
    HOST_LEVEL level = HOST_LEVEL::OK;
    std::string subject;  // "VBoxManage", "kernel driver", ...
    std::string text;     // what was found
    std::string fix;      // what to do; empty for OK
};

struct HOST_REPORT {
    std::vector<HOST_FINDING> findings;
    int problems() const;
    int warnings() const;
};

struct HOST_CHECK_INPUTS {
    HOST_FILES files;
    const char* path = nullptr;  // PATH
    HOME_INPUTS home;
    std::string working_dir = ".";
};

// Runs the queries through env (each bounded in time) and reads the host's
// files.
HOST_REPORT check_host(Env& env, const HOST_CHECK_INPUTS& in);

// One finding a line ("ok: ", "warning: ", "problem: ", the subject, the
// text), its fix on the next line, then a summary line. False when the
// text could not be written.
bool print_host_report(const HOST_REPORT& report, FILE* out);

// The option's whole run on the real host: exit status 0 when a job can run
// here, 1 when a problem stops every job, 2 when the report could not be
// written.
int run_host_check();

#endif
