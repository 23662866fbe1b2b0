// fault_campaign: runs vmpilot against the stand-ins under injected
// VirtualBox failures (matrix), random SIGKILLs with restarts (crash) and
// host faults (host), prints the tables and exits non-zero on a mismatch.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testbed/faults/crash_run.h"
#include "testbed/faults/host_faults.h"
#include "testbed/faults/matrix.h"

namespace {

// The names listed here are matched elsewhere: faults against kFaultNames, roles against
// kRoleNames and host cases against the keys in run_host_faults. A name changed there has to be
// changed here too.
const char* const kUsage =
    "usage: fault_campaign --build DIR [options]\n"
    "  --ci                 bounded form: representative matrix subset, a few crash trials,\n"
    "                       the host faults; the three parts run at the same time\n"
    "  --matrix | --crash | --host   run only these parts (default: all three)\n"
    "  --jobs N             jobs run at the same time in each part (default 4)\n"
    "  --role NAME          matrix: only the commands of this role (e.g. create-step, pause)\n"
    "  --fault NAME         matrix: only this fault (code lock comfail rpc nocode hang code-once\n"
    "                       silent)\n"
    "  --scenario NAME      matrix: only the rows of this reference job (full restart options\n"
    "                       bridged)\n"
    "  --no-resume          matrix: do not rerun a job after a temporary exit\n"
    "  --list               matrix: print the commands found in the reference runs\n"
    "  --trials N           crash: kills in all (default 200; --ci: 4)\n"
    "  --kills-per-job N    crash: kills before a job is let through (default 5)\n"
    "  --seed N             crash: random seed (default 1)\n"
    "  --completion-kills on|off  crash: also kill after the guest's completion (default: on,\n"
    "                       --ci: off until the restart after such a kill finishes the job)\n"
    "  --host-case NAME     host: one case (path vanish home-file home-ro disk-full client\n"
    "                       heartbeat disk-full-startup)\n"
    "  --report FILE        also write the tables to FILE\n";

// Filled once by parse_options before any thread starts; after that each part's thread reads only
// its own member and flag.
struct OPTIONS {
    MATRIX_OPTIONS matrix;
    CRASH_OPTIONS crash;
    HOST_OPTIONS host;
    bool run_matrix = false;
    bool run_crash = false;
    bool run_host = false;
    std::string report;
};

// Takes a whole decimal number from 0 to 1000000. "12x", "-1" and the empty string are refused and
// leave *value as it was. The upper limit is tested on the long, so the cast to int cannot lose
// anything.
bool parse_int_arg(const char* text, int* value) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 1000000) return false;
    *value = static_cast<int>(v);
    return true;
}

// Collects the arguments first and fills in the defaults that depend on --ci only after the loop,
// so --ci works at any place on the command line. False means that a message has been printed.
bool parse_options(int argc, char** argv, OPTIONS* o) {
    std::string build;
    bool ci = false;
    int jobs = 4;
    // -1 stands for not given, 0 for off, 1 for on and -2 for a value that is neither.
    int completion = -1;
    // Marks the number as not given, since 0 is a value the user may pass.
    o->crash.trials = -1;
    o->crash.kills_per_job = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but stands last fails this test and ends up as a bad
        // argument.
        bool has_value = i + 1 < argc;
        int n = 0;
        if (a == "--ci") {
            ci = true;
        } else if (a == "--matrix") {
            o->run_matrix = true;
        } else if (a == "--crash") {
            o->run_crash = true;
        } else if (a == "--host") {
            o->run_host = true;
        } else if (a == "--list") {
            o->matrix.list_only = true;
            // Selects the matrix, as otherwise a lone --list would count as no selection and run
            // all three parts.
            o->run_matrix = true;
        } else if (a == "--no-resume") {
            o->matrix.resume_check = false;
        } else if (a == "--build" && has_value) {
            build = argv[++i];
        } else if (a == "--report" && has_value) {
            o->report = argv[++i];
        } else if (a == "--role" && has_value) {
            o->matrix.only_role = argv[++i];
        } else if (a == "--scenario" && has_value) {
            o->matrix.only_scenario = argv[++i];
        } else if (a == "--fault" && has_value) {
            o->matrix.only_fault = argv[++i];
        } else if (a == "--host-case" && has_value) {
            o->host.only = argv[++i];
        } else if (a == "--jobs" && has_value && parse_int_arg(argv[++i], &n) && n > 0) {
            jobs = n;
        } else if (a == "--trials" && has_value && parse_int_arg(argv[++i], &n)) {
            o->crash.trials = n;
        } else if (a == "--kills-per-job" && has_value && parse_int_arg(argv[++i], &n) && n > 0) {
            o->crash.kills_per_job = n;
        } else if (a == "--completion-kills" && has_value) {
            std::string v = argv[++i];
            completion = v == "on" ? 1 : v == "off" ? 0 : -2;
            if (completion < 0) {
                fprintf(stderr, "fault_campaign: --completion-kills takes on or off\n");
                return false;
            }
        } else if (a == "--seed" && has_value && parse_int_arg(argv[++i], &n)) {
            o->crash.seed = static_cast<unsigned int>(n);
        } else {
            // Refused numbers arrive here too. The index has moved on by then, but a still holds
            // the option, so "--jobs 0" is reported as '--jobs'.
            fprintf(stderr, "fault_campaign: bad argument '%s'\n%s", a.c_str(), kUsage);
            return false;
        }
    }
    // An absolute path stays valid in a child process with another working directory. realpath
    // also returns null when the directory does not exist; otherwise it allocates the result,
    // hence the free below.
    char* absolute = build.empty() ? nullptr : realpath(build.c_str(), nullptr);
    if (!absolute) {
        fprintf(stderr, "fault_campaign: no build directory '%s'\n%s", build.c_str(), kUsage);
        return false;
    }
    build = absolute;
    free(absolute);
    if (!o->run_matrix && !o->run_crash && !o->run_host) {
        o->run_matrix = o->run_crash = o->run_host = true;
    }
    o->matrix.build_dir = o->crash.build_dir = o->host.build_dir = build;
    o->matrix.ci = o->host.ci = ci;
    o->matrix.jobs = o->host.jobs = jobs;
    o->crash.jobs = ci ? 1 : jobs;
    // Has to be settled before the next line copies it, or the -1 would become the number of kills
    // per job.
    if (o->crash.trials < 0) o->crash.trials = ci ? 4 : 200;
    // With --ci one job at a time may take all the kills, 4 by default, before it is let through.
    // This overrides --kills-per-job.
    if (ci) o->crash.kills_per_job = o->crash.trials;
    // Without the option, these kills are on in a normal run and off with --ci.
    o->crash.completion_kills = completion < 0 ? !ci : completion == 1;
    return true;
}

}  // namespace

// Exits with 0 when everything passed, 1 on a mismatch and 2 when the arguments could not be used.
int main(int argc, char** argv) {
    OPTIONS o;
    if (!parse_options(argc, argv, &o)) return 2;

    std::vector<CELL_RESULT> matrix;
    CRASH_RESULT crash;
    std::vector<HOST_RESULT> host;
    // All three threads are started in any case; one whose part was not chosen returns at once.
    // Each writes a single result variable, which the main thread reads only after the joins, so
    // no lock is needed.
    std::thread matrix_thread([&]() {
        if (o.run_matrix) matrix = run_matrix(o.matrix);
    });
    std::thread crash_thread([&]() {
        if (o.run_crash) crash = run_crash(o.crash);
    });
    std::thread host_thread([&]() {
        if (o.run_host) host = run_host_faults(o.host);
    });
    matrix_thread.join();
    crash_thread.join();
    host_thread.join();

    std::string report;
    bool ok = true;
    if (o.run_matrix) {
        report += "## Matrix: command x fault\n\n" + format_table(matrix) + "\n";
        for (const CELL_RESULT& r : matrix) ok = ok && r.pass;
    }
    if (o.run_crash) {
        report += "## Crash run\n\n" + format_crash(crash) + "\n";
        // The last condition keeps a run without any kill from passing merely because nothing was
        // lost.
        ok = ok && crash.losses == 0 && crash.completed == crash.jobs && crash.trials > 0;
    }
    if (o.run_host) {
        report += "## Host faults\n\n" + format_host_table(host) + "\n";
        for (const HOST_RESULT& r : host) ok = ok && r.pass;
    }
    printf("%s", report.c_str());
    // The file gets the same tables as stdout but not the closing verdict, which is printed
    // afterwards.
    if (!o.report.empty()) {
        FILE* f = fopen(o.report.c_str(), "w");
        if (f) {
            fputs(report.c_str(), f);
            fclose(f);
        }
    }
    printf("fault campaign: %s\n", ok ? "all checks passed" : "MISMATCHES FOUND");
    return ok ? 0 : 1;
}
