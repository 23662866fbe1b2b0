#include "driver/command_line.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/wrapper_log.h"

namespace {

bool takes_value(const char* arg) {
    for (const char* name : {"--trickle", "--nthreads", "--memory_size_mb", "--vmimage"}) {
        if (!strcmp(arg, name)) return true;
    }
    return false;
}

// A number given on the command line, read as atof reads it. One that is
// not finite or lies below min is logged with its text and replaced by the
// option's default: an interval of nan or -5 would send a trickle-up every
// pass, a thread count of -5 would ask VirtualBox for -5 CPUs, an image
// index of -3 would name vm_image_-3.vdi.
double checked_value(const char* option, const char* text, double min, double fallback,
                     const char* meaning) {
    double value = atof(text);
    if (std::isfinite(value) && value >= min) return value;
    wrapper_log("WARNING: %s %.100s is not %s; using the default %g%s", option, text, meaning,
                fallback,
                !strcmp(option, "--trickle")
                    ? " (no elapsed-time trickle-ups). Give the interval in seconds, for example "
                      "--trickle 3600."
                    : ".");
    return fallback;
}

double trickle_interval_from(const char* text) {
    return checked_value("--trickle", text, 0, 0, "a number of seconds of 0 or more");
}

// An image number is read as atoi reads it; one that is not finite, is
// negative or does not fit an int is no image number.
int image_index_from(const char* text) {
    double value = atof(text);
    if (std::isfinite(value) && value >= 0 && value <= 2147483647.0) return atoi(text);
    wrapper_log(
        "WARNING: --vmimage %.100s is not an image number of 0 or more; using the default 0.",
        text);
    return 0;
}

}  // namespace

// The directory argument of "--check" or "--plan" at argv[i + 1], when
// there is one.
bool has_check_dir(int argc, const char* const* argv, int i) {
    return i + 1 < argc && argv[i + 1][0] != '-';
}

namespace {

// The options without a value that a job, a check or a plan reads.
bool is_flag_option(const char* arg) {
    for (const char* name :
         {"--register_only", "--help", "-h", "--version", "--check", "--check-host", "--plan"}) {
        if (!strcmp(arg, name)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> unknown_options(int argc, const char* const* argv) {
    std::vector<std::string> unknown;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (takes_value(arg)) {
            i++;  // its value is never an option
        } else if (!strcmp(arg, "--check") || !strcmp(arg, "--plan")) {
            if (has_check_dir(argc, argv, i)) i++;
        } else if (arg[0] == '-' && !is_flag_option(arg)) {
            bool listed = false;
            for (const std::string& u : unknown) listed = listed || u == arg;
            if (!listed) unknown.push_back(arg);
        }
    }
    return unknown;
}

INFO_REQUEST informational_request(int argc, const char* const* argv, std::string* check_dir) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (takes_value(arg)) {
            i++;  // its value is never an option
        } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            return INFO_REQUEST::HELP;
        } else if (!strcmp(arg, "--version")) {
            return INFO_REQUEST::VERSION;
        } else if (!strcmp(arg, "--check")) {
            if (check_dir) *check_dir = has_check_dir(argc, argv, i) ? argv[i + 1] : ".";
            return INFO_REQUEST::CHECK;
        } else if (!strcmp(arg, "--check-host")) {
            return INFO_REQUEST::CHECK_HOST;
        } else if (!strcmp(arg, "--plan")) {
            if (check_dir) *check_dir = has_check_dir(argc, argv, i) ? argv[i + 1] : ".";
            return INFO_REQUEST::PLAN;
        }
    }
    return INFO_REQUEST::NONE;
}

void parse_command_line(int argc, const char* const* argv, WRAPPER_OPTIONS& options,
                        std::vector<std::string>* unknown) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        bool has_value = i + 1 < argc;
        if (!strcmp(arg, "--trickle")) {
            if (has_value) options.trickle_interval = trickle_interval_from(argv[++i]);
        } else if (!strcmp(arg, "--nthreads")) {
            if (has_value) {
                options.nthreads = checked_value("--nthreads", argv[++i], 0, 0,
                                                 "a number of threads of 0 or more");
            }
        } else if (!strcmp(arg, "--memory_size_mb")) {
            if (has_value) {
                options.memory_size_mb = checked_value("--memory_size_mb", argv[++i], 0, 0,
                                                       "a number of megabytes of 0 or more");
            }
        } else if (!strcmp(arg, "--vmimage")) {
            if (has_value) options.vm_image_index = image_index_from(argv[++i]);
        } else if (!strcmp(arg, "--register_only")) {
            options.register_only = true;
        } else if (!strcmp(arg, "--check") || !strcmp(arg, "--plan")) {
            if (has_check_dir(argc, argv, i)) i++;
        }
    }
    if (unknown) *unknown = unknown_options(argc, argv);
}

CHECK_REQUEST read_check_request(int argc, const char* const* argv) {
    CHECK_REQUEST request;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (takes_value(arg)) {
            i++;
        } else if (!strcmp(arg, "--format=json") || !strcmp(arg, "--format=text")) {
            request.json = !strcmp(arg, "--format=json");
        } else if (!strcmp(arg, "--strict")) {
            request.strict = true;
        } else if (!strcmp(arg, "--no-files")) {
            request.no_files = true;
        } else if (arg[0] != '-') {
            request.paths.push_back(arg);
        } else if (strcmp(arg, "--check") && strcmp(arg, "--register_only") &&
                   strcmp(arg, "--help") && strcmp(arg, "-h") && strcmp(arg, "--version") &&
                   strcmp(arg, "--check-host") && request.error.empty()) {
            request.error =
                !strncmp(arg, "--format", 8)
                    ? std::string("--format takes text or json (--format=json), not '") + arg + "'"
                    : std::string("unknown option '") + arg + "' for --check";
        }
    }
    if (request.paths.empty()) request.paths.push_back(".");
    return request;
}
