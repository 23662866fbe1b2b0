// A client for tests: a status record the test sets (quit, abort,
// suspension, ...), answers it chooses (checkpoint due, standalone, the
// results of trickles, uploads and temporary exits), and a record of every
// call in order. It tracks the depth of the critical section the way the
// runtime does, so that a test can check that every path leaves it.
//
// Given a pass-through client (the real one, runtime_client()), it hands
// that one the reports, the init-data re-read, trickles, uploads, addresses
// and the graphics status, so that their files are really written; the
// status, the checkpoints and the job's end stay its own, and the end never
// leaves the test process.
#ifndef VMPILOT_TESTS_SUPPORT_RECORDING_CLIENT_H
#define VMPILOT_TESTS_SUPPORT_RECORDING_CLIENT_H

#include <functional>
#include <string>
#include <vector>

#include "runtime/client.h"

namespace test_support {

class RECORDING_CLIENT : public CLIENT {
  public:
    RECORDING_CLIENT() = default;
    explicit RECORDING_CLIENT(CLIENT& pass_through) : pass_through_(&pass_through) {}

    // Set by the test.
    bool standalone = false;
    bool due = false;  // checkpoint_due's answer
    // Run when checkpoint_due has answered true, inside the section (a
    // request that arrives during the checkpoint, say).
    std::function<void()> on_checkpoint_due;
    // Without a pass-through client: the results of send_trickle_up,
    // upload_file and upload_status.
    int trickle_result = 0;
    int upload_result = 0;
    int upload_status_result = 0;
    int temporary_exit_result = 0;  // -108: the exit file could not be written
    // Called by reread_init_data (after the pass-through's), to change the
    // init data a test hands out.
    void (*on_reread)(APP_INIT_DATA& aid) = nullptr;

    // Recorded: one line per call, "name" or "name args".
    std::vector<std::string> calls;
    int critical_depth = 0;
    int most_critical_depth = 0;        // the deepest the section went
    int unbalanced_ends = 0;            // sections left that were not entered
    std::vector<std::string> trickles;  // "variety body" of each trickle sent

    // The status record the driver reads; clear() resets it and the record.
    void clear();
    int count(const std::string& call_prefix) const;

    KELPA_STATUS& status() override { return status_; }
    bool is_standalone() override;
    int report_app_status(double cpu_time, double checkpoint_cpu_time,
                          double fraction_done) override;
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) override;
    bool checkpoint_due() override;
    void checkpoint_completed() override;
    void begin_critical_section() override;
    void end_critical_section() override;
    void reread_init_data(APP_INIT_DATA& aid) override;
    int send_trickle_up(const char* variety, const char* body) override;
    bool trickle_up_pending() override;
    int upload_file(const std::string& name) override;
    int upload_status(const std::string& name) override;
    void web_graphics_url(const char* url) override;
    void remote_desktop_addr(const char* addr) override;
    void write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) override;
    void finish(int status) override;
    void finish_message(int status, const char* msg, bool is_notice) override;
    int temporary_exit(int delay, const char* reason, bool is_notice) override;

  private:
    void enter_section();
    void leave_section();

    CLIENT* pass_through_ = nullptr;
    KELPA_STATUS status_{};
};

}  // namespace test_support

#endif
