// Command line of the client stand-in.
#ifndef VMPILOT_TESTBED_CLIENT_CLIENT_OPTIONS_H_
#define VMPILOT_TESTBED_CLIENT_CLIENT_OPTIONS_H_

#include <string>
#include <utility>
#include <vector>

enum class SHM_KIND { SYSV, MMAP, NONE };
enum class CLIENT_PID_MODE { NONE, SELF, PROXY, NUMBER };

// One scripted event: what to do and when (seconds after the first start).
struct CLIENT_EVENT {
    double time = 0;
    std::string what;
};

struct CLIENT_OPTIONS {
    std::string slot;
    std::string init_data_file;  // copied verbatim when not empty
    bool no_init_data = false;
    std::vector<std::pair<std::string, std::string>> init_fields;
    CLIENT_PID_MODE client_pid_mode = CLIENT_PID_MODE::NONE;
    int client_pid_number = 0;

    SHM_KIND shm = SHM_KIND::SYSV;
    int shm_key = 0;  // 0: choose one
    long mmap_size = 8192;

    double heartbeat_period = 1;
    bool heartbeat = true;
    std::string heartbeat_extra;
    std::vector<CLIENT_EVENT> events;
    // Events fired once, as soon as their file exists (path, event).
    std::vector<std::pair<std::string, std::string>> file_events;
    int upload_status = 0;
    int upload_missing_status = -163;
    std::string outbox;
    double poll = 0.05;

    int restarts = 0;
    double max_restart_delay = 5;
    double timeout = 0;

    bool show_log = false;     // relay the task's stderr.txt as LOG lines
    bool time_stamps = false;  // start each of the client's own lines with the time

    std::vector<std::string> program;  // program and its arguments
};

// Parses argv; on failure returns false with a message in error.
bool parse_client_options(int argc, char** argv, CLIENT_OPTIONS& options, std::string& error);

// Reads "T EVENT" lines of a script into events.
bool read_event_script(const std::string& path, std::vector<CLIENT_EVENT>& events,
                       std::string& error);

// "T=EVENT" into an event.
bool parse_event_text(const std::string& text, CLIENT_EVENT& event);

#endif  // VMPILOT_TESTBED_CLIENT_CLIENT_OPTIONS_H_
