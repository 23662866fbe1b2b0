// The task's side of the conversation with the KELPA client, as one
// interface: what the driver (and the VM layer's start-up) asks of the client
// and tells it. The driver holds one beside its Env (DRIVER::client);
// runtime_client() is the real one, which owns the runtime's state and runs
// the runtime on it, and tests hand in a recorder
// (tests/support/recording_client.h).
//
// It lives in runtime/ so that every folder above the runtime can use it
// without an include that points upward, and so that the real client sits
// beside the functions it calls.
#ifndef VMPILOT_RUNTIME_CLIENT_H_
#define VMPILOT_RUNTIME_CLIENT_H_

#include <memory>
#include <string>

#include "runtime/kelpa_api.h"

struct APP_INIT_DATA;
struct RUNTIME_STATE;

class CLIENT {
  public:
    virtual ~CLIENT() = default;

    // The client's status and requests (quit, abort, suspension, missing
    // heartbeat, changed app info, suspended network), read in place: the
    // real one is the runtime's record, which its timer thread keeps up to
    // date. The task clears reread_init_data_file once it has re-read.
    virtual KELPA_STATUS& status() = 0;
    // True without a client (no init data or no shared memory).
    virtual bool is_standalone() = 0;

    // Status reports: 0 when placed, else the runtime's error number.
    virtual int report_app_status(double cpu_time, double checkpoint_cpu_time,
                                  double fraction_done) = 0;
    virtual int report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                      double fraction_done, int other_pid, double bytes_sent,
                                      double bytes_received) = 0;

    // Checkpoints. checkpoint_due enters a critical section when it answers
    // true; checkpoint_completed restarts the checkpoint period and leaves
    // one. Use CHECKPOINT_SECTION below rather than these, so that the
    // section is left on every path.
    virtual bool checkpoint_due() = 0;
    virtual void checkpoint_completed() = 0;
    virtual void begin_critical_section() = 0;
    virtual void end_critical_section() = 0;

    // Re-reads "init_data.xml" and copies the runtime's init data into aid.
    virtual void reread_init_data(APP_INIT_DATA& aid) = 0;

    // Trickles and uploads (results as in kelpa_api.h).
    virtual int send_trickle_up(const char* variety, const char* body) = 0;
    // True while the last trickle-up waits for the client to take it.
    virtual bool trickle_up_pending() = 0;
    virtual int upload_file(const std::string& name) = 0;
    virtual int upload_status(const std::string& name) = 0;

    // The addresses handed to the client, and the graphics status file.
    virtual void web_graphics_url(const char* url) = 0;
    virtual void remote_desktop_addr(const char* addr) = 0;
    virtual void write_graphics_status(double cpu_time, double elapsed_time,
                                       double fraction_done) = 0;

    // End of the task. The real finishes never return; a recorder's do.
    // The real temporary exit returns only when its file could not be
    // written (-108).
    virtual void finish(int status) = 0;
    virtual void finish_message(int status, const char* msg, bool is_notice) = 0;
    virtual int temporary_exit(int delay, const char* reason, bool is_notice) = 0;
};

// The real client: the runtime of this process. It owns the process's
// runtime state, which lives until the process ends; the kelpa_* calls of
// kelpa_api.h work on the same state.
CLIENT& runtime_client();
// A real client over a state of the caller's, which must outlive it: a
// runtime independent of the process's own (the exit calls still end the
// process).
std::unique_ptr<CLIENT> make_runtime_client(RUNTIME_STATE& state);

// A checkpoint's critical section as a scope: it is left when the scope ends,
// whichever way the code leaves it, unless completed() has left it already.
// when_due() enters only when the client says a checkpoint is due (test the
// object); enter() enters in any case (a checkpoint the task takes on its
// own, before it leaves).
class CHECKPOINT_SECTION {
  public:
    static CHECKPOINT_SECTION when_due(CLIENT& client) {
        return CHECKPOINT_SECTION(client, client.checkpoint_due());
    }
    static CHECKPOINT_SECTION enter(CLIENT& client) {
        client.begin_critical_section();
        return CHECKPOINT_SECTION(client, true);
    }
    CHECKPOINT_SECTION(CHECKPOINT_SECTION&& other)
    noexcept : client_(other.client_), open_(other.open_) {
        other.open_ = false;
    }
    CHECKPOINT_SECTION(const CHECKPOINT_SECTION&) = delete;
    CHECKPOINT_SECTION& operator=(const CHECKPOINT_SECTION&) = delete;
    CHECKPOINT_SECTION& operator=(CHECKPOINT_SECTION&&) = delete;
    ~CHECKPOINT_SECTION() {
        if (open_) client_.end_critical_section();
    }

    explicit operator bool() const { return open_; }

    // The checkpoint was taken: restarts the period and leaves the section.
    void completed() {
        if (!open_) return;
        open_ = false;
        client_.checkpoint_completed();
    }

  private:
    CHECKPOINT_SECTION(CLIENT& client, bool open) : client_(client), open_(open) {}

    CLIENT& client_;
    bool open_;
};

#endif  // VMPILOT_RUNTIME_CLIENT_H_
