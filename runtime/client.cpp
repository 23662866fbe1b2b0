// The real client and the runtime's C-style calls (kelpa_api.h).
//
// The runtime of this process is one RUNTIME_STATE, owned by the real
// client (runtime_client()): made on first use and never destroyed, because
// the detached timer thread and the SIGALRM handler read it until the very
// end of the process (static destructors run while they may still be
// active). The kelpa_* calls forward to that instance; nothing else in the
// program reaches it. Every layer below takes the state it works on, so a
// second state (make_runtime_client) is a runtime of its own.
#include "runtime/client.h"

#include "lib/filesys.h"
#include "runtime/app_init_data.h"
#include "runtime/graphics.h"
#include "runtime/kelpa_api.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime_state.h"
#include "runtime/supervisor.h"
#include "runtime/timer.h"
#include "runtime/trickle.h"

// Marker text kept in the program image; nothing reads it.
extern const char kelpa_api_version_marker[];
const char kelpa_api_version_marker[] = "API_VERSION_7.7.0";

namespace {

class RUNTIME_CLIENT : public CLIENT {
  public:
    explicit RUNTIME_CLIENT(RUNTIME_STATE& state) : state_(state) {}

    RUNTIME_STATE& state() { return state_; }

    KELPA_STATUS& status() override { return state_.status; }
    bool is_standalone() override { return state_.standalone; }

    int report_app_status(double cpu_time, double checkpoint_cpu_time,
                          double fraction_done) override {
        return ::report_app_status_aux(state_, cpu_time, checkpoint_cpu_time, fraction_done, 0, 0,
                                       0);
    }
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) override {
        return ::report_app_status_aux(state_, cpu_time, checkpoint_cpu_time, fraction_done,
                                       other_pid, bytes_sent, bytes_received);
    }

    bool checkpoint_due() override { return time_to_checkpoint(state_); }
    void checkpoint_completed() override { ::checkpoint_completed(state_); }
    void begin_critical_section() override { ::begin_critical_section(state_); }
    void end_critical_section() override { ::end_critical_section(state_); }

    void reread_init_data(APP_INIT_DATA& aid) override {
        parse_init_data_file(state_);
        aid = state_.aid;
    }

    int send_trickle_up(const char* variety, const char* body) override {
        return ::send_trickle_up(state_, variety, body);
    }
    bool trickle_up_pending() override { return kelpa_file_exists(TRICKLE_UP_FILENAME); }
    int upload_file(const std::string& name) override { return ::upload_file(state_, name); }
    int upload_status(const std::string& name) override { return ::upload_status(state_, name); }

    void web_graphics_url(const char* url) override { set_web_graphics_url(state_, url); }
    void remote_desktop_addr(const char* addr) override { set_remote_desktop_addr(state_, addr); }
    void write_graphics_status(double cpu_time, double elapsed_time,
                               double fraction_done) override {
        ::write_graphics_status(state_, cpu_time, elapsed_time, fraction_done);
    }

    void finish(int status) override { ::finish_message(state_, status, nullptr, false); }
    void finish_message(int status, const char* msg, bool is_notice) override {
        ::finish_message(state_, status, msg, is_notice);
    }
    int temporary_exit(int delay, const char* reason, bool is_notice) override {
        return ::temporary_exit(state_, delay, reason, is_notice);
    }

  private:
    RUNTIME_STATE& state_;
};

RUNTIME_CLIENT& real_client() {
    static RUNTIME_CLIENT& client = *new RUNTIME_CLIENT(*new RUNTIME_STATE);
    return client;
}

// The state of the real client: the runtime the kelpa_* calls work on.
RUNTIME_STATE& own() {
    return real_client().state();
}

}  // namespace

CLIENT& runtime_client() {
    return real_client();
}

std::unique_ptr<CLIENT> make_runtime_client(RUNTIME_STATE& state) {
    return std::make_unique<RUNTIME_CLIENT>(state);
}

// --- The C-style calls, on the real client's state ---------------------------

KELPA_STATUS& kelpa_status = own().status;

int kelpa_init_options(KELPA_OPTIONS* options) {
    if (options->run_in_child_process) return run_supervisor(own(), *options);
    return start_runtime(own(), *options);
}

namespace {

// The options of a main program that the runtime fully looks after.
KELPA_OPTIONS main_program_options() {
    KELPA_OPTIONS options{};
    options.main_program = 1;
    options.check_heartbeat = 1;
    options.handle_process_control = 1;
    options.send_status_msgs = 1;
    options.act_on_control_msgs = 1;
    return options;
}

}  // namespace

int kelpa_init() {
    KELPA_OPTIONS options = main_program_options();
    return kelpa_init_options(&options);
}

int kelpa_init_with_worker_process() {
    KELPA_OPTIONS options = main_program_options();
    options.run_in_child_process = 1;
    return kelpa_init_options(&options);
}

int kelpa_parse_init_data_file() {
    return parse_init_data_file(own());
}

int kelpa_get_init_data(APP_INIT_DATA& aid) {
    aid = own().aid;
    return 0;
}

int kelpa_get_init_data_p(APP_INIT_DATA* aid) {
    *aid = own().aid;
    return 0;
}

int kelpa_is_standalone() {
    return own().standalone ? 1 : 0;
}

int kelpa_get_status(KELPA_STATUS* status) {
    *status = own().status;
    return 0;
}

int kelpa_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return report_app_status_aux(own(), cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int kelpa_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received) {
    return report_app_status_aux(own(), cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                                 bytes_sent, bytes_received);
}

int kelpa_time_to_checkpoint() {
    return time_to_checkpoint(own()) ? 1 : 0;
}

int kelpa_checkpoint_completed() {
    checkpoint_completed(own());
    return 0;
}

void kelpa_begin_critical_section() {
    begin_critical_section(own());
}

void kelpa_end_critical_section() {
    end_critical_section(own());
}

int kelpa_set_min_checkpoint_period(int seconds) {
    set_min_checkpoint_period(own(), seconds);
    return 0;
}

int kelpa_fraction_done(double fraction) {
    set_fraction_done(own(), fraction);
    return 0;
}

double kelpa_get_fraction_done() {
    return fraction_done(own());
}

double kelpa_elapsed_time() {
    return elapsed_time(own());
}

int kelpa_wu_cpu_time(double* cpu_time) {
    *cpu_time = wu_cpu_time(own());
    return 0;
}

void kelpa_network_usage(double bytes_sent, double bytes_received) {
    network_usage(own(), bytes_sent, bytes_received);
}

void kelpa_need_network() {
    need_network(own());
}

void kelpa_network_done() {
    network_done(own());
}

int kelpa_network_poll() {
    return network_available(own()) ? 0 : 1;
}

void kelpa_register_timer_callback(void (*callback)()) {
    own().timer_callback.store(callback);
}

void kelpa_finish(int status) {
    finish_message(own(), status, nullptr, false);
}

void kelpa_add_reclaimable_file(const char* name) {
    add_reclaimable_file(own(), name);
}

void kelpa_finish_message(int status, const char* msg, bool is_notice) {
    finish_message(own(), status, msg, is_notice);
}

int kelpa_temporary_exit(int delay, const char* reason, bool is_notice) {
    return temporary_exit(own(), delay, reason, is_notice);
}

void kelpa_exit(int status) {
    runtime_exit(own(), status);
}

int kelpa_send_trickle_up(const char* variety, const char* body) {
    return send_trickle_up(own(), variety, body);
}

bool kelpa_receive_trickle_down(char* buf, int len) {
    return receive_trickle_down(own(), buf, len);
}

int kelpa_upload_file(const std::string& name) {
    return upload_file(own(), name);
}

int kelpa_upload_status(const std::string& name) {
    return upload_status(own(), name);
}

int kelpa_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    return write_graphics_status(own(), cpu_time, elapsed_time, fraction_done);
}

void kelpa_web_graphics_url(const char* url) {
    set_web_graphics_url(own(), url);
}

void kelpa_remote_desktop_addr(const char* addr) {
    set_remote_desktop_addr(own(), addr);
}
