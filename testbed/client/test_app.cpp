// kelpa_test_app: a small task linked against the runtime, for the tests of
// the runtime and the client stand-in. It starts the runtime and then runs
// the actions given on its command line in order, printing one "APP ..."
// line per result on standard output.
//
//   kelpa_test_app [--options LIST] [--no-init] ACTION...
//
// LIST is a comma-separated subset of main, heartbeat, control, status, act,
// child, worker (default: main,heartbeat,control). Actions are described in
// run_action below.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/util.h"
#include "runtime/app_init_data.h"
#include "runtime/client.h"
#include "runtime/kelpa_api.h"

namespace {

// Empty parts are kept, so "a::b" gives "a", "", "b", and an empty text gives one empty string.
// The result therefore holds at least one element, which is why callers may read element 0 without
// checking the size.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        // For the last part pos is npos, so the count wraps to a huge number and substr cuts it
        // down to the rest of the text.
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    // A result longer than 2047 characters is cut by vsnprintf rather than overflowing, and the
    // line then ends early but still gets its newline.
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    printf("APP %s\n", line);
    // Flushed per line, so that a reader of a pipe sees each result when it happens and nothing
    // already said is lost if the process is killed.
    fflush(stdout);
}

std::string status_text() {
    const KELPA_STATUS& s = runtime_client().status();
    char buf[512];
    snprintf(buf, sizeof(buf),
             "no_heartbeat=%d suspended=%d quit_request=%d reread=%d abort_request=%d wss=%g "
             "max_wss=%g network_suspended=%d",
             s.no_heartbeat.load(), s.suspended.load(), s.quit_request.load(),
             s.reread_init_data_file.load(), s.abort_request.load(), s.working_set_size.load(),
             s.max_working_set_size.load(), s.network_suspended.load());
    return buf;
}

int status_field(const std::string& name) {
    const KELPA_STATUS& s = runtime_client().status();
    if (name == "no_heartbeat") return s.no_heartbeat;
    if (name == "suspended") return s.suspended;
    if (name == "quit_request") return s.quit_request;
    if (name == "reread") return s.reread_init_data_file;
    if (name == "abort_request") return s.abort_request;
    if (name == "network_suspended") return s.network_suspended;
    if (name == "wss") return static_cast<int>(s.working_set_size);
    if (name == "max_wss") return static_cast<int>(s.max_working_set_size);
    return -1;
}

void print_init_data() {
    APP_INIT_DATA aid;
    kelpa_get_init_data(aid);
    say("aid slot=%d shm_key=%d client_pid=%d checkpoint_period=%g wu_cpu_time=%g "
        "result_name=%s cpu_usage_limit=%g",
        aid.slot, aid.shm_key, aid.client_pid, aid.checkpoint_period, aid.wu_cpu_time,
        aid.result_name, aid.global_prefs.cpu_usage_limit);
}

// Polls until the status field has the value; prints how long it took.
void wait_for_status(const std::string& condition, double timeout) {
    std::vector<std::string> kv = split(condition, '=');
    // A bare name means waiting for 1: "suspended" equals "suspended=1", while "suspended=0" waits
    // for the flag to clear.
    int want = kv.size() > 1 ? atoi(kv[1].c_str()) : 1;
    double start = dtime();
    while (dtime() - start < timeout) {
        if (status_field(kv[0]) == want) {
            say("reached %s=%d after=%.1f", kv[0].c_str(), want, dtime() - start);
            return;
        }
        // A value that comes and goes between two polls, 0.05 s apart, is not noticed.
        kelpa_sleep(0.05);
    }
    say("timeout %s=%d", kv[0].c_str(), want);
}

// Prints the status line each time it changes, for the given time.
void watch_status(double seconds) {
    // Status text is never empty, so the first pass differs from this and prints the starting
    // state.
    std::string last;
    double start = dtime();
    while (dtime() - start < seconds) {
        std::string now = status_text();
        if (now != last) say("status %s", now.c_str());
        last = now;
        kelpa_sleep(0.05);
    }
}

// Only reports that a checkpoint is due. It does not complete it; that is left to a later
// checkpoint_done action, so a test can put other actions between the two.
void wait_for_checkpoint(double timeout) {
    double start = dtime();
    while (dtime() - start < timeout) {
        if (kelpa_time_to_checkpoint()) {
            say("checkpoint_due after=%.1f", dtime() - start);
            return;
        }
        kelpa_sleep(0.05);
    }
    say("checkpoint_timeout");
}

void wait_for_upload(const std::string& name, double timeout) {
    double start = dtime();
    // Asked once before the loop, so that a real status is printed even with a timeout of zero.
    int status = kelpa_upload_status(name);
    // Only -161 keeps the polling going; any other value, success or error, ends it. After a
    // timeout the printed status is still -161.
    while (status == -161 && dtime() - start < timeout) {
        kelpa_sleep(0.1);
        status = kelpa_upload_status(name);
    }
    say("upload_status %s=%d", name.c_str(), status);
}

// Calls every main-thread entry point that shares state with the timer
// thread, over and over, for the given time. With only_lock_free, the calls
// that take a mutex the timer thread also takes are left out: such a mutex
// orders the two threads and would hide an unsynchronised access from a
// race detector.
void stress(double seconds, bool only_lock_free) {
    double start = dtime();
    int placed = 0;
    for (int i = 0; dtime() - start < seconds; ++i) {
        if (kelpa_report_app_status_aux(i, i, 0.5, 7, i, i) == 0) ++placed;
        kelpa_fraction_done(i % 100 / 100.0);
        kelpa_network_usage(i, 2 * i);
        char url[64];
        snprintf(url, sizeof(url), "http://localhost:%d", 1000 + i % 1000);
        if (!only_lock_free) {
            kelpa_web_graphics_url(url);
            kelpa_remote_desktop_addr(url + 7);
            kelpa_upload_status("stress.txt");
        }
        if (i % 20 == 0) kelpa_send_trickle_up("stress", "<i/>");
        if (i % 50 == 0) kelpa_upload_file("stress.txt");
        if (kelpa_time_to_checkpoint()) kelpa_checkpoint_completed();
        kelpa_write_graphics_status(i, i, 0.5);
        if (runtime_client().status().reread_init_data_file)
            runtime_client().status().reread_init_data_file = 0;
        volatile int sink =
            runtime_client().status().suspended + runtime_client().status().quit_request;
        (void)sink;
        kelpa_sleep(0.01);
    }
    say("stress placed=%d", placed);
}

double thread_cpu_seconds() {
    struct timespec ts {};
    // Counts the calling thread alone, so CPU time used by the runtime's timer thread does not
    // shorten a spin.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Burns that much CPU time, not wall time: on a busy machine the same
// stretch of wall time may give the process only part of a core.
void spin(double seconds) {
    double start = thread_cpu_seconds();
    // Volatile, so that the compiler cannot drop the additions that make up the load.
    volatile double x = 0;
    while (thread_cpu_seconds() - start < seconds) x = x + 1;
}

// The default applies only when the argument is missing. One that is present but empty parses as
// 0: "wait:suspended" gets the 60 s default, "wait:suspended:" a timeout of 0.
double arg_double(const std::vector<std::string>& a, size_t i, double dflt = 0) {
    return a.size() > i ? atof(a[i].c_str()) : dflt;
}

// After the first ':' everything is one argument.
std::string rest_after_colon(const std::string& action) {
    size_t colon = action.find(':');
    return colon == std::string::npos ? "" : action.substr(colon + 1);
}

void run_action(const std::string& action) {
    std::vector<std::string> a = split(action, ':');
    const std::string& verb = a[0];
    if (verb == "sleep") {
        kelpa_sleep(arg_double(a, 1));
    } else if (verb == "stress") {
        stress(arg_double(a, 1), a.size() > 2 && a[2] == "lock_free");
    } else if (verb == "spin") {
        spin(arg_double(a, 1));
    } else if (verb == "status") {
        say("status %s", status_text().c_str());
    } else if (verb == "watch") {
        watch_status(arg_double(a, 1));
    } else if (verb == "wait") {
        wait_for_status(a.size() > 1 ? a[1] : "", arg_double(a, 2, 60));
    } else if (verb == "standalone") {
        say("standalone=%d", kelpa_is_standalone());
    } else if (verb == "init_data") {
        print_init_data();
    } else if (verb == "reread") {
        say("reread=%d", kelpa_parse_init_data_file());
        runtime_client().status().reread_init_data_file = 0;
        print_init_data();
    } else if (verb == "report") {
        std::vector<std::string> v = split(a.size() > 1 ? a[1] : "", ',');
        int r = v.size() > 3
                    ? kelpa_report_app_status_aux(arg_double(v, 0), arg_double(v, 1),
                                                  arg_double(v, 2), atoi(v[3].c_str()),
                                                  arg_double(v, 4), arg_double(v, 5))
                    : kelpa_report_app_status(arg_double(v, 0), arg_double(v, 1), arg_double(v, 2));
        say("report=%d", r);
    } else if (verb == "fraction") {
        kelpa_fraction_done(arg_double(a, 1));
    } else if (verb == "network_usage") {
        kelpa_network_usage(arg_double(a, 1), arg_double(a, 2));
    } else if (verb == "need_network") {
        kelpa_need_network();
    } else if (verb == "network_poll") {
        say("network_poll=%d", kelpa_network_poll());
    } else if (verb == "checkpoint_wait") {
        wait_for_checkpoint(arg_double(a, 1, 60));
    } else if (verb == "checkpoint_done") {
        say("checkpoint_completed=%d", kelpa_checkpoint_completed());
    } else if (verb == "min_checkpoint") {
        kelpa_set_min_checkpoint_period(atoi(a.size() > 1 ? a[1].c_str() : "0"));
    } else if (verb == "begin_cs") {
        kelpa_begin_critical_section();
    } else if (verb == "end_cs") {
        kelpa_end_critical_section();
    } else if (verb == "trickle") {
        say("trickle=%d", kelpa_send_trickle_up(a.size() > 1 ? a[1].c_str() : "",
                                                a.size() > 2 ? a[2].c_str() : ""));
    } else if (verb == "upload") {
        say("upload=%d", kelpa_upload_file(a.size() > 1 ? a[1] : ""));
    } else if (verb == "upload_status") {
        say("upload_status %s=%d", a[1].c_str(), kelpa_upload_status(a.size() > 1 ? a[1] : ""));
    } else if (verb == "wait_upload") {
        wait_for_upload(a.size() > 1 ? a[1] : "", arg_double(a, 2, 30));
    } else if (verb == "trickle_down") {
        char name[256];
        bool found = kelpa_receive_trickle_down(name, sizeof(name));
        say("trickle_down=%d%s%s", found ? 1 : 0, found ? " name=" : "", found ? name : "");
    } else if (verb == "web") {
        kelpa_web_graphics_url(rest_after_colon(action).c_str());
    } else if (verb == "rdp") {
        kelpa_remote_desktop_addr(rest_after_colon(action).c_str());
    } else if (verb == "graphics_write") {
        std::vector<std::string> v = split(a.size() > 1 ? a[1] : "", ',');
        say("graphics_write=%d",
            kelpa_write_graphics_status(arg_double(v, 0), arg_double(v, 1), arg_double(v, 2)));
    } else if (verb == "graphics_read") {
        double updated, cpu, elapsed, fraction;
        KELPA_STATUS status;
        int r = kelpa_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status);
        say("graphics_read=%d cpu=%g elapsed=%g fraction=%g suspended=%d", r, cpu, elapsed,
            fraction, status.suspended.load());
    } else if (verb == "elapsed") {
        say("elapsed=%.1f", kelpa_elapsed_time());
    } else if (verb == "finish") {
        const char* msg = a.size() > 2 ? a[2].c_str() : nullptr;
        kelpa_finish_message(atoi(a.size() > 1 ? a[1].c_str() : "0"), msg,
                             a.size() > 3 && a[3] == "notice");
    } else if (verb == "temp_exit") {
        const char* reason = a.size() > 2 ? a[2].c_str() : nullptr;
        int r = kelpa_temporary_exit(atoi(a.size() > 1 ? a[1].c_str() : "0"), reason,
                                     a.size() > 3 && a[3] == "notice");
        say("temporary_exit=%d", r);
    } else if (verb == "write") {
        FILE* f = fopen(a.size() > 1 ? a[1].c_str() : "", "w");
        if (f) {
            fputs(a.size() > 2 ? a[2].c_str() : "", f);
            fclose(f);
        }
        say("write=%d", f ? 0 : -1);
    } else if (verb == "spawn_ticker") {
        // A descendant that appends the time to a file ten times a second.
        std::string file = a.size() > 1 ? a[1] : "ticks.txt";
        std::string script = "while :; do date +%s.%N >> '" + file + "'; sleep 0.1; done";
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        say("ticker pid=%d", static_cast<int>(pid));
    } else if (verb == "exit") {
        fflush(nullptr);
        _exit(atoi(a.size() > 1 ? a[1].c_str() : "0"));
    } else {
        say("unknown_action %s", action.c_str());
    }
}

KELPA_OPTIONS options_from_list(const std::string& list) {
    // Starts with all flags 0, so an option that is not listed is off; a list given with --options
    // replaces the default set rather than adding to it.
    KELPA_OPTIONS options{};
    for (const std::string& name : split(list, ',')) {
        if (name == "main") options.main_program = 1;
        if (name == "heartbeat") options.check_heartbeat = 1;
        if (name == "control") options.handle_process_control = 1;
        if (name == "status") options.send_status_msgs = 1;
        if (name == "act") options.act_on_control_msgs = 1;
        if (name == "child") options.has_child_processes = 1;
        if (name == "worker") options.run_in_child_process = 1;
        static const char* const KNOWN[] = {"main", "heartbeat", "control", "status",
                                            "act",  "child",     "worker"};
        // An unknown name is reported but does not stop the start. A new option has to be added
        // both to the tests above and to KNOWN, or it would take effect and still be reported as
        // unknown.
        bool known = false;
        for (const char* k : KNOWN) known = known || name == k;
        if (!known) say("unknown_option %s", name.c_str());
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before any output. It gives line buffering even when standard output is a pipe
    // or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string list = "main,heartbeat,control";
    bool init = true;
    int i = 1;
    // Stops at the first argument that is not an option and leaves i there for the action loop, so
    // options given after an action are run as actions. A trailing --options without a list also
    // ends up there, as an unknown action.
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--options" && i + 1 < argc) {
            list = argv[++i];
        } else if (arg == "--no-init") {
            init = false;
        } else {
            break;
        }
    }
    if (init) {
        KELPA_OPTIONS options = options_from_list(list);
        say("init=%d pid=%d", kelpa_init_options(&options), static_cast<int>(getpid()));
    }
    for (; i < argc; ++i) run_action(argv[i]);
    // Printed only if every action returned; an exit action ends the process before this line.
    say("actions_done");
    return 0;
}
