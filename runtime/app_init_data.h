// APP_INIT_DATA: the client's description of the task, read from the slot's
// init_data.xml, with its reader and writer. The authenticator and the proxy
// passwords are credentials: no reader writes them to a log or stderr.
#ifndef VMPILOT_RUNTIME_APP_INIT_DATA_H
#define VMPILOT_RUNTIME_APP_INIT_DATA_H

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/host_info.h"
#include "runtime/prefs.h"
#include "runtime/proxy_info.h"

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The whole <project_preferences> element as read, owned (heap, free()),
    // or null.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char kelpa_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // credential, never logged
    int slot;
    int client_pid;  // 0 = not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;  // element <global_preferences>
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;  // 0 after a parse
    double fraction_done_end;    // 1 after a parse
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    // Written as <app_file> elements; no reader fills it and clear() leaves it.
    std::vector<std::string> app_files;
    double checkpoint_period;
    int shm_key;  // -1 = use the mapped file instead of System V memory
    double wu_cpu_time;

    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();

    // Every field to its default; project_preferences is freed and becomes
    // null; app_files is left as it is.
    void clear();
    // Copies every field; project_preferences as a fresh heap copy.
    void copy(const APP_INIT_DATA& other);
};

// Reads an init data file from an open stream into aid. Returns 0, -112 for
// a missing root start or end tag, or the error of a nested reader. Fields
// read before a failure keep their values.
int parse_init_data_file(FILE* in, APP_INIT_DATA& aid);

// Writes aid to an open stream in the init data format; always 0.
int write_init_data_file(FILE* out, const APP_INIT_DATA& aid);

#endif
