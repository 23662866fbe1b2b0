#include "runtime/client.h"

#include "lib/filesys.h"
#include "runtime/app_init_data.h"

namespace {

class RUNTIME_CLIENT : public CLIENT {
  public:
    KELPA_STATUS& status() override { return kelpa_status; }
    bool is_standalone() override { return kelpa_is_standalone() != 0; }

    int report_app_status(double cpu_time, double checkpoint_cpu_time,
                          double fraction_done) override {
        return kelpa_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
    }
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) override {
        return kelpa_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                                           bytes_sent, bytes_received);
    }

    bool checkpoint_due() override { return kelpa_time_to_checkpoint() != 0; }
    void checkpoint_completed() override { kelpa_checkpoint_completed(); }
    void begin_critical_section() override { kelpa_begin_critical_section(); }
    void end_critical_section() override { kelpa_end_critical_section(); }

    void reread_init_data(APP_INIT_DATA& aid) override {
        kelpa_parse_init_data_file();
        kelpa_get_init_data(aid);
    }

    int send_trickle_up(const char* variety, const char* body) override {
        return kelpa_send_trickle_up(variety, body);
    }
    bool trickle_up_pending() override { return kelpa_file_exists("trickle_up.xml"); }
    int upload_file(const std::string& name) override { return kelpa_upload_file(name); }
    int upload_status(const std::string& name) override { return kelpa_upload_status(name); }

    void web_graphics_url(const char* url) override { kelpa_web_graphics_url(url); }
    void remote_desktop_addr(const char* addr) override { kelpa_remote_desktop_addr(addr); }
    void write_graphics_status(double cpu_time, double elapsed_time,
                               double fraction_done) override {
        kelpa_write_graphics_status(cpu_time, elapsed_time, fraction_done);
    }

    void finish(int status) override { kelpa_finish(status); }
    void finish_message(int status, const char* msg, bool is_notice) override {
        kelpa_finish_message(status, msg, is_notice);
    }
    int temporary_exit(int delay, const char* reason, bool is_notice) override {
        return kelpa_temporary_exit(delay, reason, is_notice);
    }
};

}  // namespace

CLIENT& runtime_client() {
    static RUNTIME_CLIENT client;
    return client;
}
