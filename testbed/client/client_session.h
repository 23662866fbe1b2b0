// One client session: slot preparation, the shared segment, runs of the
// task with their conversation, and the report of how each run ended.
#ifndef VMPILOT_TESTBED_CLIENT_CLIENT_SESSION_H_
#define VMPILOT_TESTBED_CLIENT_CLIENT_SESSION_H_

#include <sys/types.h>

#include <csignal>
#include <deque>
#include <memory>
#include <string>

#include "runtime/app_init_data.h"
#include "runtime/shmem.h"
#include "testbed/client/client_options.h"

// The shared segment the client creates; removed when destroyed.
class CLIENT_SEGMENT {
  public:
    CLIENT_SEGMENT() = default;
    ~CLIENT_SEGMENT();
    CLIENT_SEGMENT(const CLIENT_SEGMENT&) = delete;
    CLIENT_SEGMENT& operator=(const CLIENT_SEGMENT&) = delete;

    // A new System V segment; key 0 picks a free one. 0 or an error number.
    int create_sysv(int key);
    // The mapped file in the slot, of size bytes (0: an empty file).
    int create_mmap(const std::string& path, long size);

    SHMEM_SEGMENT* segment() const { return seg_; }
    int key() const { return key_; }
    void reset();

  private:
    SHMEM_SEGMENT* seg_ = nullptr;
    int key_ = 0;
    int sysv_id_ = -1;
    size_t mmap_size_ = 0;
};

// A placeholder process whose pid stands for the client; killed and reaped
// on vanish() or when destroyed.
class PROXY_PROCESS {
  public:
    PROXY_PROCESS() = default;
    ~PROXY_PROCESS() { vanish(); }
    PROXY_PROCESS(const PROXY_PROCESS&) = delete;
    PROXY_PROCESS& operator=(const PROXY_PROCESS&) = delete;
    bool start();
    void vanish();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

class CLIENT_SESSION {
  public:
    explicit CLIENT_SESSION(const CLIENT_OPTIONS& options);
    ~CLIENT_SESSION();
    CLIENT_SESSION(const CLIENT_SESSION&) = delete;
    CLIENT_SESSION& operator=(const CLIENT_SESSION&) = delete;

    // The whole session; returns the client's exit status.
    int run();

  private:
    enum class RUN_END { EXITED, SIGNALED, TIMED_OUT };

    bool prepare();
    bool prepare_init_data();
    bool write_generated_init_data();
    bool prepare_segment(int shm_key);
    int run_task_once(int run);
    pid_t start_task();
    void converse(pid_t pid);
    void fire_due_events(pid_t pid);
    void fire_event(const std::string& what, pid_t pid);
    bool fire_channel_event(const std::string& what);
    void send_heartbeat_if_due();
    void flush_outgoing();
    void report_taken_control();
    void take_task_messages();
    void handle_trickle_up(const std::string& msg);
    void serve_uploads();
    void move_trickle_up();
    // Reports the finish or temporary-exit file; returns the requested
    // delay when a temporary exit was asked for, else -1.
    double report_exit_files();
    double since_start() const;
    std::string slot_path(const std::string& name) const;

    CLIENT_OPTIONS options_;
    APP_INIT_DATA aid_;
    CLIENT_SEGMENT segment_;
    PROXY_PROCESS proxy_;
    bool have_segment_ = false;
    size_t next_event_ = 0;
    std::vector<bool> file_events_fired_;
    double first_start_ = -1;
    double last_heartbeat_ = -1e9;
    bool heartbeat_on_ = true;
    bool suspend_network_ = false;
    bool hold_status_ = false;
    bool hold_trickle_ = false;
    int trickle_count_ = 0;
    std::deque<std::string> control_out_;
    std::deque<std::string> heartbeat_out_;
    std::deque<std::string> trickle_down_out_;
    std::string awaiting_take_;  // the control message sent and not yet taken
    pid_t task_pid_ = -1;
    int last_status_ = 0;
    RUN_END last_end_ = RUN_END::EXITED;
};

// Set by SIGINT or SIGTERM: the session kills the task and ends.
extern volatile sig_atomic_t client_stop_requested;

#endif  // VMPILOT_TESTBED_CLIENT_CLIENT_SESSION_H_
