// `vmpilot --check-host`: what this computer offers a job (VirtualBox on
// PATH, its version, kernel driver, hardware virtualisation, extension pack,
// home, free disk space, leftovers of ended tasks in VirtualBox's registry),
// each finding with what fixes it. It only reads: VirtualBox is asked
// queries, never told to change anything, and no file is written.
//
// The advice texts (driver/host_advice.h) are shared with the job's log,
// where a postponed or failed start-up says what the volunteer can do.
#ifndef VMPILOT_DRIVER_HOST_CHECK_H
#define VMPILOT_DRIVER_HOST_CHECK_H

#include <string>

#include "driver/host_advice.h"
#include "driver/host_report.h"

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

struct HOST_CHECK_INPUTS {
    HOST_FILES files;
    const char* path = nullptr;  // PATH
    HOME_INPUTS home;
    std::string working_dir = ".";
};

// Runs the queries through env (each bounded in time) and reads the host's
// files.
HOST_REPORT check_host(Env& env, const HOST_CHECK_INPUTS& in);

// The option's whole run on the real host: exit status 0 when a job can run
// here, 1 when a problem stops every job, 2 when the report could not be
// written.
int run_host_check();

#endif
