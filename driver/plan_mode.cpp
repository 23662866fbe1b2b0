#include "driver/plan_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/planning_env.h"
#include "driver/preferences.h"
#include "driver/startup.h"
#include "lib/wrapper_log.h"
#include "runtime/app_init_data.h"
#include "runtime/client.h"
#include "vm/vboxmanage.h"

namespace {

// What the start-up did, in order: log lines and command lines.
struct PLAN_EVENT {
    bool command = false;
    bool traced = false;  // the runner would write it to the trace files
    std::string text;
};

// Commands and log lines share one list, so their order is the order in which they happened. A
// start_end of 0 can mean "never started", since an index just past a command is at least 1.
struct PLAN_RECORD {
    std::vector<PLAN_EVENT> events;
    // Index just past the "startvm" command, when one was asked for.
    size_t start_end = 0;
};

// The context must be the PLAN_RECORD given to set_log_sink; the text is copied by its length, so
// the event does not depend on the logger's buffer.
void record_log(void* context, const char* message, size_t length) {
    static_cast<PLAN_RECORD*>(context)->events.push_back(
        {false, false, std::string(message, length)});
}

// Marks the latest command with the same text, so of two equal commands the nearer one is meant. A
// command that is not in the record yet is passed over without a mark.
void record_trace(void* context, const std::string& command) {
    PLAN_RECORD& plan = *static_cast<PLAN_RECORD*>(context);
    // The test comes before the decrement, so the unsigned index stops at 0 instead of wrapping,
    // and an empty record runs no pass.
    for (size_t i = plan.events.size(); i-- > 0;) {
        if (plan.events[i].command && plan.events[i].text == command) {
            plan.events[i].traced = true;
            return;
        }
    }
}

// The client of a plan: no requests, reports go nowhere, the job's end is
// the outcome the plan shows (d.end), never a finish of this process.
class PLAN_CLIENT : public CLIENT {
  public:
    explicit PLAN_CLIENT(bool standalone) : standalone_(standalone) {}
    KELPA_STATUS& status() override { return status_; }
    bool is_standalone() override { return standalone_; }
    int report_app_status(double, double, double) override { return 0; }
    int report_app_status_aux(double, double, double, int, double, double) override { return 0; }
    bool checkpoint_due() override { return false; }
    void checkpoint_completed() override {}
    void begin_critical_section() override {}
    void end_critical_section() override {}
    void reread_init_data(APP_INIT_DATA&) override {}
    int send_trickle_up(const char*, const char*) override { return 0; }
    bool trickle_up_pending() override { return false; }
    int upload_file(const std::string&) override { return 0; }
    int upload_status(const std::string&) override { return 0; }
    void web_graphics_url(const char*) override {}
    void remote_desktop_addr(const char*) override {}
    void write_graphics_status(double, double, double) override {}
    void finish(int) override {}
    void finish_message(int, const char*, bool) override {}
    int temporary_exit(int, const char*, bool) override { return 0; }

  private:
    bool standalone_;
    KELPA_STATUS status_{};
};

// A line for the terminal: the job's own text (names, paths) may hold
// control characters, which are shown as \xNN rather than sent.
std::string printable(const std::string& line) {
    std::string out;
    // Bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 names, are not seen as
    // negative and pass unchanged. A tab becomes \x09. A newline is escaped too, so callers split
    // text into lines first.
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A command the runner does not trace: the state queries.
const char* const kNotTraced = "   (state query; not in vbox_replay.txt)";

// Prints the half-open range from `from` to `to`, cut to the size of the list.
void print_events(const std::vector<PLAN_EVENT>& events, size_t from, size_t to) {
    for (size_t i = from; i < to && i < events.size(); i++) {
        const PLAN_EVENT& e = events[i];
        if (e.command) {
            printf("run  %s%s\n", printable(e.text).c_str(), e.traced ? "" : kNotTraced);
            continue;
        }
        // A block logged as "\n%s" starts on the line after its time stamp
        // and ends with a newline: each of its own lines is one log line.
        std::string text = e.text;
        // One newline at most is dropped from each end: "\nA\nB\n" prints as "log  A" and "log
        // B", while an empty line inside the block is kept.
        if (!text.empty() && text[0] == '\n') text.erase(0, 1);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        size_t pos = 0;
        for (;;) {
            size_t nl = text.find('\n', pos);
            // On the last line nl is npos, and the huge count nl - pos makes substr take all that
            // is left.
            printf("log  %s\n", printable(text.substr(pos, nl - pos)).c_str());
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
}

// How the start-up ends, with the finish message or the exit's reason on
// the lines after it.
void print_end(const OUTCOME& o) {
    switch (o.kind) {
        case OUTCOME::FINISH:
            printf("\nThe start-up ends here: the job finishes with status %d%s\n", o.status,
                   o.has_text ? ", with the message:" : ".");
            break;
        case OUTCOME::TEMPORARY_EXIT:
            printf(
                "\nThe start-up ends here: temporary exit, the client runs the task again in %d "
                "s%s\n",
                o.delay, o.has_text ? "; the reason:" : ".");
            break;
        // This case and CARRY_ON return at once and print no text; the other two break out to the
        // text printing below.
        case OUTCOME::DURATION_SPENT:
            printf("\nThe start-up ends here: the job's duration is used up (exit status 197).\n");
            return;
        case OUTCOME::CARRY_ON:
            printf("\nThe start-up ends here.\n");
            return;
    }
    // The text is split here, before printable, which would otherwise show its newlines as \x0a.
    if (!o.has_text) return;
    size_t pos = 0;
    for (;;) {
        size_t nl = o.text.find('\n', pos);
        printf("  %s\n", printable(o.text.substr(pos, nl - pos)).c_str());
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
}

// Each entry starts with a newline, so the result is empty when the job names no file, and a
// caller can skip the first character to begin on the current line.
std::string shared_file_list(const VBOX_JOB& job) {
    std::string files;
    auto add = [&files](const std::string& what, const std::string& name) {
        if (name.empty()) return;
        files += "\n  " + what + ": shared/" + printable(name);
    };
    add("completion file (the job ends with its status)", job.completion_trigger_file);
    add("temporary-exit file (the job exits for now)", job.temporary_exit_trigger_file);
    add("progress file (fraction done)", job.fraction_done_filename);
    for (const std::string& name : job.trickle_trigger_files) {
        add("trickle file (sent to the project)", name);
    }
    for (const INTERMEDIATE_UPLOAD_FILE& f : job.intermediate_upload_files) {
        add("intermediate upload", f.file_name);
    }
    return files;
}

void print_loop(DRIVER& d, PLAN_RECORD& plan) {
    VBOX_BASE& vm = *d.vm;
    const VBOX_JOB& job = vm.job();
    printf(
        "\nThen, before the loop: waits for the VM's process (its id from VBox.log, at most\n"
        "46 s) and polls its state once a second until it is online (at most 300 s);\n");
    if (job.enable_floppyio) printf("writes the user data to the floppy image;\n");
    printf("writes vbox_checkpoint.xml.\n");

    printf("\nThe loop, once a second; its first pass applies the client's preferences:\n");
    // The preferences are applied for real to the planned VM. What that logs and runs lands behind
    // this index, so only the new events are printed.
    size_t from = plan.events.size();
    // The VM operations address vm_identifier, so it has to be set before apply_preferences issues
    // commands.
    vm.address_by_name();
    // Has to run before the checkpoint lines below, which print the interval it stores in d.state.
    apply_preferences(vm, d.aid, d.state);
    print_events(plan.events, from, plan.events.size());
    printf("  (again at each change of the preferences)\n");

    if (job.disable_automatic_checkpoints) {
        printf("checkpoints: none (disable_automatic_checkpoints)\n");
    } else {
        printf(
            "checkpoints: a snapshot every %.0f s of elapsed time when the client asks for one, "
            "the first %.0f s later (the checkpoint interval offset)\n",
            d.state.checkpoint_interval, d.state.checkpoint_offset);
    }
    if (job.job_duration > 0) {
        printf("job duration: the job ends after %.0f s of elapsed time\n", job.job_duration);
    } else {
        printf("job duration: no limit\n");
    }
    printf(
        "state: polled once a second (\"showvminfo ... --machinereadable\" when VBox.log shows "
        "a change or the VM process ends, at least every %.0f s)\n",
        vbox_watch::kMaxQuietSeconds);
    if (job.enable_network) {
        printf("network: disconnected while the client suspends network activity\n");
    }
    std::string files = shared_file_list(job);
    if (!job.enable_shared_directory) {
        printf("files watched: none (no shared directory)%s\n",
               files.empty() ? "" : "; named but never seen without one:");
        // The + 1 skips the list's leading newline, as the line before has already ended.
        if (!files.empty()) printf("%s\n", files.c_str() + 1);
    } else if (files.empty()) {
        printf("files watched: none\n");
    } else {
        printf("files watched:%s\n", files.c_str());
    }
}

// Sets `problem` whenever it returns false and leaves it alone on success; run_plan_mode relies on
// this to tell a failed chdir from a failed check.
bool is_job_dir(const std::string& dir, std::string& problem) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        problem = "cannot be read: " + std::string(strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        problem = "is not a directory";
        return false;
    }
    // lstat looks at the name itself, so a symbolic link counts as present even when its target
    // cannot be reached.
    if (lstat((dir + "/vbox_job.xml").c_str(), &st) != 0) {
        problem = "has no vbox_job.xml";
        return false;
    }
    return true;
}

// The client's init data when the directory holds it: false then. Else
// standalone (true), as the runtime is without one.
bool read_plan_init_data(APP_INIT_DATA& aid) {
    // The name is relative, so this must run after the change into the job's directory. A file
    // that does not parse also leaves the plan standalone.
    bool standalone = true;
    if (FILE* in = fopen("init_data.xml", "r")) {
        standalone = parse_init_data_file(in, aid) != 0;
        fclose(in);
    }
    return standalone;
}

void print_plan_header(const std::string& dir, bool standalone) {
    std::string here = dir == "." ? "the working directory" : dir;
    printf("Plan of the start-up for the job in %s on a fresh slot (%s).\n", here.c_str(),
           standalone ? "standalone: no init_data.xml" : "with its init_data.xml");
    printf(
        "Nothing was run: VirtualBox is assumed as freshly installed (%s, no VMs, no media,\n"
        "no extension pack, no Guest Additions ISO). \"log\" lines are the job's log, \"run\"\n"
        "lines the VBoxManage command lines, in order.\n\n",
        kPlannedVirtualBoxVersion);
}

// A start-up that ends before the VM starts: its outcome, and the plan's
// status (0 only for a registration that --register_only asked for).
int print_early_end(const DRIVER& d, const OUTCOME& end, int failed_code) {
    print_end(end);
    // All four conditions are needed: a temporary exit under --register_only still gives 1, and so
    // does a finish with status 0 without that option.
    bool register_only = d.options.register_only && end.kind == OUTCOME::FINISH &&
                         end.status == 0 && failed_code == 0;
    return register_only ? 0 : 1;
}

}  // namespace

int run_plan_mode(const std::string& dir, int argc, const char* const* argv) {
    std::string problem;
    // chdir is tried only once the check has passed, so an empty `problem` below means that chdir
    // failed and errno is its own. From here on the job's relative file names resolve inside its
    // directory.
    if (!is_job_dir(dir, problem) || chdir(dir.c_str()) != 0) {
        if (problem.empty()) problem = "cannot be entered: " + std::string(strerror(errno));
        fprintf(stderr, "vmpilot: --plan: %s %s; nothing was done. See 'vmpilot --help'.\n",
                dir.c_str(), problem.c_str());
        return 2;
    }

    // Declared before the environment and the VM, which hold references to it, so that it is
    // destroyed after them.
    PLAN_RECORD plan;
    DRIVER d;
    bool standalone = read_plan_init_data(d.aid);
    PLANNING_ENV env([&plan](const std::string& command) {
        plan.events.push_back({true, false, command});
        // Taken after the push, so it is the index just past the command: a "startvm" recorded as
        // the 12th event gives 12. A second attempt at starting overwrites it, and the plan then
        // reaches to the last one.
        if (command.find(" startvm ") != std::string::npos) plan.start_end = plan.events.size();
    });
    PLAN_CLIENT client(standalone);
    vboxmanage::VBOX_VM vm(env, d.aid);
    // Must be set before run_startup, which asks for it to skip making directories, copying files
    // and reading the checkpoint.
    vm.set_plan_only(true);
    vm.runner().set_trace_sink(record_trace, &plan);
    d.env = &env;
    d.client = &client;
    d.vm = &vm;
    OUTCOME ended_with;
    // Keeps the outcome instead of passing it to a client; the true it returns reports the job as
    // ended.
    d.end = [&ended_with](const OUTCOME& o) {
        ended_with = o;
        return true;
    };
    // The plan stops at the first step that fails, as the start-up would,
    // without its clean-up; a failure after the start is the plan's end (no
    // VM process ever appears).
    int failed_code = 0;
    // The code is kept apart from the outcome so that print_early_end can tell a failed step from
    // a finish that was asked for.
    d.startup_failed = [&failed_code](int code) {
        failed_code = code;
        return OUTCOME::finish(code);
    };

    void* previous_context = nullptr;
    // The old sink and its context are saved because the new one points at a local variable and
    // must be taken out before this function returns.
    LOG_SINK previous = set_log_sink(record_log, &plan, &previous_context);
    OUTCOME o = run_startup(d, argc, argv);
    bool started = plan.start_end != 0;
    // With a start, events after "startvm" are left out, and so is the outcome run_startup
    // returned; without one, everything recorded is shown.
    size_t shown = started ? plan.start_end : plan.events.size();
    std::vector<PLAN_EVENT> startup(plan.events.begin(),
                                    plan.events.begin() + static_cast<std::ptrdiff_t>(shown));
    // Cut before print_loop runs, so that the events it adds follow directly on the start.
    plan.events.resize(shown);

    print_plan_header(dir, standalone);
    print_events(startup, 0, startup.size());

    int status = 0;
    if (started) {
        print_loop(d, plan);
    } else {
        // When run_startup itself returned "carry on" without a start, the outcome that d.end kept
        // is the one to show.
        status = print_early_end(d, o.carries_on() ? ended_with : o, failed_code);
    }
    set_log_sink(previous, previous_context);
    // Output is buffered, so a failed write may only show at the flush; it turns the status into 2
    // whatever the plan found.
    if (fflush(stdout) != 0 || ferror(stdout)) return 2;
    return status;
}
