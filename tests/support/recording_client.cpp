/*
 * Logs client calls as text lines in calls, then answers them from the test's settings or hands
 * them to the pass-through client. Two pairs of calls share one depth counter: checkpoint_due with
 * checkpoint_completed, and begin_critical_section with end_critical_section. Both go through
 * enter_section and leave_section, so a checkpoint nested in an explicit section shows as depth 2.
 * The questions is_standalone and trickle_up_pending leave no line.
 */
#include "tests/support/recording_client.h"

namespace test_support {

// Starts a new record between steps of a test. The settings standalone, on_reread and the chosen
// results stay, as does the pass-through client.
void RECORDING_CLIENT::clear() {
    status_.no_heartbeat = 0;
    status_.suspended = 0;
    status_.quit_request = 0;
    status_.reread_init_data_file = 0;
    status_.abort_request = 0;
    status_.working_set_size = 0;
    status_.max_working_set_size = 0;
    status_.network_suspended = 0;
    due = false;
    on_checkpoint_due = nullptr;
    calls.clear();
    trickles.clear();
    // Clearing inside an open section forgets it, and its later end then counts as unbalanced.
    critical_depth = 0;
    most_critical_depth = 0;
    unbalanced_ends = 0;
}

int RECORDING_CLIENT::count(const std::string& call_prefix) const {
    int n = 0;
    for (const std::string& call : calls) {
        // A plain prefix match: "finish" also counts finish_message lines, and "report_app_status"
        // the _aux ones. "upload_file a" counts uploads of a, but also of ab.
        if (call.compare(0, call_prefix.size(), call_prefix) == 0) ++n;
    }
    return n;
}

bool RECORDING_CLIENT::is_standalone() {
    return standalone;
}

int RECORDING_CLIENT::report_app_status(double cpu_time, double checkpoint_cpu_time,
                                        double fraction_done) {
    calls.push_back("report_app_status");
    if (!pass_through_) return 0;
    return pass_through_->report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
}

int RECORDING_CLIENT::report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                            double fraction_done, int other_pid, double bytes_sent,
                                            double bytes_received) {
    // The byte counts are cut to whole numbers, since to_string on a double would add six
    // decimals: 1500.0 is recorded as "1500".
    calls.push_back("report_app_status_aux " + std::to_string(other_pid) + " " +
                    std::to_string(static_cast<long long>(bytes_sent)) + " " +
                    std::to_string(static_cast<long long>(bytes_received)));
    if (!pass_through_) return 0;
    return pass_through_->report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done,
                                                other_pid, bytes_sent, bytes_received);
}

bool RECORDING_CLIENT::checkpoint_due() {
    calls.push_back("checkpoint_due");
    // A false answer enters no section, so the caller owes no checkpoint_completed.
    if (!due) return false;
    // Entered before the callback runs, so that the callback sees the depth of a checkpoint in
    // progress.
    enter_section();
    if (on_checkpoint_due) on_checkpoint_due();
    return true;
}

void RECORDING_CLIENT::checkpoint_completed() {
    calls.push_back("checkpoint_completed");
    // One due covers one checkpoint; the test sets it again for the next. Until this call, each
    // further checkpoint_due answers true and goes one level deeper.
    due = false;
    leave_section();
}

void RECORDING_CLIENT::begin_critical_section() {
    calls.push_back("begin_critical_section");
    enter_section();
}

void RECORDING_CLIENT::enter_section() {
    ++critical_depth;
    if (critical_depth > most_critical_depth) most_critical_depth = critical_depth;
}

void RECORDING_CLIENT::end_critical_section() {
    calls.push_back("end_critical_section");
    leave_section();
}

void RECORDING_CLIENT::leave_section() {
    // The depth stops at zero, so a stray end cannot cancel a later begin: an end followed by a
    // begin gives depth 1 and one unbalanced end.
    if (critical_depth == 0) {
        ++unbalanced_ends;
        return;
    }
    --critical_depth;
}

void RECORDING_CLIENT::reread_init_data(APP_INIT_DATA& aid) {
    calls.push_back("reread_init_data");
    if (pass_through_) pass_through_->reread_init_data(aid);
    if (on_reread) on_reread(aid);
}

int RECORDING_CLIENT::send_trickle_up(const char* variety, const char* body) {
    calls.push_back(std::string("send_trickle_up ") + variety);
    int result = pass_through_ ? pass_through_->send_trickle_up(variety, body) : trickle_result;
    // Keeps accepted trickles only, while calls holds the refused ones too.
    if (result == 0) trickles.push_back(std::string(variety) + " " + body);
    return result;
}

bool RECORDING_CLIENT::trickle_up_pending() {
    return pass_through_ && pass_through_->trickle_up_pending();
}

int RECORDING_CLIENT::upload_file(const std::string& name) {
    calls.push_back("upload_file " + name);
    return pass_through_ ? pass_through_->upload_file(name) : upload_result;
}

int RECORDING_CLIENT::upload_status(const std::string& name) {
    calls.push_back("upload_status " + name);
    return pass_through_ ? pass_through_->upload_status(name) : upload_status_result;
}

void RECORDING_CLIENT::web_graphics_url(const char* url) {
    // url must not be null, as it is appended to a std::string.
    calls.push_back(std::string("web_graphics_url ") + url);
    if (pass_through_) pass_through_->web_graphics_url(url);
}

void RECORDING_CLIENT::remote_desktop_addr(const char* addr) {
    calls.push_back(std::string("remote_desktop_addr ") + addr);
    if (pass_through_) pass_through_->remote_desktop_addr(addr);
}

void RECORDING_CLIENT::write_graphics_status(double cpu_time, double elapsed_time,
                                             double fraction_done) {
    calls.push_back("write_graphics_status");
    if (pass_through_) pass_through_->write_graphics_status(cpu_time, elapsed_time, fraction_done);
}

void RECORDING_CLIENT::finish(int status) {
    // Returns to the caller, so the code behind a finish goes on running in a test.
    calls.push_back("finish " + std::to_string(status));
}

void RECORDING_CLIENT::finish_message(int status, const char* msg, bool is_notice) {
    // A null msg leaves the separating space in place: status 0 gives "finish_message 0 ".
    calls.push_back("finish_message " + std::to_string(status) + " " + (msg ? msg : "") +
                    (is_notice ? " notice" : ""));
}

int RECORDING_CLIENT::temporary_exit(int delay, const char* reason, bool is_notice) {
    // The space depends on reason here: a delay of 60 gives "temporary_exit 60" for null, and
    // "temporary_exit 60 busy notice" for a notice with reason "busy".
    calls.push_back("temporary_exit " + std::to_string(delay) + (reason ? " " : "") +
                    (reason ? reason : "") + (is_notice ? " notice" : ""));
    return temporary_exit_result;
}

}  // namespace test_support
